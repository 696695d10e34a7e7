// How long the headless driver takes to exit after a stop while a long command works: each case
// of the stop sweep (tests/support/stop_sweep_cases.cpp) at its quick size, stopped by SIGTERM
// and by the end of the input half a second after the command was sent. The time from the stop to
// the exit is the measured time; a run over 2 seconds is reported as an error.

#include "tests/support/stop_sweep_cases.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

using namespace quillora;
using testing::DriverSession;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto k_stop_bound = std::chrono::seconds(2);

void run_stops(benchmark::State& state, const testing::SweepCaseMaker& maker,
               DriverSession::Stop how) {
    auto sweep_case = maker.make();
    double worst = 0;
    for (auto _ : state) {
        sweep_case->reset();
        DriverSession driver(sweep_case->root(), sweep_case->options());
        (void)driver.call("get_system_info");
        sweep_case->send(driver);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        auto stopped = driver.stop(how);
        int code = driver.wait_exit(std::chrono::seconds(60));
        std::chrono::duration<double> took = Clock::now() - stopped;
        state.SetIterationTime(took.count());
        worst = std::max(worst, took.count());
        if (code != 0)
            state.SkipWithError("the driver did not exit 0");
        else if (took > k_stop_bound)
            state.SkipWithError("the driver exited more than 2 s after the stop");
    }
    state.counters["worst_s"] = worst;
}

void register_cases() {
    static const auto makers = testing::sweep_cases(testing::SweepScale::Quick);
    for (const auto& maker : makers) {
        for (auto how : {DriverSession::Stop::Term, DriverSession::Stop::InputEnd}) {
            auto name = "BM_Stop/" + maker.name + "/" + DriverSession::stop_name(how);
            benchmark::RegisterBenchmark(
                name.c_str(),
                [&maker, how](benchmark::State& state) { run_stops(state, maker, how); })
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond)
                ->Iterations(3);
        }
    }
}

const bool k_registered = (register_cases(), true);

} // namespace
