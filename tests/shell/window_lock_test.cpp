// The real window while another instance holds the data folder's lock: the page's command that
// waits for it does not freeze the window (the commands the page sent after it wait behind it, in
// the page's order), and closing the window ends the application at once, with nothing
// registered.

#include "tests/shell/probe_run.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace quillora::testing {
namespace {

struct LockWaitCase {
    const char* name;
    const char* mode;
    // Taken before the start, the lock holds up the start-up recovery, which the registration
    // waits for before its operation opens; taken later, the registration's operation is open
    // and waits for the lock itself.
    int active_operations;
};
void PrintTo(const LockWaitCase& row, std::ostream* out) {
    *out << row.mode;
}

// Each row starts a window of its own: one test each.
class RealWindowLock : public ::testing::TestWithParam<LockWaitCase> {};

TEST_P(RealWindowLock, ACommandWaitingForAnotherInstanceNeitherFreezesNorKeepsTheWindow) {
    const LockWaitCase& row = GetParam();
    TempDir temp;
    ProbeRun run = run_probe(temp, row.mode);
    SCOPED_TRACE("stderr:\n" + run.stderr_text + "\nreport: " + run.report.dump(2));
    ASSERT_TRUE(run.report.is_object());
    const Json& r = run.report;
    EXPECT_FALSE(r.contains("probeError"));
    EXPECT_EQ(r["mainReady"], true);
    EXPECT_EQ(r["texliveDone"], true);
    ASSERT_EQ(r["lockHeld"], true);

    // While the registration waits, the commands sent after it wait behind it, those of the
    // main thread and an asynchronous one alike; the page's scripts still run.
    EXPECT_EQ(r["registerWhileHeld"], "waiting");
    EXPECT_EQ(r["renameWhileHeld"], "waiting");
    EXPECT_EQ(r["systemInfoWhileHeld"], "waiting");
    EXPECT_EQ(r["themeWhileHeld"], "waiting");
    EXPECT_EQ(r["clipboardWhileHeld"], "waiting");
    EXPECT_EQ(r["pageAnswers"], 2);
    EXPECT_EQ(r["activeOperations"], row.active_operations);

    // Closing the window shut the backend down without waiting for the lock, which the other
    // instance holds until this one has ended; the bound is a stop's on a loaded machine.
    ASSERT_TRUE(r["exitAfterCloseMs"].is_number()) << r["exitAfterCloseMs"];
    EXPECT_LT(r["exitAfterCloseMs"].get<int>(), std::chrono::milliseconds(k_stop_bound).count());
    EXPECT_EQ(r["shutDown"], true);
    EXPECT_EQ(r["exitCode"], 0);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.stderr_text.find("runtime error"), std::string::npos);
    std::string registry = read_text(temp / "home" / "data" / "com.quillora.app" / "projects.json");
    EXPECT_FALSE(registry.contains((temp / "out" / "project").string())) << registry;
}

INSTANTIATE_TEST_SUITE_P(Rows, RealWindowLock,
                         ::testing::Values(LockWaitCase{"TakenAfterTheStart", "lock-wait", 1},
                                           LockWaitCase{"TakenBeforeTheStart", "lock-wait-at-start",
                                                        0}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace quillora::testing
