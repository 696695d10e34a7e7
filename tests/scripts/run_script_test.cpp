// scripts/run.sh without a display: the application runs on a private Xvfb that other clients may
// visit first, that the script names, and that is gone once the script has ended. A stand-in
// application (a shell script) takes the place of the real one.
#include "tests/support/patience.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sys/wait.h>

namespace quillora::testing {
namespace {

namespace fs = std::filesystem;

struct ScriptRun {
    int exit_code = -1;
    std::string stderr_text;
};

// Runs scripts/run.sh on the build folder `build` with no display in the environment, TMPDIR at
// `temporary`, and a time limit that turns a hang into a failure.
ScriptRun run_script(const TempDir& temp, const fs::path& build, const fs::path& temporary) {
    std::string command = "cd '" + temp.path().string() +
                          "' && env -u DISPLAY -u WAYLAND_DISPLAY TMPDIR='" + temporary.string() +
                          "' timeout -k 10 " + std::to_string(120 * testing::patience()) +
                          " '" QUILLORA_SOURCE_DIR "/scripts/run.sh' '" + build.string() +
                          "' > script.out 2> script.err";
    int status = std::system(command.c_str());
    ScriptRun run;
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.stderr_text = read_text(temp / "script.err");
    return run;
}

TEST(RunScript, PrivateDisplayOutlivesAnEarlierClientAndEndsWithTheApplication) {
    TempDir temp;
    fs::path temporary = temp / "tmp";
    fs::create_directories(temporary);
    fs::path report = temp / "report";
    // A client that connects and leaves before the application (as a screenshot tool would),
    // then the application's own connection. The server is the script's other child.
    write_program(temp / "build" / "shell" / "quillora",
                  "report='" + report.string() + "'\n" + R"(echo "display $DISPLAY" >> "$report"
xdpyinfo > /dev/null 2>&1 && echo 'other client connected' >> "$report"
xdpyinfo > /dev/null 2>&1 && echo 'application connected' >> "$report"
for status in /proc/[0-9]*/status; do
  if grep -qx "PPid:[[:space:]]*$PPID" "$status" 2>/dev/null &&
    grep -qx 'Name:[[:space:]]*Xvfb' "$status" 2>/dev/null
  then
    pid=${status#/proc/}
    echo "server ${pid%/status}" >> "$report"
  fi
done
exit 7
)");

    ScriptRun run = run_script(temp, temp / "build", temporary);
    std::string seen = read_text(report);
    SCOPED_TRACE("stderr:\n" + run.stderr_text + "\nreport:\n" + seen);

    EXPECT_EQ(run.exit_code, 7) << "the script ends with the application's exit status";
    std::smatch display;
    ASSERT_TRUE(std::regex_search(seen, display, std::regex("display :([0-9]+)\n")));
    EXPECT_NE(seen.find("other client connected"), std::string::npos);
    EXPECT_NE(seen.find("application connected"), std::string::npos);
    EXPECT_NE(run.stderr_text.find("Private display :" + display[1].str() + " "),
              std::string::npos);

    std::smatch server;
    ASSERT_TRUE(std::regex_search(seen, server, std::regex("server ([0-9]+)\n")));
    EXPECT_FALSE(process_alive(std::stoi(server[1].str()))) << "the private Xvfb still runs";
    EXPECT_TRUE(fs::is_empty(temporary)) << "the script left files in TMPDIR";
}

} // namespace
} // namespace quillora::testing
