// The rows of driver_memory_bench that measure what a pending review of a huge file holds, through
// one live driver each (bench/live_driver.hpp), the driver's whole its default (1 GiB) or the
// `QUILLORA_MEMORY_WHOLE_BYTES` the run states:
//   - "project_review" of a stored review whose `big.tex` was a 3 GiB file before the turn and
//     another after it: refused at once, naming the file and the whole;
//   - "project_resolve_review" undoing that file: its file on disk hashed as a stream and the
//     version before the turn written from its blob a piece at a time, within the whole.
//   - "project_review" of a review whose `big.tex`, a 256 MiB text, changed: answered within the
//     whole, its two versions counted as they are read and their JSON strings made as the answer
//     is written.
//   - "project_resolve_review" keeping a 256 MiB text of such a review in a project whose history
//     holds the version before: its acceptance intent written from the blobs a piece at a time
//     (about 13 bytes a byte: 6.6 GB on disk) and the file recorded as a stream, within the whole.
// The 3 GiB versions are sparse files (a head, then a hole); the undo writes the file it puts back.

#include "bench/live_driver.hpp"
#include "platform/hash.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quillora {
namespace {

using namespace bench_driver;

constexpr std::size_t k_review_3_gib = std::size_t{3} << 30;

// The SHA-1 of the file at `path`, read a piece at a time.
std::string review_bench_sha1(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> piece(std::size_t{1} << 20);
    Sha1Stream digest;
    while (in) {
        in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        digest.update(piece.data(), static_cast<std::size_t>(in.gcount()));
    }
    return digest.finish_hex();
}

// A text file of `size` bytes at `path`: `head`, then lines of letters.
void review_bench_text(const fs::path& path, const std::string& head, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string line(1023, 'x');
    line += '\n';
    out << head;
    std::size_t written = head.size();
    for (; written + line.size() <= size; written += line.size())
        out << line;
    out << std::string(size - written, 'y');
}

// A registered project whose stored review changed its `big.tex` from a version of `size` bytes to
// another (sparse files, or texts with `texts`); the project holds the version after. Returns the
// project's id.
std::string review_bench_project(const fs::path& folder, std::size_t size = k_review_3_gib,
                                 bool texts = false) {
    std::string project;
    {
        LiveDriver driver(folder);
        project = register_project(driver, 1, write_paper(folder / "paper"));
    }
    auto blobs = folder / "data" / ("review-" + project + ".blobs");
    fs::create_directories(blobs);
    auto write = texts ? review_bench_text : write_sparse;
    write(blobs / "before", "\\section{Before}\n", size);
    write(folder / "paper" / "big.tex", "\\section{After}\n", size);
    auto before = review_bench_sha1(blobs / "before");
    auto after = review_bench_sha1(folder / "paper" / "big.tex");
    fs::rename(blobs / "before", blobs / before);
    write(blobs / after, "\\section{After}\n", size);
    std::ofstream(folder / "data" / ("review-" + project + ".json"))
        << "{\n  \"formatVersion\": 1,\n  \"projectId\": \"" << project
        << "\",\n  \"active\": false,\n  \"historyPrompts\": [],\n  \"historyId\": \"\",\n"
        << "  \"visual\": null,\n  \"before\": {\n    \"big.tex\": \"" << before
        << "\"\n  },\n  \"after\": {\n    \"big.tex\": \"" << after
        << "\"\n  },\n  \"previous\": null\n}";
    return project;
}

// One request on the review's project; `refusal` tells whether the row's outcome is a refusal
// naming the file (else an answer). Reports the peak against the whole and a buffer.
void review_row(benchmark::State& state, const std::string& name, bool refusal,
                const std::string& command, const std::string& args_tail,
                std::size_t size = k_review_3_gib) {
    auto folder = fresh_folder(name);
    auto project = review_bench_project(folder, size, size != k_review_3_gib);
    Row row;
    std::string answer;
    for (auto _ : state) {
        LiveDriver driver(folder);
        // The time from the request to its answer.
        double seconds = 0;
        row = run_row(driver, {}, [&] {
            auto began = std::chrono::steady_clock::now();
            driver.send(
                request_line(10, command, "{\"projectId\":\"" + project + "\"" + args_tail + "}"));
            answer = driver.answer(10, std::chrono::seconds(1800));
            seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        });
        state.SetIterationTime(seconds);
        bool named = answer.find("\"error\":") != std::string::npos &&
                     answer.find("big.tex") != std::string::npos &&
                     answer.find("larger than") != std::string::npos;
        row.answered = refusal ? named : answer.find("\"ok\":") != std::string::npos;
        state.SetLabel(answer.substr(0, 200));
        fmt::print(stderr, "{}: {} MiB before, {} MiB at the peak; {}\n", name, row.before_mib,
                   row.peak_mib, answer.substr(0, 200));
    }
    if (!refusal && command != "project_review") {
        auto kept = folder / "paper" / "big.tex";
        std::ifstream in(kept, std::ios::binary);
        std::string head(17, '\0');
        in.read(head.data(), 17);
        if (!fs::exists(kept) || fs::file_size(kept) != k_review_3_gib ||
            head != "\\section{Before}\n")
            state.SkipWithError("the file was not put back as it was before the turn");
    }
    // The whole, and a buffer.
    report(state, row, 1, 1024 + 64, answer);
    fs::remove_all(folder);
}

// The keep of `big.tex` (a 256 MiB text) of a review whose project's history holds the version
// before the turn; the row may hold the whole and a buffer beside what the driver held before it.
void BM_KeepOfAReviewed256MiBText(benchmark::State& state) {
    constexpr std::size_t size = std::size_t{256} << 20;
    auto folder = fresh_folder("keep-256mib");
    auto project = review_bench_project(folder, size, true);
    auto big = folder / "paper" / "big.tex";
    fs::path before_blob;
    fs::path after_blob;
    for (const auto& entry :
         fs::directory_iterator(folder / "data" / ("review-" + project + ".blobs"))) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::string head(17, '\0');
        in.read(head.data(), 17);
        (head == "\\section{Before}\n" ? before_blob : after_blob) = entry.path();
    }
    Row row;
    std::string answer;
    for (auto _ : state) {
        LiveDriver driver(folder);
        // The history's first version holds the file as it was before the turn.
        fs::copy_file(before_blob, big, fs::copy_options::overwrite_existing);
        driver.send(service_line(5, project, "history_init"));
        answer = driver.answer(5, std::chrono::seconds(1800));
        fs::copy_file(after_blob, big, fs::copy_options::overwrite_existing);
        double seconds = 0;
        row = run_row(driver, {}, [&] {
            auto began = std::chrono::steady_clock::now();
            driver.send(request_line(10, "project_resolve_review",
                                     "{\"projectId\":\"" + project +
                                         "\",\"path\":\"big.tex\",\"undo\":false}"));
            answer = driver.answer(10, std::chrono::seconds(1800));
            seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        });
        state.SetIterationTime(seconds);
        row.answered = answer.find("\"ok\":") != std::string::npos;
        state.SetLabel(answer.substr(0, 200));
        fmt::print(stderr, "keep-256mib: {} MiB before, {} MiB at the peak, {:.1f} s; {}\n",
                   row.before_mib, row.peak_mib, seconds, answer.substr(0, 200));
    }
    if (fs::exists(folder / "data" / ("review-" + project + ".json")) ||
        fs::exists(folder / "data" / ("history-accept-" + project + ".json")))
        state.SkipWithError("the review or its intent was left");
    report(state, row, 1, 1024 + 64, answer);
    fs::remove_all(folder);
}

void BM_ReviewOfA3GiBFile(benchmark::State& state) {
    review_row(state, "review-3gib", true, "project_review", "");
}

void BM_UndoOfAReviewed3GiBFile(benchmark::State& state) {
    review_row(state, "undo-3gib", false, "project_resolve_review",
               ",\"path\":\"big.tex\",\"undo\":true");
}

void BM_ReviewOfA256MiBText(benchmark::State& state) {
    review_row(state, "review-256mib", false, "project_review", "", std::size_t{256} << 20);
}

BENCHMARK(BM_ReviewOfA3GiBFile)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_ReviewOfA256MiBText)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_KeepOfAReviewed256MiBText)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK(BM_UndoOfAReviewed3GiBFile)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

} // namespace
} // namespace quillora
