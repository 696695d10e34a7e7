// Downloads and uploads of a generated 2,000-file, 100 MiB project against the loopback fake web
// service, each beside the tools a user would reach for on the same URL in the same run:
// `curl -o` + `unzip -q` for the download (and the re-download over it), `zip -q -r -6` +
// `curl -F zip=@...` for the upload.

#include "bench/child_process.hpp"
#include "core/sync/project_download.hpp"
#include "core/sync/project_redownload.hpp"
#include "core/sync/project_upload.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace quillora;

namespace {

// One generated project, its zip and a child process serving it are set up on the first call to
// `fixture()`, before the timed loop of whichever benchmark comes first. The benchmarks then fetch
// or send project `b1` at the fixture's URL, through the command-line tools or the `sync`
// functions, with the same key. Each works in its own folder or zip under `base`, and the source
// project is only read. When the program ends normally, the fixture's destructor stops the server
// and removes `base`.
constexpr int k_files = 2000;
constexpr std::size_t k_file_bytes = 50 * 1024 + 440; // 2,000 files, about 100 MiB in all
const std::string k_key = "bench-key";

void run(std::vector<std::string> arguments, const fs::path& folder = {}) {
    bench::run_process(std::move(arguments), "/dev/null", folder);
}

// The generated project, its zip on the fake server and the server process.
struct Fixture {
    fs::path base =
        fs::temp_directory_path() / ("quillora-sync-bench-" + std::to_string(::getpid()));
    fs::path project = base / "project";
    std::string url;
    pid_t server = -1;

    Fixture() {
        // The fixed seed gives the same bytes on each run, so times and zip sizes can be compared
        // between runs.
        std::mt19937_64 random(42);
        std::string bytes(k_file_bytes, '\0');
        for (int i = 0; i < k_files; ++i) {
            // Text-like content that deflate shrinks about as much as real sources.
            for (auto& c : bytes)
                c = static_cast<char>('a' + random() % 20);
            // Spreads the files over 40 folders of 50: file 41 becomes `part1/f41.tex`.
            auto path = project / fmt::format("part{}", i % 40) / fmt::format("f{}.tex", i);
            fs::create_directories(path.parent_path());
            std::ofstream(path, std::ios::binary) << bytes;
        }
        fs::create_directories(base / "server" / "zips");
        // Zipping `.` from within the project keeps the names relative, such as `part1/f41.tex`.
        // The zip lies outside the project, so neither it nor the server's files become part of
        // the content.
        run({"zip", "-q", "-r", "-6", (base / "seed.zip").string(), "."}, project);
        fs::copy_file(base / "seed.zip", base / "server" / "zips" / "6231.zip"); // hex of "b1"
        std::ofstream(base / "server" / "projects.json")
            << R"([{"id":"b1","name":"Bench","lastModified":1}])";
        // The body is JSON kept as a string inside JSON, hence the escaped quotes: once read, it
        // is `{"lastModified":2}`.
        std::ofstream(base / "server" / "faults.json")
            << R"({"upload":{"status":200,"body":"{\"lastModified\":2}"}})";
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0)
            throw std::runtime_error("pipe");
        // The child's standard output becomes the pipe, and its first line is the port. The parent
        // closes its own writing end so that reading stops at end of file, rather than blocking
        // forever, if the child dies before printing. After a failed exec, `_exit` leaves without
        // running the exit handlers and stream buffers copied from the parent.
        server = ::fork();
        if (server == 0) {
            ::dup2(pipe_fds[1], 1);
            ::execl(FAKE_SYNC_SERVER_PATH, FAKE_SYNC_SERVER_PATH, "--root",
                    (base / "server").c_str(), "--key", k_key.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(pipe_fds[1]);
        std::string port;
        char c;
        while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n')
            port.push_back(c);
        ::close(pipe_fds[0]);
        url = "http://127.0.0.1:" + port;
    }
    // Waiting after the kill reaps the child and makes sure it is gone before the folder it serves
    // from is removed.
    ~Fixture() {
        ::kill(server, SIGKILL);
        ::waitpid(server, nullptr, 0);
        fs::remove_all(base);
    }
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

void BM_CurlAndUnzip(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        // Clearing the previous copy is inside the timed part, here and in `BM_Download` alike;
        // change both or neither, or the two stop being comparable.
        fs::remove_all(f.base / "tools");
        fs::create_directories(f.base / "tools");
        run({"curl", "-s", "-f", "-H", "Authorization: Bearer " + k_key, "-o",
             (f.base / "tools.zip").string(), f.url + "/api/sync/project/b1/download"});
        run({"unzip", "-q", "-o", (f.base / "tools.zip").string(), "-d",
             (f.base / "tools").string()});
    }
}

void BM_Download(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        fs::remove_all(f.base / "downloads");
        auto result =
            sync::download_project(f.url, k_key, "b1", (f.base / "downloads").string(), nullptr);
        if (!result)
            state.SkipWithError(result.error().message.c_str());
    }
}

void BM_Redownload(benchmark::State& state) {
    auto& f = fixture();
    fs::remove_all(f.base / "again");
    // This untimed download makes the copy that the loop downloads over. The loop uses the folder
    // it reports, not `again` itself, and a failure has to return here because there would be no
    // `first->folder` to read.
    auto first = sync::download_project(f.url, k_key, "b1", (f.base / "again").string(), nullptr);
    if (!first) {
        state.SkipWithError(first.error().message.c_str());
        return;
    }
    for (auto _ : state) {
        auto result = sync::redownload_project(f.url, k_key, "b1", first->folder, nullptr);
        if (!result)
            state.SkipWithError(result.error().message.c_str());
    }
}

void BM_ZipAndCurlUpload(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        // `zip` updates an archive that already exists, so without this later iterations would
        // measure an update instead of a fresh zip.
        fs::remove(f.base / "tools-upload.zip");
        run({"zip", "-q", "-r", "-6", (f.base / "tools-upload.zip").string(), "."}, f.project);
        run({"curl", "-s", "-f", "-H", "Authorization: Bearer " + k_key, "-H",
             "X-Base-LastModified: 1", "-F", "zip=@" + (f.base / "tools-upload.zip").string(),
             f.url + "/api/sync/project/b1/upload"});
    }
    // Read after the loop, so it is not timed; it stands beside the counter of the same name in
    // `BM_Upload` to show whether both sent similar amounts.
    state.counters["zip_bytes"] = static_cast<double>(fs::file_size(f.base / "tools-upload.zip"));
}

void BM_Upload(benchmark::State& state) {
    auto& f = fixture();
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        // The 1 is the base version, matching `lastModified` in projects.json and the header that
        // `BM_ZipAndCurlUpload` sends.
        auto result = sync::upload_project(f.url, k_key, "b1", 1, f.project.string(), nullptr);
        if (!result) {
            state.SkipWithError(result.error().message.c_str());
            break;
        }
        bytes = result->zip_bytes;
    }
    state.counters["zip_bytes"] = static_cast<double>(bytes);
}

// A fixed count replaces the library's search for one, which would repeat these 100 MiB transfers,
// and the untimed first download of `BM_Redownload`, more often.
BENCHMARK(BM_CurlAndUnzip)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Download)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Redownload)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ZipAndCurlUpload)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Upload)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
