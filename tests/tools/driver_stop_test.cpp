// The driver as a user's process: killed outright, asked to stop, or sharing its data folder with
// a second instance.

#include "tests/support/driver_session.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DriverSession;
using testing::TempDir;
using testing::write_text;

const char* k_endless = "\\documentclass{article}\n\\begin{document}\n\\def\\loop{\\loop}\\loop\n"
                        "\\end{document}\n";

// The processes (other than zombies) working inside `folder`: the TeX runs of its builds.
std::vector<pid_t> processes_in(const fs::path& folder) {
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        auto name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        auto cwd = fs::read_symlink(entry.path() / "cwd", error);
        if (!error && cwd.string().starts_with(folder.string()))
            found.push_back(std::stoi(name));
    }
    return found;
}

// Polls (briefly) until `done` holds or `limit` passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

class DriverStop : public ::testing::Test {
  protected:
    void SetUp() override {
        write_text(m_project / "main.tex", k_endless);
        fs::create_directories(m_dir / "home");
    }
    // Starts a looping compile and waits for its TeX process.
    int start_looping_compile(DriverSession& driver) {
        Json registered = driver.call("project_register", {{"root", m_project.string()}});
        EXPECT_TRUE(registered.contains("ok")) << registered.dump();
        std::string id = registered["ok"]["id"];
        int request = driver.send("project_service", {{"projectId", id},
                                                      {"operation", "compile_latex"},
                                                      {"args", {{"mainFile", "main.tex"}}}});
        EXPECT_TRUE(eventually([&] { return !processes_in(m_project).empty(); }, 30s));
        return request;
    }
    TempDir m_dir;
    fs::path m_project = m_dir / "looping";
};

TEST_F(DriverStop, KilledOutrightLeavesNoTeXRunning) {
    DriverSession driver(m_dir.path());
    start_looping_compile(driver);
    ASSERT_EQ(::kill(driver.pid(), SIGKILL), 0);
    driver.wait_exit();
    EXPECT_TRUE(eventually([&] { return processes_in(m_project).empty(); }, 5s));
}

TEST_F(DriverStop, TerminationStopsTheCompileAnswersAndExits) {
    DriverSession driver(m_dir.path());
    int request = start_looping_compile(driver);
    ASSERT_EQ(::kill(driver.pid(), SIGTERM), 0);
    EXPECT_EQ(driver.wait_exit(), 0); // reads what the driver writes until it exits
    bool answered = false;
    for (const auto& answer : driver.lines())
        if (answer.is_object() && answer.value("id", Json()) == request)
            answered = answer.contains("error");
    EXPECT_TRUE(answered);
    EXPECT_TRUE(eventually([&] { return processes_in(m_project).empty(); }, 5s));
}

TEST_F(DriverStop, TheShutdownLineStopsTheCompileAndTheDriverEndsWithItsInput) {
    DriverSession driver(m_dir.path());
    start_looping_compile(driver);
    driver.send_line("{\"shutdown\":true}");
    driver.close_input();
    EXPECT_EQ(driver.wait_exit(), 0);
    EXPECT_TRUE(processes_in(m_project).empty());
}

TEST(DriverInstances, TwoDriversOnOneDataFolderKeepEveryRegistration) {
    TempDir dir;
    fs::create_directories(dir / "first" / "data");
    fs::create_directories(dir / "second");
    fs::create_directory_symlink(dir / "first" / "data", dir / "second" / "data");
    std::string inputs[2];
    for (int driver = 0; driver < 2; ++driver) {
        for (int i = 0; i < 40; ++i) {
            auto folder = dir / "projects" / (std::to_string(driver) + "-" + std::to_string(i));
            fs::create_directories(folder);
            inputs[driver] += Json{{"id", i},
                                   {"command", "project_register"},
                                   {"args", {{"root", folder.string()}}}}
                                  .dump() +
                              "\n";
        }
    }
    testing::DriverRun runs[2];
    std::thread second([&] { runs[1] = testing::run_driver(dir / "second", inputs[1]); });
    runs[0] = testing::run_driver(dir / "first", inputs[0]);
    second.join();

    std::set<std::string> answered;
    for (const auto& run : runs) {
        EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
        for (const auto& line : run.lines)
            if (line.contains("ok"))
                answered.insert(line["ok"]["id"].get<std::string>());
    }
    EXPECT_EQ(answered.size(), 80u);
    auto stored = parse_json(testing::read_text(dir / "first" / "data" / "projects.json"));
    ASSERT_TRUE(stored) << stored.error();
    std::set<std::string> kept;
    for (const auto& record : *stored)
        kept.insert(record["id"].get<std::string>());
    EXPECT_EQ(kept, answered);
}

} // namespace
} // namespace quillora
