// The page's "plugin:fs|read_file" of a 20 MB file (read, checked against the file scope and
// written as the JSON byte array that crosses the bridge), beside `cat` of the same file to
// /dev/null in the same run.

#include "platform/uuid.hpp"
#include "shell/facilities/facility_table.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace quillora;

namespace {

// That is 20,971,520 bytes. Both benchmarks count their throughput from this one number, so their
// rates compare directly.
constexpr std::size_t k_file_size = 20 * 1024 * 1024;

// Reading a file needs only the app's file scope, so this app reports that it has no backend and
// none has to be created.
class BenchApp final : public ShellApp {
  public:
    std::optional<Backend> managed_backend() const override { return std::nullopt; }
};

struct Fixture {
    fs::path folder;
    fs::path file;
    std::shared_ptr<BenchApp> app = std::make_shared<BenchApp>();
    FacilityTable table;

    // Built on the first call and kept as a static, so the file is written once and both
    // benchmarks read the same one. If the setup throws, the static stays unset and the next call
    // tries again.
    static Fixture& get() {
        static Fixture fixture = [] {
            Fixture made;
            made.folder = fs::temp_directory_path() / ("quillora-bench-" + new_uuid_v4());
            fs::create_directories(made.folder);
            made.file = made.folder / "document.pdf";
            std::string bytes(k_file_size, '\0');
            // The cast keeps the low eight bits, giving 0, 16, 32, 49 for the first four bytes.
            // The values vary so that the JSON array holds numbers of one to three digits, where a
            // file of zeros would give only one-digit numbers.
            for (std::size_t i = 0; i < bytes.size(); ++i)
                bytes[i] = static_cast<char>((i * 131) >> 3);
            // The stream is a temporary, so it is flushed and closed by the end of this statement,
            // before anything reads the file.
            std::ofstream(made.file, std::ios::binary).write(bytes.data(), bytes.size());
            if (!made.app->file_scope().allow_project_directory(made.folder.string()))
                throw std::runtime_error("cannot allow the benchmark folder");
            add_fs_facility(made.table);
            return made;
        }();
        return fixture;
    }
};

void BM_FacilityReadFile(benchmark::State& state) {
    auto& fixture = Fixture::get();
    for (auto _ : state) {
        std::size_t size = 0;
        Invocation invocation;
        invocation.command = "plugin:fs|read_file";
        invocation.args = {{"path", fixture.file.string()}};
        invocation.app = fixture.app;
        // The responder holds a reference to this iteration's size, so it must not be called after
        // the iteration ends.
        invocation.responder = Responder([&size](bool, std::string text) { size = text.size(); });
        run_facility(fixture.table, invocation);
        benchmark::DoNotOptimize(size);
    }
    // Counts the bytes of the file, not the longer JSON text made from them.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k_file_size));
}

void BM_CatToDevNull(benchmark::State& state) {
    auto& fixture = Fixture::get();
    // The single quotes keep the path one word for the shell that std::system starts. That shell's
    // start is part of the measured time.
    std::string command = "cat '" + fixture.file.string() + "' > /dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("cat failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k_file_size));
}

} // namespace

BENCHMARK(BM_FacilityReadFile)->Unit(benchmark::kMillisecond)->UseRealTime();
// The work happens in a child process, which this process's CPU time leaves out, so the wall clock
// is used.
BENCHMARK(BM_CatToDevNull)->Unit(benchmark::kMillisecond)->UseRealTime();
