// The driver as a user's process: killed outright, asked to stop, or sharing its data folder with
// a second instance.

#include "tests/support/agent_support.hpp"
#include "tests/support/driver_session.hpp"
#include "tests/support/folder_lock_holder.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <thread>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DriverSession;
using testing::eventually;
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
    EXPECT_TRUE(eventually([&] { return processes_in(m_project).empty(); }, testing::k_stop_bound));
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
    EXPECT_TRUE(eventually([&] { return processes_in(m_project).empty(); }, testing::k_stop_bound));
}

TEST_F(DriverStop, TheShutdownLineStopsTheCompileAndTheDriverEndsWithItsInput) {
    DriverSession driver(m_dir.path());
    start_looping_compile(driver);
    driver.send_line("{\"shutdown\":true}");
    driver.close_input();
    EXPECT_EQ(driver.wait_exit(), 0);
    EXPECT_TRUE(processes_in(m_project).empty());
}

// The stop signal and the end of input close together while a compile runs: whichever the
// driver sees first, it shuts down once and exits 0 (the sanitizers watch the threads' ends).
TEST_F(DriverStop, TerminationWithTheInputClosedRightAfterAlwaysExitsZero) {
    for (int run = 0; run < 4; ++run) {
        DriverSession driver(m_dir.path());
        int request = start_looping_compile(driver);
        ASSERT_EQ(::kill(driver.pid(), SIGTERM), 0);
        driver.close_input();
        ASSERT_EQ(driver.wait_exit(), 0) << "run " << run << ": " << driver.stderr_text();
        auto answer = driver.wait_for_answer(request, std::chrono::milliseconds(0));
        EXPECT_TRUE(answer && answer->contains("error")) << "run " << run;
        EXPECT_TRUE(
            eventually([&] { return processes_in(m_project).empty(); }, testing::k_stop_bound));
    }
}

// An agent that writes a huge message without a line end and then stops. Below the reader's
// limit the line waits for its end, and SIGTERM ends the driver without reading it; past the
// limit the connection ends by itself (the status request then fails). Either way the driver
// exits 0 at once, and the agent is gone. One ctest entry per case.
struct UnendedLine {
    std::string name;
    std::size_t bytes;
    bool ends_connection;
};

// How gtest shows a case.
[[maybe_unused]] void PrintTo(const UnendedLine& line, std::ostream* out) {
    *out << line.name;
}

class DriverHostileAgent : public ::testing::TestWithParam<UnendedLine> {};

TEST_P(DriverHostileAgent, TerminationDuringAnUnendedHugeLineEndsTheDriverAndTheAgent) {
    const auto& c = GetParam();
    TempDir dir;
    testing::FakeAgent fake(dir / "fake");
    auto written = dir / "written";
    auto steps = testing::initialize_steps();
    steps.push_back({{"send_unended", c.bytes}});
    steps.push_back({{"touch", written.string()}});
    steps.push_back({{"stop_reading", true}});
    fake.script(steps);
    write_text(dir / "data" / "codex-path.txt", testing::FakeAgent::program().string());
    std::string marker = "QUILLORA_HOSTILE_AGENT=" + dir.path().string();
    testing::DriverOptions options;
    options.environment = {{"QUILLORA_FAKE_AGENT_SCRIPT", fake.script_path.string()},
                           {"QUILLORA_FAKE_AGENT_LOG", fake.log_path.string()},
                           {"QUILLORA_HOSTILE_AGENT", dir.path().string()}};
    DriverSession driver(dir.path(), options);
    int status = driver.send("codex_status");
    if (c.ends_connection)
        ASSERT_TRUE(driver.wait_for_answer(status, 120s));
    else
        ASSERT_TRUE(eventually([&] { return fs::exists(written); }, 120s));
    ASSERT_EQ(::kill(driver.pid(), SIGTERM), 0);
    // Reading and parsing the line would take far longer than this under the sanitizers.
    EXPECT_EQ(driver.wait_exit(20s), 0);
    EXPECT_TRUE(testing::processes_gone_within(marker, 5s));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, DriverHostileAgent,
    ::testing::Values(UnendedLine{"BelowTheLimit", std::size_t(100) << 20, false},
                      UnendedLine{"PastTheLimit", std::size_t(300) << 20, true}),
    [](const ::testing::TestParamInfo<UnendedLine>& info) { return info.param.name; });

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

// The files (with their contents) and folders under `folder`, by path; empty when it is missing.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> found;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(folder, error))
        found[entry.path().string()] =
            entry.is_regular_file() ? testing::read_text(entry.path()) : "(folder)";
    return found;
}

// A synchronous command waits for the data folder's lock, which another instance holds. The
// shutdown line ends the wait at once: the command answers "Backend is shutting down" within 2
// seconds, a command sent after the line is refused, and nothing changes, also once the lock is
// free.
TEST(DriverInstances, TheShutdownLineEndsASynchronousCommandsWaitForTheLockAndChangesNothing) {
    struct Case {
        std::string command;
        std::function<Json(const std::string& project_id, const fs::path& dir)> args;
    };
    const std::vector<Case> cases = {
        {"project_write",
         [](const std::string& id, const fs::path&) {
             return Json{{"projectId", id}, {"path", "new.tex"}, {"bytes", {120}}};
         }},
        {"project_mutate",
         [](const std::string& id, const fs::path&) {
             return Json{{"projectId", id}, {"path", "made"}, {"action", "mkdir"}};
         }},
        {"project_register",
         [](const std::string&, const fs::path& dir) {
             return Json{{"root", (dir / "other").string()}};
         }},
        {"project_relocate",
         [](const std::string& id, const fs::path& dir) {
             return Json{{"projectId", id}, {"root", (dir / "other").string()}};
         }},
        {"project_rename",
         [](const std::string& id, const fs::path&) {
             return Json{{"projectId", id}, {"name", "renamed"}};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        TempDir dir;
        fs::create_directories(dir / "home");
        fs::create_directories(dir / "other");
        write_text(dir / "paper" / "main.tex", "kept");
        DriverSession driver(dir.path());
        Json registered = driver.call("project_register", {{"root", (dir / "paper").string()}});
        ASSERT_TRUE(registered.contains("ok")) << registered.dump();
        std::string id = registered["ok"]["id"];
        auto state = [&] {
            auto files = snapshot(dir / "paper");
            files.merge(snapshot(dir / "other"));
            files["projects.json"] = testing::read_text(dir / "data" / "projects.json");
            files["renamed"] = fs::exists(dir / "renamed") ? "present" : "absent";
            return files;
        };
        auto before = state();

        testing::FolderLockHolder holder(dir / "data");
        int waiting = driver.send(c.command, c.args(id, dir.path()));
        EXPECT_FALSE(driver.wait_for_answer(waiting, 500ms));
        auto asked = std::chrono::steady_clock::now();
        driver.send_line("{\"shutdown\":true}");
        int after = driver.send("project_mutate",
                                {{"projectId", id}, {"path", "after"}, {"action", "mkdir"}});
        auto answer = driver.wait_for_answer(waiting, testing::k_stop_bound);
        ASSERT_TRUE(answer) << "no answer within 2 s";
        EXPECT_LT(std::chrono::steady_clock::now() - asked, testing::k_stop_bound);
        EXPECT_EQ(answer->value("error", Json()), "Backend is shutting down") << answer->dump();
        auto refused = driver.wait_for_answer(after, testing::k_stop_bound);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->value("error", Json()), "Backend is shutting down") << refused->dump();

        holder.release();
        driver.close_input();
        EXPECT_EQ(driver.wait_exit(testing::k_stop_bound), 0) << driver.stderr_text();
        EXPECT_EQ(state(), before);
    }
}

} // namespace
} // namespace quillora
