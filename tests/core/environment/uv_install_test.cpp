/*
 * Runs a uv installation end to end: a loopback server hands out a shell script, a driver session
 * fetches and runs it, and the tests read what the driver reports. The answer to install_uv says
 * only whether the installer was started; output lines and the final true or false follow as
 * events. A digest mismatch or a shutdown therefore shows as an error in the answer, while a
 * script that fails shows as a completion of false.
 */
#include "platform/hash.hpp"

#include "tests/support/driver_session.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace quillora {
namespace {

using namespace std::chrono_literals;
using testing::DriverOptions;
using testing::DriverSession;
using testing::LoopbackServer;
using testing::read_text;
using testing::TempDir;

// Serves one installer script on loopback and runs a driver that installs from it.
class InstallFixture {
  public:
    InstallFixture(const TempDir& dir, std::string script, std::optional<std::string> digest = {})
        : m_script(std::move(script)) {
        m_server.server().Get("/uv/install.sh",
                              [this](const httplib::Request&, httplib::Response& response) {
                                  response.set_content(m_script, "text/x-sh");
                              });
        m_server.start();
        std::filesystem::create_directories(dir / "bin");
        std::vector<std::pair<std::string, std::string>> environment{
            {"HOME", (dir / "home").string()},
            {"PATH", (dir / "bin").string() + ":/usr/bin:/bin"},
            {"QUILLORA_UV_INSTALLER_URL", m_server.url("/uv/install.sh")},
            {"FAKE_UV_SOURCE",
             (std::filesystem::path(QUILLORA_SOURCE_DIR) / "tests/fakes/uv").string()}};
        if (digest)
            environment.emplace_back("QUILLORA_UV_INSTALLER_SHA256", *digest);
        // A proxy from the surrounding environment could catch the loopback request, and
        // XDG_BIN_HOME could move the install folder away from home/.local/bin, where the tests
        // look.
        auto unset = testing::proxy_variables();
        unset.push_back("XDG_BIN_HOME");
        // Without this an inherited digest would be compared with a script it does not belong to.
        if (!digest)
            unset.push_back("QUILLORA_UV_INSTALLER_SHA256");
        m_driver.emplace(dir.path(), DriverOptions{environment, unset});
    }

    DriverSession& driver() { return *m_driver; }
    const std::string& script() const { return m_script; }

    std::vector<std::string> output_lines() const {
        std::vector<std::string> lines;
        for (const Json& event : m_driver->events("uv-install-output"))
            lines.push_back(event["payload"]);
        return lines;
    }

  private:
    // The handler reads m_script through this, and the driver fetches from m_server. Members are
    // destroyed in reverse order, so the driver goes first, then the server, then the text it
    // serves.
    std::string m_script;
    LoopbackServer m_server;
    std::optional<DriverSession> m_driver;
};

// Mixes both streams with a CRLF ending, an invalid byte and a last line without a line break.
// UV_INSTALL_DIR must come from the driver; the fixture sets only FAKE_UV_SOURCE.
const std::string k_installing_script = "echo 'out one'\n"
                                        "echo 'err one' >&2\n"
                                        "printf 'crlf line\\r\\n'\n"
                                        "printf 'bad \\377 line\\n' >&2\n"
                                        "echo 'err after the bad line' >&2\n"
                                        "mkdir -p \"$UV_INSTALL_DIR\"\n"
                                        "cp \"$FAKE_UV_SOURCE\" \"$UV_INSTALL_DIR/uv\"\n"
                                        "printf 'installed to %s' \"$UV_INSTALL_DIR\"\n";

TEST(UvInstall, StreamsBothOutputsAndInstallsUv) {
    TempDir dir;
    InstallFixture fixture(dir, k_installing_script, sha256_hex(k_installing_script));
    auto answer = fixture.driver().request("install_uv");
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["ok"], nullptr) << answer->dump();
    auto complete = fixture.driver().wait_for_event("uv-install-complete");
    ASSERT_TRUE(complete) << fixture.driver().stderr_text();
    EXPECT_EQ((*complete)["payload"], true);

    auto lines = fixture.output_lines();
    // The two streams arrive in no fixed order relative to each other. The CRLF line loses its
    // ending and the unterminated line is still delivered, but stderr yields nothing from its
    // invalid line on: both that line and the one after it are absent, though the install
    // succeeds.
    std::sort(lines.begin(), lines.end());
    std::vector<std::string> expected{
        "crlf line", "err one", "installed to " + (dir / "home/.local/bin").string(), "out one"};
    EXPECT_EQ(lines, expected);

    auto status = fixture.driver().request("check_uv_status");
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["ok"]["installed"], true);
    EXPECT_EQ((*status)["ok"]["binary_path"], (dir / "home/.local/bin/uv").string());
    // The private folder of the script is gone.
    for (const auto& entry : std::filesystem::directory_iterator(dir / "temp"))
        EXPECT_FALSE(entry.path().filename().string().starts_with("uv-installer-"));
}

TEST(UvInstall, AFailingInstallerCompletesFalse) {
    TempDir dir;
    InstallFixture fixture(dir, "echo trying\nexit 1\n");
    auto answer = fixture.driver().request("install_uv");
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["ok"], nullptr);
    auto complete = fixture.driver().wait_for_event("uv-install-complete");
    ASSERT_TRUE(complete);
    EXPECT_EQ((*complete)["payload"], false);
    EXPECT_EQ(fixture.output_lines(), std::vector<std::string>{"trying"});
}

TEST(UvInstall, AScriptThatDoesNotMatchItsDigestNeverRuns) {
    TempDir dir;
    std::string script = "touch '" + (dir / "ran").string() + "'\necho ran\n";
    std::string digest = sha256_hex(script);
    // The text ends in "ran\n", so size() - 2 is the last n. The result is still a valid script
    // that would create the marker file, so the file's absence shows that it was not run.
    script[script.size() - 2] = 'N'; // one changed byte
    InstallFixture fixture(dir, script, digest);
    auto answer = fixture.driver().request("install_uv");
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["error"],
              "Failed to run uv installer: the installer's SHA-256 digest does not match");
    // Waiting for the exit first means that a late event would already be in the lists checked
    // below.
    fixture.driver().close_input();
    EXPECT_EQ(fixture.driver().wait_exit(), 0);
    EXPECT_TRUE(fixture.driver().events("uv-install-output").empty());
    EXPECT_TRUE(fixture.driver().events("uv-install-complete").empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
}

TEST(UvInstall, ClosingTheDriverMidInstallKillsTheInstallerAndItsChildren) {
    TempDir dir;
    const auto pid_file = dir / "grandchild.pid";
    // The pid is written before "started" is printed, so the file is already filled when that
    // event arrives.
    InstallFixture fixture(dir, "sleep 300 &\necho $! > '" + pid_file.string() +
                                    "'\necho started\nwait\n");
    auto answer = fixture.driver().request("install_uv");
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["ok"], nullptr);
    auto started = fixture.driver().wait_for_event("uv-install-output");
    ASSERT_TRUE(started);
    EXPECT_EQ((*started)["payload"], "started");

    fixture.driver().close_input();
    EXPECT_EQ(fixture.driver().wait_exit(), 0);
    auto completions = fixture.driver().events("uv-install-complete");
    // A killed install still reports its end, exactly once and as false.
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0]["payload"], false);
    std::string pid = read_text(pid_file);
    ASSERT_FALSE(pid.empty());
    EXPECT_FALSE(testing::process_alive(std::stoi(pid)));

    // After shutdown nothing starts.
    TempDir later;
    InstallFixture refused(later, "echo never\n");
    refused.driver().send_line("{\"shutdown\":true}");
    // The shutdown runs on a thread of its own: wait until it refuses operations.
    for (int i = 0; i < 500; ++i) {
        // check_uv_status serves as the probe because it installs nothing if it is still accepted.
        // The pauses add up to about 5 s at most.
        auto probe = refused.driver().request("check_uv_status");
        if (probe && probe->contains("error"))
            break;
        std::this_thread::sleep_for(10ms);
    }
    auto late = refused.driver().request("install_uv");
    ASSERT_TRUE(late);
    EXPECT_EQ((*late)["error"], "Backend is shutting down");
}

} // namespace
} // namespace quillora
