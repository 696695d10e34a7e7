// The stop sweep: every long command over user-sized input, stopped by SIGTERM and by the end of
// the input at a few moments while it works. Each time the driver exits 0 long before the work
// would have ended, answers the command (its result when it had finished, else "Backend is
// shutting down"), and leaves a state the command allows (what was there before, or the whole
// result); a command that the stop's deadline cuts before it hears the stop (a busy machine) gets
// no answer and leaves what a kill would, which the next start settles. Nothing changes after the
// exit; the data folder's lock is free and the next start answers.
//
// The quick sweep runs on every test run. QUILLORA_STOP_SWEEP=full runs the whole: fixtures ten
// times larger and more moments (see the README). Each case, stop and moment is a test of its own.
// How long each stop takes is measured by bench/stop_bench.cpp; here the bound is one a loaded
// machine keeps.

#include "tests/support/driver_session.hpp"
#include "tests/support/stop_sweep_cases.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <thread>

namespace quillora {
namespace {

using namespace std::chrono_literals;
using testing::DriverSession;

// One run of the sweep: a case, how the driver is stopped and after how long. Each is a test of
// its own on a fixture of its own, so that ctest runs them side by side.
struct SweepRun {
    std::size_t index;
    DriverSession::Stop how;
    std::chrono::milliseconds moment;
};
// The run in a test's listing, the same on every run.
void PrintTo(const SweepRun& run, std::ostream* out) {
    *out << "case " << run.index << ", " << DriverSession::stop_name(run.how) << " after "
         << run.moment.count() << " ms";
}

std::vector<SweepRun> sweep_runs() {
    std::vector<SweepRun> runs;
    auto scale = testing::sweep_scale();
    for (std::size_t index = 0; index < testing::sweep_cases(scale).size(); ++index)
        for (auto how : {DriverSession::Stop::Term, DriverSession::Stop::InputEnd})
            for (auto moment : testing::sweep_moments(scale))
                runs.push_back({index, how, moment});
    return runs;
}

class StopSweep : public ::testing::TestWithParam<SweepRun> {};

TEST_P(StopSweep, StopsPromptlyAndLeavesAWholeState) {
    const auto [index, how, moment] = GetParam();
    const auto maker = testing::sweep_cases(testing::sweep_scale()).at(index);
    auto sweep_case = maker.make();
    SCOPED_TRACE(maker.name + ", " + DriverSession::stop_name(how) + " after " +
                 std::to_string(moment.count()) + " ms");
    sweep_case->reset();
    Json before = sweep_case->state();
    Json answer;
    {
        DriverSession driver(sweep_case->root(), sweep_case->options());
        // A signal before the driver has set up its handling ends it as any program.
        ASSERT_TRUE(driver.call("get_system_info").contains("ok"));
        int request = sweep_case->send(driver);
        std::this_thread::sleep_for(moment);
        driver.stop(how);
        ASSERT_EQ(driver.wait_exit(testing::k_stop_bound), 0)
            << "not ended within the bound: " << driver.stderr_text();
        auto line = driver.wait_for_answer(request, 0ms);
        answer = line ? *line : Json();
    }
    Json after = sweep_case->state();
    if (answer.is_null())
        // A stop that came before the line was started (it never ran), or one whose deadline cut
        // the command before it heard the stop (a busy machine).
        sweep_case->check_cut(before, after);
    else
        sweep_case->check(answer, before, after);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(sweep_case->state(), after) << "changed after the exit";

    // The next start: the data folder's lock is free and the commands answer.
    DriverSession next(sweep_case->root(), sweep_case->options());
    auto probe = sweep_case->root() / "lock-probe";
    std::filesystem::create_directories(probe);
    Json registered = next.call("project_register", {{"root", probe.string()}});
    EXPECT_TRUE(registered.contains("ok")) << registered.dump();
    sweep_case->check_next_start(next, before);
    next.close_input();
    EXPECT_EQ(next.wait_exit(60s), 0) << next.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(LongCommands, StopSweep, ::testing::ValuesIn(sweep_runs()),
                         [](const ::testing::TestParamInfo<SweepRun>& info) {
                             // "import_skill_from_folder, a long search", SIGTERM after 700 ms ->
                             // "import_skill_from_folder_a_long_search_term_700ms"
                             std::string name;
                             const auto makers = testing::sweep_cases(testing::sweep_scale());
                             for (char c : makers[info.param.index].name)
                                 if (std::isalnum(static_cast<unsigned char>(c)) || c == '_')
                                     name += c;
                                 else if (c == ' ' && !name.empty() && name.back() != '_')
                                     name += '_';
                             name += info.param.how == DriverSession::Stop::Term ? "_term_"
                                                                                 : "_input_end_";
                             return name + std::to_string(info.param.moment.count()) + "ms";
                         });

} // namespace
} // namespace quillora
