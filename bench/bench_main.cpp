// The benchmarks' main: Google Benchmark's own, plus a scratch folder that the program leaves
// nothing behind in, and an exit status that says whether every benchmark ran to its end.
#include "bench/scratch.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <exception>
#include <filesystem>

namespace {

// Shows the runs with the usual reporter and remembers the ones that ended in an error.
class CheckingReporter final : public benchmark::BenchmarkReporter {
  public:
    // `shown` is the library's display reporter, which the library keeps for the whole run.
    explicit CheckingReporter(benchmark::BenchmarkReporter* shown) : m_shown(shown) {}

    bool ReportContext(const Context& context) override { return m_shown->ReportContext(context); }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (run.error_occurred)
                ++m_failed;
        m_shown->ReportRuns(runs);
    }
    void Finalize() override { m_shown->Finalize(); }
    int failed() const { return m_failed; }

  private:
    benchmark::BenchmarkReporter* m_shown;
    int m_failed = 0;
};

} // namespace

int main(int argc, char** argv) {
    try {
        quillora::bench::start_scratch(std::filesystem::path(argv[0]).filename().string());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", argv[0], error.what());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    CheckingReporter reporter(benchmark::CreateDefaultDisplayReporter());
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (reporter.failed() > 0) {
        std::fprintf(stderr, "%s: %d benchmark(s) failed\n", argv[0], reporter.failed());
        return 1;
    }
    return 0;
}
