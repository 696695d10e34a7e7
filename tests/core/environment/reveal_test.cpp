/*
 * Drives the environment_reveal request through a driver session and checks which folder reaches
 * the file manager. PATH is the lever: one test puts a scripted xdg-open first on it, the other
 * leaves nothing there to launch. The script and the test talk through files in the temporary
 * folder: numbered records under calls, and a release file that ends the waiting scripts.
 */
#include "tests/support/driver_session.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

namespace quillora {
namespace {

using namespace std::chrono_literals;
using testing::DriverOptions;
using testing::DriverSession;
using testing::read_text;
using testing::TempDir;
using testing::write_executable;
using testing::write_text;

// The arguments the fake file manager was started with, once it has written them.
std::string wait_for_file(const std::filesystem::path& path) {
    // Waits for content, not existence, since the shell creates the file before printf fills it.
    // Gives up after about 30 seconds (3000 × 10 ms) and returns an empty string.
    for (int i = 0; i < 3000 && read_text(path).empty(); ++i)
        std::this_thread::sleep_for(10ms);
    return read_text(path);
}

TEST(EnvironmentReveal, OpensTheFolderOrTheFolderOfTheItemWithoutRunningIt) {
    TempDir dir;
    // A fake xdg-open that records its arguments and stays until released.
    write_executable(dir / "bin/xdg-open",
                     "#!/bin/sh\nn=$(ls '" + (dir / "calls").string() +
                         "' | wc -l)\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                         (dir / "calls").string() + "/'$n\nwhile [ ! -e '" +
                         (dir / "release").string() + "' ]; do sleep 0.05; done\n");
    // Must exist before the first request: the script counts its entries to number its own record.
    std::filesystem::create_directories(dir / "calls");
    write_executable(dir / "Downloads/setup.run",
                     "#!/bin/sh\ntouch '" + (dir / "installer-ran").string() + "'\n");
    std::filesystem::create_directories(dir / "a folder");
    DriverSession driver(dir.path(),
                         DriverOptions{{{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"}},
                                       {"DBUS_SESSION_BUS_ADDRESS"}});
    struct Case {
        std::string path;
        std::string opened;
    };
    const Case cases[] = {
        {(dir / "a folder").string(), (dir / "a folder").string()},
        {(dir / "Downloads/setup.run").string(), (dir / "Downloads").string()},
        {(dir / "Downloads/not-yet.pkg").string(), (dir / "Downloads").string()},
    };
    int index = 0;
    // No release file exists yet, so each answer must come while the fake is still running.
    for (const Case& c : cases) {
        auto answer = driver.request("environment_reveal", {{"path", c.path}});
        ASSERT_TRUE(answer);
        EXPECT_EQ((*answer)["ok"], nullptr) << c.path << " " << answer->dump();
        // Waiting here before the next request keeps the numbers in step: the first call finds no
        // records and writes calls/0, the second calls/1.
        EXPECT_EQ(wait_for_file(dir / "calls" / std::to_string(index++)), c.opened + "\n");
    }
    write_text(dir / "release", "");
    EXPECT_FALSE(std::filesystem::exists(dir / "installer-ran"));
}

TEST(EnvironmentReveal, WithoutAFileManagerTheSystemsReasonIsGiven) {
    TempDir dir;
    // Left empty and used as the whole PATH, so no xdg-open can be found.
    std::filesystem::create_directories(dir / "bin");
    DriverSession driver(dir.path(), DriverOptions{{{"PATH", (dir / "bin").string()}},
                                                   {"DBUS_SESSION_BUS_ADDRESS"}});
    auto answer = driver.request("environment_reveal", {{"path", dir.path().string()}});
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["error"],
              "cannot open file manager: No such file or directory (os error 2)");
}

} // namespace
} // namespace quillora
