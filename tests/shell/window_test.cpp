// The desktop application in a real X server (Xvfb) with a real WebKitGTK window. The probe
// program runs the application and reports what it observed; these tests check the report,
// the process's exit and its standard error, and that the window's snapshot is not blank.

#include "tests/shell/probe_run.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

namespace quillora::testing {
namespace {

// The number of distinct colours in a PNG, counted by ImageMagick.
int colour_count(const std::string& png) {
    std::string command = "identify -format '%k' '" + png + "' > '" + png + ".colours' 2>&1";
    if (std::system(command.c_str()) != 0)
        return -1;
    return std::atoi(read_text(png + ".colours").c_str());
}

TEST(RealWindow, PageLoadsAnswersHearsEventsOpensWindowsAndExitsCleanly) {
    TempDir temp;
    ProbeRun run = run_probe(temp, "shown");
    SCOPED_TRACE("stderr:\n" + run.stderr_text + "\nreport: " + run.report.dump(2));
    ASSERT_TRUE(run.report.is_object());
    EXPECT_EQ(run.exit_code, 0);
    const Json& r = run.report;
    EXPECT_FALSE(r.contains("probeError"));

    // The page came from the embedded scheme, ran its script and showed its window itself.
    EXPECT_EQ(r["mainReady"], true);
    EXPECT_EQ(r["mainVisible"], true);
    EXPECT_NE(run.stderr_text.find("[js] page ready\n"), std::string::npos);
    EXPECT_EQ(r["systemInfo"], Json::parse(R"({"os":"linux","os_version":"unknown",
                                               "arch":"x86_64","app_version":"1.7.0"})"));
    EXPECT_EQ(r["unknownCommand"], "Command no_such_command not found");
    // Records reach the page in their fields' order: a web-service error value and the
    // progress events of an installer download.
    EXPECT_EQ(r["syncErrorKeys"], Json::parse(R"(["kind","status","message"])"));
    EXPECT_TRUE(r["download"].contains("path")) << r["download"];
    ASSERT_TRUE(r["downloadProgressKeys"].is_array()) << r["downloadProgressKeys"];
    ASSERT_GE(r["downloadProgressKeys"].size(), 2u);
    for (const auto& keys : r["downloadProgressKeys"])
        EXPECT_EQ(keys, Json::parse(R"(["url","received","total","stage"])"));
    EXPECT_EQ(r["theme"], nullptr);
    // The native title bar follows: the window asks the window manager for the dark variant,
    // and for the default (empty) one again on "light".
    EXPECT_EQ(r["themeVariantDark"], "_GTK_THEME_VARIANT(UTF8_STRING) = \"dark\"\n");
    EXPECT_EQ(r["themeVariantLight"], "_GTK_THEME_VARIANT(UTF8_STRING) = \n");
    // The page asked for TeX detection and shows its answer or its failure.
    EXPECT_TRUE(r["texlive"].contains("ok")) << r["texlive"];

    // The file-system facility refuses the project until it is allowed.
    EXPECT_TRUE(r["readBeforeAllow"].contains("refused")) << r["readBeforeAllow"];
    EXPECT_EQ(r["allow"], nullptr);
    EXPECT_EQ(r["readAfterAllow"], "\\documentclass{article}");
    EXPECT_EQ(r["existsLongName"], false);

    // create_new_window opened a second window whose page showed it too.
    EXPECT_EQ(r["newWindow"], nullptr);
    ASSERT_EQ(r["labels"].size(), 2u);
    EXPECT_EQ(r["labels"][0], "main");
    EXPECT_TRUE(r["labels"][1].get<std::string>().starts_with("window-"));
    EXPECT_EQ(r["secondReady"], true);
    EXPECT_EQ(r["secondVisible"], true);

    // The core's event reached the page of every window, once each.
    Json expected = Json::array({{{"projectId", "probe-project"}, {"warning", "probe"}}});
    for (const auto& label : r["labels"])
        EXPECT_EQ(r["heard"][label.get<std::string>()], expected) << label;

    // Emitting never waits for the main thread; the events queued meanwhile all arrive.
    EXPECT_EQ(r["emitsWhileMainBlocked"], true);
    for (const auto& label : r["labels"])
        EXPECT_EQ(r["heardAfterBlock"][label.get<std::string>()], 51) << label;

    // Closing one of two windows changes nothing else; closing the last shuts down and exits 0.
    EXPECT_EQ(r["labelsAfterClosingOne"], Json::array({"main"}));
    EXPECT_EQ(r["shutDownAfterClosingOne"], false);
    EXPECT_EQ(r["shutDown"], true);
    EXPECT_EQ(r["exitCode"], 0);

    // A page that showed itself in time gets no help from the safety task.
    if (r["readyMs"].get<int>() < 7000) {
        EXPECT_EQ(run.stderr_text.find("[safety]"), std::string::npos);
    }

    ASSERT_TRUE(r["snapshot"].is_string()) << r["snapshot"];
    EXPECT_GT(colour_count(r["snapshot"]), 8);
}

TEST(RealWindow, APageThatNeverShowsItselfIsShownAfterEightSeconds) {
    TempDir temp;
    ProbeRun run = run_probe(temp, "hidden");
    SCOPED_TRACE("stderr:\n" + run.stderr_text + "\nreport: " + run.report.dump(2));
    ASSERT_TRUE(run.report.is_object());
    const Json& r = run.report;
    EXPECT_EQ(r["mainReady"], true);
    if (r["readyMs"].get<int>() < 7000) {
        EXPECT_EQ(r["visibleBefore"], false);
    }
    EXPECT_EQ(r["visibleAfter"], true);
    EXPECT_GE(r["shownAfterMs"].get<int>(), 7900);
    EXPECT_NE(run.stderr_text.find("[safety] Main window still hidden after 8s, force-showing\n"),
              std::string::npos);
    ASSERT_TRUE(r["snapshot"].is_string()) << r["snapshot"];
    EXPECT_GT(colour_count(r["snapshot"]), 8);
    EXPECT_EQ(r["shutDown"], true);
    EXPECT_EQ(run.exit_code, 0);
}

// Two windows start a uv installation each: the installer's output and completion reach the page
// of the window that started it, and no other. The installer script comes from a loopback
// server that numbers its runs; the second run fails.
TEST(RealWindow, UvInstallerEventsReachOnlyTheCallingWindow) {
    TempDir temp;
    LoopbackServer server;
    std::atomic<int> runs = 0;
    server.server().Get("/install.sh", [&](const httplib::Request&, httplib::Response& response) {
        int run = ++runs;
        response.set_content("echo 'run " + std::to_string(run) + "'\nexit " +
                                 std::to_string(run == 1 ? 0 : 3) + "\n",
                             "text/x-sh");
    });
    server.start();
    std::string env = "QUILLORA_UV_INSTALLER_URL='" + server.url("/install.sh") +
                      "' NO_PROXY=127.0.0.1 no_proxy=127.0.0.1";
    ProbeRun run = run_probe(temp, "uv-events", env);
    SCOPED_TRACE("stderr:\n" + run.stderr_text + "\nreport: " + run.report.dump(2));
    ASSERT_TRUE(run.report.is_object());
    const Json& r = run.report;
    EXPECT_FALSE(r.contains("probeError"));
    EXPECT_EQ(r["mainReady"], true);
    ASSERT_EQ(r["labels"].size(), 2u);
    const std::string second = r["labels"][1];
    EXPECT_EQ(r["secondReady"], true);
    for (const std::string& label : {second, std::string("main")}) {
        EXPECT_EQ(r["install"][label], Json({{"ok", nullptr}})) << label;
        EXPECT_EQ(r["completed"][label], true) << label;
    }
    // The second window installed first (run 1, success), then the main window (run 2, failure).
    auto heard = [](const std::string& line, bool success) {
        return Json::array({{{"event", "uv-install-output"}, {"payload", line}},
                            {{"event", "uv-install-complete"}, {"payload", success}}});
    };
    EXPECT_EQ(r["uvEvents"][second], heard("run 1", true));
    EXPECT_EQ(r["uvEvents"]["main"], heard("run 2", false));
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(r["exitCode"], 0);
    EXPECT_EQ(run.exit_code, 0);
}

} // namespace
} // namespace quillora::testing
