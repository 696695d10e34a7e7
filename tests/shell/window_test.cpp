// The desktop application in a real X server (Xvfb) with a real WebKitGTK window. The probe
// program runs the application and reports what it observed; these tests check the report,
// the process's exit and its standard error, and that the window's snapshot is not blank.

#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <sys/wait.h>

namespace quillora::testing {
namespace {

struct ProbeRun {
    int exit_code = -1;
    Json report;
    std::string stderr_text;
};

ProbeRun run_probe_once(const TempDir& temp, const std::string& mode, int display) {
    std::filesystem::create_directories(temp / "home");
    std::filesystem::create_directories(temp / "out");
    std::string command =
        "cd '" + temp.path().string() + "' && env HOME='" + (temp / "home").string() +
        "' XDG_DATA_HOME='" + (temp / "home" / "data").string() + "' XDG_CONFIG_HOME='" +
        (temp / "home" / "config").string() + "' XDG_CACHE_HOME='" +
        (temp / "home" / "cache").string() +
        "' LSAN_OPTIONS='suppressions=" QUILLORA_SOURCE_DIR "/tests/shell/desktop_lsan.supp'"
        " UBSAN_OPTIONS='print_stacktrace=1:suppressions=" QUILLORA_SOURCE_DIR
        "/tests/shell/desktop_ubsan.supp'"
        " NO_AT_BRIDGE=1 timeout -k 10 150 xvfb-run -a -n " +
        std::to_string(display) + " -s '-screen 0 1600x1000x24' '" QUILLORA_WINDOW_PROBE_PATH "' " +
        mode + " '" + (temp / "out").string() + "' > probe.out 2> probe.err";
    int status = std::system(command.c_str());
    ProbeRun run;
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.stderr_text = read_text(temp / "probe.err");
    std::string output = read_text(temp / "probe.out");
    run.report = Json::parse(output, nullptr, false);
    return run;
}

// Runs the probe in a fresh X server. Test programs of several checkouts may start X servers
// at the same moment; a server that loses the race for its display number is started again on
// another one.
ProbeRun run_probe(const TempDir& temp, const std::string& mode) {
    std::random_device random;
    ProbeRun run;
    for (int attempt = 0; attempt < 3; ++attempt) {
        run = run_probe_once(temp, mode, 100 + static_cast<int>(random() % 800));
        if (run.stderr_text.find("Xvfb failed to start") == std::string::npos)
            break;
    }
    return run;
}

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
    if (r["readyMs"].get<int>() < 7000)
        EXPECT_EQ(run.stderr_text.find("[safety]"), std::string::npos);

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
    if (r["readyMs"].get<int>() < 7000)
        EXPECT_EQ(r["visibleBefore"], false);
    EXPECT_EQ(r["visibleAfter"], true);
    EXPECT_GE(r["shownAfterMs"].get<int>(), 7900);
    EXPECT_NE(run.stderr_text.find("[safety] Main window still hidden after 8s, force-showing\n"),
              std::string::npos);
    ASSERT_TRUE(r["snapshot"].is_string()) << r["snapshot"];
    EXPECT_GT(colour_count(r["snapshot"]), 8);
    EXPECT_EQ(r["shutDown"], true);
    EXPECT_EQ(run.exit_code, 0);
}

} // namespace
} // namespace quillora::testing
