/*
 * Runs the real agent program under the headless driver and checks the status, account and session
 * commands, and that no agent process outlives the driver, whether its input is closed or it is
 * killed. Each test has a CODEX_HOME in a fresh folder, and that environment entry is the mark by
 * which its processes are told from others on the machine. The agent's path has to be set with
 * codex_set_path before a status can succeed.
 */
#include "tests/support/agent_support.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace quillora {
namespace {

using namespace std::chrono_literals;
using testing::AgentHome;
using testing::DriverProcess;
using testing::TempDir;

// The live processes that carry `entry` in their environment, apart from `except`.
std::vector<int> processes_with(const std::string& entry, int except) {
    auto found = testing::processes_with_environment(entry);
    // The driver is started with the same environment and so carries the entry itself; without
    // this it would be counted as an agent.
    std::erase(found, except);
    return found;
}

struct RealAgentTest : ::testing::Test {
    RealAgentTest() : agent_home(dir.path(), 9) {
        environment = agent_home.environment();
        // The npm shim needs node; neither folder holds an agent program.
        environment.emplace_back("PATH", "/usr/bin:/bin");
        marker = "CODEX_HOME=" + agent_home.codex_home.string();
    }
    // Declared before agent_home, which is built from its path. Members go in reverse order, so
    // the folder is removed last.
    TempDir dir;
    AgentHome agent_home;
    std::vector<std::pair<std::string, std::string>> environment;
    std::string marker;
};

TEST_F(RealAgentTest, StatusAccountAndSessionsThroughTheDriver) {
    ASSERT_TRUE(std::filesystem::exists(testing::real_agent_binary()))
        << "the agent program is not installed; run scripts/bootstrap.sh";
    {
        DriverProcess driver(dir.path(), environment);
        auto missing = driver.call("codex_status", Json::object());
        EXPECT_EQ(missing["error"],
                  "Codex was not found. Install it (brew install codex, or npm i -g "
                  "@openai/codex), install the ChatGPT desktop app, or set its executable path "
                  "in Settings.");
        // The failed lookup must not have started an agent.
        EXPECT_TRUE(processes_with(marker, driver.pid()).empty());

        auto saved = driver.call("codex_set_path", {{"path", testing::real_agent_binary()}});
        // The whole line is compared: this is the driver's second call, hence the id 2.
        EXPECT_EQ(saved, (Json{{"id", 2}, {"ok", nullptr}}));
        auto status = driver.call("codex_status", Json::object());
        ASSERT_TRUE(status.contains("ok")) << status.dump();
        EXPECT_EQ(status["ok"]["version"], "codex-cli 0.171.0");
        EXPECT_EQ(status["ok"]["binary"], testing::real_agent_binary().string());
        EXPECT_FALSE(status["ok"]["models"]["data"].empty());
        EXPECT_TRUE(status["ok"]["account"].contains("requiresOpenaiAuth"));

        EXPECT_EQ(driver.call("codex_account", {{"action", "logout"}})["ok"], Json::object());
        // Action names are matched with their case, so "Login" is unknown.
        EXPECT_EQ(driver.call("codex_account", {{"action", "Login"}})["error"],
                  "Unknown account action");
        // Shows that the marker does find a running agent; without this, finding none at the end
        // would prove nothing.
        EXPECT_FALSE(processes_with(marker, driver.pid()).empty());

        auto project_root = dir / "project";
        std::filesystem::create_directories(project_root);
        auto project = driver.call("project_register", {{"root", project_root.string()}});
        ASSERT_TRUE(project.contains("ok")) << project.dump();
        auto id = project["ok"]["id"].get<std::string>();
        // Can be written only now, as it needs the id that registration gave. The session of
        // project "other" must be missing from the answer.
        testing::write_text(dir / "data/sessions.json",
                            R"([{"projectId":"other","id":"x","title":"x"},)"
                            R"({"projectId":")" +
                                id + R"(","id":"t","title":"mine"}])");
        EXPECT_EQ(driver.call("codex_sessions", {{"projectId", id}})["ok"],
                  (Json::parse(R"([{"projectId":")" + id + R"(","id":"t","title":"mine"}])")));

        driver.close_input();
        EXPECT_TRUE(driver.wait_exit(10s));
    }
    EXPECT_TRUE(testing::processes_gone_within(marker, 5s));
}

TEST_F(RealAgentTest, KillingTheDriverMidRequestLeavesNoAgentBehind) {
    ASSERT_TRUE(std::filesystem::exists(testing::real_agent_shim()));
    DriverProcess driver(dir.path(), environment);
    ASSERT_TRUE(
        driver.call("codex_set_path", {{"path", testing::real_agent_shim()}}).contains("ok"));
    // The status only shows the agent answers before the kill: its version check has a bound of
    // its own, which a busy machine starting the agent may pass, so it is asked again then.
    auto status = driver.call("codex_status", Json::object());
    // patience() serves as the number of tries: at 1 there is no repeat, at 3 there are up to two
    // more.
    for (int attempt = 1; attempt < testing::patience() && !status.contains("ok"); ++attempt)
        status = driver.call("codex_status", Json::object());
    ASSERT_TRUE(status.contains("ok")) << status.dump();
    // Sent without waiting for the answer, so that the kill can fall while the agent is at work on
    // it.
    driver.send({{"id", 99}, {"command", "codex_status"}, {"args", Json::object()}});
    driver.kill_hard();
    EXPECT_TRUE(testing::processes_gone_within(marker, 5s));
}

} // namespace
} // namespace quillora
