// The environment services beside the plain tools doing the same work in the same run:
// - an installer download of 256 MiB from a loopback server beside `curl -s -o` of the same URL
//   (the resident set's growth during the download is reported as a counter);
// - the environment report beside a shell script that runs the same probes;
// - a project's virtual environment set-up with the fake uv beside a shell script running that
//   fake uv and the same pip check.

#include "core/backend/backend.hpp"
#include "core/environment/environment_report.hpp"
#include "core/environment/installer_download.hpp"
#include "core/environment/project_venv.hpp"
#include "platform/uuid.hpp"
#include "shell/host_messages.hpp"
#include "tests/support/loopback_server.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <sys/resource.h>
#include <thread>

namespace fs = std::filesystem;
using namespace quillora;

namespace {

constexpr std::size_t k_download_size = std::size_t(256) << 20;

class NullSink final : public EventSink {
  public:
    void emit(BackendEvent) override {}
};

// A loopback server streaming k_download_size bytes, and a scratch folder, for the whole run.
struct DownloadFixture {
    testing::LoopbackServer server;
    fs::path folder;

    static DownloadFixture& get() {
        static DownloadFixture fixture;
        return fixture;
    }
    std::string url() const { return server.url("/big.bin"); }

  private:
    DownloadFixture() {
        for (const auto& name : testing::proxy_variables())
            ::unsetenv(name.c_str());
        folder = fs::temp_directory_path() / ("quillora-bench-" + new_uuid_v4());
        fs::create_directories(folder);
        server.server().Get("/big.bin", [](const httplib::Request&, httplib::Response& response) {
            static const std::string block(1 << 20, 'q');
            response.set_content_provider(
                k_download_size, "application/octet-stream",
                [](size_t, size_t length, httplib::DataSink& sink) {
                    return sink.write(block.data(), std::min<std::size_t>(block.size(), length));
                });
        });
    }
    ~DownloadFixture() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

long peak_rss_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void BM_InstallerDownload(benchmark::State& state) {
    auto& fixture = DownloadFixture::get();
    long before = peak_rss_kib();
    for (auto _ : state) {
        auto result = download_installer(fixture.url(), fixture.folder / "ours.bin", 0, {});
        if (!result)
            state.SkipWithError(result.error().c_str());
    }
    state.counters["peak_rss_growth_mib"] = double(peak_rss_kib() - before) / 1024.0;
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(k_download_size));
}
BENCHMARK(BM_InstallerDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlDownload(benchmark::State& state) {
    auto& fixture = DownloadFixture::get();
    std::string command =
        "curl -s -o '" + (fixture.folder / "curl.bin").string() + "' '" + fixture.url() + "'";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("curl failed");
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(k_download_size));
}
BENCHMARK(BM_CurlDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EnvironmentReport(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(environment_report_impl(std::nullopt));
}
BENCHMARK(BM_EnvironmentReport)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same probes as the report, from a shell.
void BM_ProbeScript(benchmark::State& state) {
    const char* script =
        "cd \"$HOME\"; uname -sr; command -v pdflatex xelatex lualatex codex node npm; "
        "pdflatex --version | head -1; node --version; npm --version; "
        "npm config get registry; df -B1 --output=avail,used \"$HOME\"";
    std::string command = std::string("sh -c '") + script + "' >/dev/null 2>&1";
    for (auto _ : state)
        benchmark::DoNotOptimize(std::system(command.c_str()));
}
BENCHMARK(BM_ProbeScript)->Unit(benchmark::kMillisecond)->UseRealTime();

// A backend whose uv is the fake one: PATH starts with tests/fakes.
void BM_SetupProjectVenv(benchmark::State& state) {
    auto base = fs::temp_directory_path() / ("quillora-bench-" + new_uuid_v4());
    auto backend =
        create_backend({base / "data", base / "home", base / "temp"}, std::make_shared<NullSink>(),
                       std::make_shared<ShellHostMessages>());
    if (!backend) {
        state.SkipWithError(backend.error().c_str());
        return;
    }
    int index = 0;
    for (auto _ : state) {
        auto root = base / ("project-" + std::to_string(index++));
        fs::create_directories(root);
        auto project = open_project_handle(root);
        if (!project) {
            state.SkipWithError(project.error().c_str());
            break;
        }
        auto info = setup_project_venv(*backend, *project, root);
        if (!info)
            state.SkipWithError(info.error().c_str());
    }
    std::error_code ignored;
    fs::remove_all(base, ignored);
}
BENCHMARK(BM_SetupProjectVenv)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_FakeUvScript(benchmark::State& state) {
    auto base = fs::temp_directory_path() / ("quillora-bench-" + new_uuid_v4());
    fs::create_directories(base);
    int index = 0;
    for (auto _ : state) {
        auto venv = base / ("project-" + std::to_string(index++)) / ".venv";
        std::string command = "uv venv --seed '" + venv.string() +
                              "' >/dev/null 2>&1 && test -e '" + (venv / "bin/pip").string() + "'";
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("uv venv failed");
    }
    std::error_code ignored;
    fs::remove_all(base, ignored);
}
BENCHMARK(BM_FakeUvScript)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace
