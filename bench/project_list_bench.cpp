// The project listing and the plain tree scan of a generated project (10,000 files in 200
// folders), beside `find <root> -printf '%s %T@ %p\n'` on the same tree. The listing is
// measured in process and as a whole headless-driver process, to compare with find as a process.

#include "bench/child_process.hpp"
#include "core/backend/backend.hpp"
#include "core/projects/file_listing.hpp"
#include "core/projects/registry.hpp"
#include "core/projects/tree_scan.hpp"
#include "platform/uuid.hpp"
#include "shell/host_messages.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace quillora;
using quillora::bench::run_process;

namespace {

// 200 folders of 50 files make the 10,000 items that each benchmark below counts per iteration.
constexpr int k_folders = 200;
constexpr int k_files_per_folder = 50;

// The backend is created with an event sink, and no benchmark looks at the events, so they are
// dropped here.
class NullSink final : public EventSink {
  public:
    void emit(BackendEvent) override {}
};

// One generated project and a backend that has it registered, shared by every benchmark.
struct Fixture {
    // Holds the project along with the backend's data, home and temp directories. The project has
    // its own subfolder, so scanning it does not meet the backend's files.
    fs::path base;
    fs::path root;
    Backend backend;
    std::string project_id;
    fs::path driver_input;

    static Fixture& get() {
        static Fixture fixture = make();
        return fixture;
    }

  private:
    // The tree is generated first, then the backend is created and the project registered, because
    // the driver's request needs the id that registration returns. A failed step throws, and the
    // benchmarks get no half-built fixture.
    static Fixture make() {
        auto base = fs::temp_directory_path() / ("quillora-bench-" + new_uuid_v4());
        auto root = base / "project";
        std::string content(2048, 'x');
        // Folder 20 becomes part20 and folder 23 becomes part20/section23, so 20 folders lie
        // directly under the root and 180 one level below them.
        for (int folder = 0; folder < k_folders; ++folder) {
            // Nest every tenth folder one level deeper, as chapters/sections would be.
            auto dir = folder % 10 == 0 ? root / fmt::format("part{}", folder)
                                        : root / fmt::format("part{}", folder - folder % 10) /
                                              fmt::format("section{}", folder);
            fs::create_directories(dir);
            for (int file = 0; file < k_files_per_folder; ++file) {
                std::ofstream out(dir / fmt::format("file{}.tex", file), std::ios::binary);
                // Sizes differ from file to file: file 0 has 512 bytes, file 41 has 2029 and file
                // 42 wraps round to 530. The remainder is at most 1535, so the length stays below
                // the 2048 bytes that content holds.
                out.write(content.data(), 512 + (file * 37) % 1536);
            }
        }
        auto backend =
            create_backend({base / "data", base / "home", base / "temp"},
                           std::make_shared<NullSink>(), std::make_shared<ShellHostMessages>());
        if (!backend)
            throw std::runtime_error(backend.error());
        auto project = register_project(*backend, root);
        if (!project)
            throw std::runtime_error(project.error());
        // One request on one line, for the driver to answer in each of its runs. The id is put
        // into the JSON as it is, without escaping, and the temporary stream closes the file
        // before any process opens it.
        auto input = base / "list.jsonl";
        std::ofstream(input) << R"({"id":1,"command":"project_list","args":{"projectId":")"
                             << project->id << "\"}}\n";
        return Fixture{base, root, *backend, project->id, input};
    }
};

// Runs the listing inside this process on the shared backend, so no process start is counted.
void BM_ListProjectFiles(benchmark::State& state) {
    auto& fixture = Fixture::get();
    for (auto _ : state) {
        auto reply = list_project_files_json(fixture.backend, fixture.project_id);
        benchmark::DoNotOptimize(reply);
    }
    state.SetItemsProcessed(state.iterations() * k_folders * k_files_per_folder);
}

// Takes only the root folder, with no backend or project id, which shows how much of the listing's
// time is the walk over the tree.
void BM_ScanProjectFiles(benchmark::State& state) {
    auto& fixture = Fixture::get();
    for (auto _ : state) {
        auto map = scan_workspace_files(fixture.root);
        benchmark::DoNotOptimize(map);
    }
    state.SetItemsProcessed(state.iterations() * k_folders * k_files_per_folder);
}

void BM_FindProcess(benchmark::State& state) {
    auto& fixture = Fixture::get();
    double cpu = 0;
    // run_process returns the child's CPU time, summed here and averaged below. The doubled
    // backslash hands find the two characters \n, which find itself turns into a line break.
    for (auto _ : state)
        cpu += run_process({"find", fixture.root.string(), "-printf", "%s %T@ %p\\n"});
    state.counters["child_cpu_ms"] = cpu / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations() * k_folders * k_files_per_folder);
}

// Every iteration starts a new driver, so its start and the opening of the backend count, as the
// start of find does. The driver gets the same three directories as the fixture's backend, and
// that is how it knows the registered project id.
void BM_DriverProjectListProcess(benchmark::State& state) {
    auto& fixture = Fixture::get();
    double cpu = 0;
    for (auto _ : state)
        cpu += run_process({QUILLORA_DRIVER_PATH, "--data", (fixture.base / "data").string(),
                            "--home", (fixture.base / "home").string(), "--temp",
                            (fixture.base / "temp").string()},
                           fixture.driver_input);
    state.counters["child_cpu_ms"] = cpu / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations() * k_folders * k_files_per_folder);
}

} // namespace

BENCHMARK(BM_ListProjectFiles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanProjectFiles)->Unit(benchmark::kMillisecond);
// The two process benchmarks use the wall clock, since the CPU time of this process would miss
// what the child does.
BENCHMARK(BM_FindProcess)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DriverProjectListProcess)->Unit(benchmark::kMillisecond)->UseRealTime();
