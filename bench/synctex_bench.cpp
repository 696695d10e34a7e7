// The SyncTeX lookups on a generated document of about 500 pages (pdflatex, gzip SyncTeX), each
// beside the `synctex` command-line program answering the same query as a whole process:
// - "synctex_edit" (a click on page 250) from the parsed file kept in memory, and the same
//   lookup when the file must be read and parsed first (the first click after a build);
// - "synctex_view" (the box of a source line): finding the PDF, its revision, the source line
//   check and the box, with the parsed file kept in memory;
// - record bombs: gzip files of a few hundred kilobytes to a megabyte whose records fill the text
//   limit, just under it and just over it, in two shapes: points inside one box (the cheapest
//   records, read whole under the limit) and empty boxes (the records that cost the indexes most
//   per byte, refused for their cost); and the click after a refusal, which is answered from
//   memory;
// - the memory table: the visual review's locations (the document's, and 54 MiB texts of
//   distinct points and of boxes, every one a location), "synctex_view" of a file declaring
//   50,000 inputs through a short link to a deep folder, several large SyncTeX files clicked in a
//   row (seven refused ones, five accepted ones), and four of them clicked at once. Each row
//   states its bound (bound_MiB: the text, the index budget of the text and what the process held
//   when it started) beside its peak resident size, and for the rows of several files the
//   resident size after the last click (resident_after_MiB).
// Every benchmark reports beside its time the peak of the heap it used (peak_heap_MiB: counted
// by this program's operator new, from the heap in use when it started), the heap its parsed
// files hold (held_MiB), the peak resident size of the process while it ran (peak_rss_MiB, the
// peak reset as it starts) and how far that peak rose above the resident size at its start
// (rss_rise_MiB).
#include "bench/process_memory.hpp"
#include "core/latex/synctex_cache.hpp"
#include "core/latex/synctex_edit.hpp"
#include "core/latex/synctex_source.hpp"
#include "core/latex/synctex_view.hpp"
#include "core/visual/artifact_build.hpp"
#include "platform/hash.hpp"
#include "platform/runtime/thread_pool.hpp"
#include "tests/support/counted_heap.hpp"
#include "tests/support/generated_documents.hpp"
#include "tests/support/gzip_text.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

// The project folder opened, as a command's entry opens it.
quillora::Folder open_root(const std::filesystem::path& root) {
    auto folder = quillora::Folder::open(root, quillora::Links::NoFollow);
    if (!folder)
        std::abort();
    return std::move(*folder);
}

namespace fs = std::filesystem;
using namespace quillora;

constexpr int k_sections = 300; // about 500 pages

struct Document {
    fs::path root;
    std::string revision;
    std::string source_line; // line k_view_line of main.tex
};
constexpr std::uint32_t k_view_line = 6406;
constexpr std::uint32_t k_click_page = 250;
constexpr double k_click_x = 300;
constexpr double k_click_y = 400;

std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Writes and compiles the document once per run.
const Document& document() {
    static const Document built = [] {
        Document result;
        result.root =
            fs::temp_directory_path() / fmt::format("quillora-synctex-bench-{}", ::getpid());
        fs::remove_all(result.root);
        fs::create_directories(result.root);
        std::string text = testing::long_article(k_sections);
        std::ofstream(result.root / "main.tex", std::ios::binary) << text;
        std::string command = fmt::format(
            "cd '{}' && pdflatex -synctex=1 -interaction=nonstopmode main.tex > /dev/null 2>&1",
            result.root.string());
        if (std::system(command.c_str()) != 0 || !fs::exists(result.root / "main.synctex.gz"))
            std::fprintf(stderr, "pdflatex failed in %s\n", result.root.c_str());
        std::string pdf = read_file(result.root / "main.pdf");
        result.revision = sha1_hex(pdf);
        std::istringstream lines(text);
        for (std::uint32_t number = 1; std::getline(lines, result.source_line); ++number) {
            if (number == k_view_line)
                break;
        }
        return result;
    }();
    return built;
}

constexpr double k_mib = 1024.0 * 1024.0;

// Reports the memory of one benchmark: create it before the loop, call report() after.
class MemoryCounters {
  public:
    MemoryCounters() : m_start(testing::heap_in_use()) {
        testing::restart_heap_peak();
        // Starts the process's peak resident size afresh (Linux).
        restart_resident_peak();
        m_start_rss = status_mib("VmRSS:");
    }
    void report(benchmark::State& state) const {
        state.counters["peak_heap_MiB"] =
            static_cast<double>(testing::heap_peak() - std::min(m_start, testing::heap_peak())) /
            k_mib;
        state.counters["held_MiB"] =
            static_cast<double>(testing::heap_in_use() -
                                std::min(m_start, testing::heap_in_use())) /
            k_mib;
        double peak = status_mib("VmHWM:");
        state.counters["peak_rss_MiB"] = peak;
        state.counters["rss_rise_MiB"] = peak - m_start_rss;
    }

  private:
    std::size_t m_start;
    double m_start_rss = 0;
};

void run_cli(const std::string& arguments) {
    std::string command =
        fmt::format("cd '{}' && synctex {} > /dev/null 2>&1", document().root.string(), arguments);
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "synctex %s failed\n", arguments.c_str());
}

void BM_SynctexEdit(benchmark::State& state) {
    const Document& doc = document();
    synctex::SynctexCache::shared().clear();
    MemoryCounters memory;
    for (auto _ : state) {
        auto result = lookup_synctex_task(doc.root / "main.synctex.gz", doc.root / "main.synctex",
                                          k_click_page, k_click_x, k_click_y);
        if (!result)
            state.SkipWithError(result.error().c_str());
        benchmark::DoNotOptimize(result);
    }
    memory.report(state);
    // The parsed file held beside the text it came from.
    auto text = synctex::gunzip(read_file(doc.root / "main.synctex.gz"));
    if (text)
        state.counters["text_MiB"] = static_cast<double>(text->size()) / k_mib;
}
BENCHMARK(BM_SynctexEdit)->Unit(benchmark::kMillisecond);

void BM_SynctexEditFirstClickAfterBuild(benchmark::State& state) {
    const Document& doc = document();
    synctex::SynctexCache::shared().clear();
    MemoryCounters memory;
    for (auto _ : state) {
        synctex::SynctexCache::shared().clear();
        auto result = lookup_synctex_task(doc.root / "main.synctex.gz", doc.root / "main.synctex",
                                          k_click_page, k_click_x, k_click_y);
        if (!result)
            state.SkipWithError(result.error().c_str());
        benchmark::DoNotOptimize(result);
    }
    memory.report(state);
}
BENCHMARK(BM_SynctexEditFirstClickAfterBuild)->Unit(benchmark::kMillisecond);

// The first click after a build: the build started the parse of its SyncTeX file on a worker,
// which has ended by the time the user clicks (a build's own end is not timed).
void BM_SynctexEditFirstClickAfterPreload(benchmark::State& state) {
    const Document& doc = document();
    synctex::SynctexCache::shared().clear();
    MemoryCounters memory;
    for (auto _ : state) {
        state.PauseTiming();
        synctex::SynctexCache::shared().clear();
        synctex::SynctexCache::shared().preload(
            {doc.root / "main.synctex.gz", synctex::Compression::Gzip});
        state.ResumeTiming();
        auto result = lookup_synctex_task(doc.root / "main.synctex.gz", doc.root / "main.synctex",
                                          k_click_page, k_click_x, k_click_y);
        if (!result)
            state.SkipWithError(result.error().c_str());
        benchmark::DoNotOptimize(result);
    }
    memory.report(state);
}
// Each iteration parses the whole file untimed: a few iterations are enough.
BENCHMARK(BM_SynctexEditFirstClickAfterPreload)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SynctexEditCli(benchmark::State& state) {
    document();
    for (auto _ : state)
        run_cli(fmt::format("edit -o {}:{}:{}:main.pdf", k_click_page, k_click_x, k_click_y));
}
BENCHMARK(BM_SynctexEditCli)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SynctexView(benchmark::State& state) {
    const Document& doc = document();
    synctex::SynctexCache::shared().clear();
    MemoryCounters memory;
    for (auto _ : state) {
        auto result = locate_synctex(open_root(doc.root), doc.root.string(), "main.tex", "main.tex",
                                     k_view_line, doc.source_line, doc.revision);
        if (!result || !*result)
            state.SkipWithError("no box");
        benchmark::DoNotOptimize(result);
    }
    memory.report(state);
}
BENCHMARK(BM_SynctexView)->Unit(benchmark::kMillisecond);

void BM_SynctexViewCli(benchmark::State& state) {
    document();
    for (auto _ : state)
        run_cli(fmt::format("view -i {}:0:main.tex -o main.pdf", k_view_line));
}
BENCHMARK(BM_SynctexViewCli)->Unit(benchmark::kMillisecond)->UseRealTime();

// The shapes of the record bombs: the records that cost the indexes least per byte, and most.
enum class BombShape { Points, Boxes };

// A gzip file whose text is `size` bytes of records on one page: point records of the length TeX
// writes inside one box, or empty boxes written as short as the syntax allows. Written once per
// size and shape, streamed so that the text is never whole in memory here.
fs::path record_bomb(std::size_t size, BombShape shape) {
    bool boxes = shape == BombShape::Boxes;
    fs::path path =
        document().root / fmt::format("bomb-{}-{}.synctex.gz", boxes ? "boxes" : "points", size);
    if (fs::exists(path))
        return path;
    std::string head =
        boxes ? "SyncTeX Version:1\nInput:1:main.tex\nContent:\n{1\n"
              : "SyncTeX Version:1\nInput:1:main.tex\nContent:\n{1\n(1,1:0,0:300,8,2\n";
    const std::string record = boxes ? "h1,4:1,1:1,1,1\n" : "x1,25:4736286,6180830\n";
    testing::write_gzip_records(path, head, record, size);
    return path;
}

// The first click on a record bomb a whole megabyte under the text limit (points: read and
// parsed; boxes: refused for the cost of their indexes), and on one a megabyte over it (refused
// while inflating). Arguments: the shape (0 points, 1 boxes), then 1 when over the limit.
void BM_SynctexRecordBomb(benchmark::State& state) {
    auto shape = state.range(0) == 0 ? BombShape::Points : BombShape::Boxes;
    bool over = state.range(1) != 0;
    std::size_t size =
        over ? synctex::k_max_synctex_text + (1 << 20) : synctex::k_max_synctex_text - (1 << 20);
    fs::path bomb = record_bomb(size, shape);
    bool answered = shape == BombShape::Points && !over;
    state.counters["gz_KiB"] = static_cast<double>(fs::file_size(bomb)) / 1024.0;
    state.counters["text_MiB"] = static_cast<double>(size) / k_mib;
    synctex::SynctexCache::shared().clear();
    MemoryCounters memory;
    for (auto _ : state) {
        synctex::SynctexCache::shared().clear();
        auto result = lookup_synctex_task(bomb, document().root / "none.synctex", 1, 10, 10);
        if (bool(result) != answered)
            state.SkipWithError(result ? "bomb read" : result.error().c_str());
        benchmark::DoNotOptimize(result);
    }
    memory.report(state);
    synctex::SynctexCache::shared().clear();
}
BENCHMARK(BM_SynctexRecordBomb)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

// The clicks after the first on the bomb of boxes under the limit: its refusal is kept for the
// file, so that they fail at once (the first click is not timed).
void BM_SynctexRecordBombAgain(benchmark::State& state) {
    fs::path bomb = record_bomb(synctex::k_max_synctex_text - (1 << 20), BombShape::Boxes);
    synctex::SynctexCache::shared().clear();
    (void)lookup_synctex_task(bomb, document().root / "none.synctex", 1, 10, 10);
    MemoryCounters memory;
    for (auto _ : state) {
        auto result = lookup_synctex_task(bomb, document().root / "none.synctex", 1, 10, 10);
        if (result)
            state.SkipWithError("bomb read");
        benchmark::DoNotOptimize(result);
    }
    memory.report(state);
    synctex::SynctexCache::shared().clear();
}
BENCHMARK(BM_SynctexRecordBombAgain)->Unit(benchmark::kMicrosecond);

// The peak resident size a step may reach: what the process held when it started, the text of
// the file, the index budget of that text, and a fixed amount (the compressed file, buffers).
double bound_mib(double start_rss_mib, std::size_t text_size, std::size_t compressed_size) {
    constexpr double k_fixed_mib = 64;
    return start_rss_mib +
           static_cast<double>(text_size + synctex::synctex_index_budget(text_size) +
                               compressed_size) /
               k_mib +
           k_fixed_mib;
}

// A gzip text of `size` bytes whose every record is a location of its own: distinct points
// inside one box, or boxes as TeX writes them.
std::string distinct_locations(std::size_t size, bool boxes) {
    std::string text = "SyncTeX Version:1\nInput:1:main.tex\nContent:\n{1\n";
    if (!boxes)
        text += "(1,1:10,100:300,8,2\n";
    for (int n = 0; text.size() < size; ++n) {
        std::string line = std::to_string(n % 20000 + 1);
        std::string x = std::to_string(n);
        text += boxes ? "(1," + line + ":" + x + ",6180830:22609920,655360,0\n)\n"
                      : "x1," + line + ":" + x + ",6180830\n";
    }
    return text + (boxes ? "" : ")\n") + "}1\n";
}

// The visual review's locations of one SyncTeX file: read, indexed, resolved and written as
// locations.json. Argument: 0 the document's file, 1 distinct points, 2 boxes (54 MiB each).
void BM_VisualLocationsMemory(benchmark::State& state) {
    const Document& doc = document();
    fs::path work = doc.root / fmt::format("visual-work-{}", state.range(0));
    fs::path artifact = doc.root / fmt::format("visual-artifact-{}", state.range(0));
    fs::create_directories(work);
    fs::create_directories(artifact);
    std::string compressed = read_file(doc.root / "main.synctex.gz");
    std::size_t text_size = 0;
    if (state.range(0) == 0) {
        text_size = synctex::gunzip(compressed)->size();
    } else {
        std::string text = distinct_locations(std::size_t{54} << 20, state.range(0) == 2);
        text_size = text.size();
        compressed = testing::gzip_text(text);
    }
    std::ofstream(work / "main.synctex.gz", std::ios::binary) << compressed;
    std::ofstream(work / "main.tex", std::ios::binary) << "x";
    MemoryCounters memory;
    double start = status_mib("VmRSS:");
    for (auto _ : state) {
        auto stored = store_artifact_locations(artifact, work, "main.tex");
        if (!stored)
            state.SkipWithError(stored.error().c_str());
        else
            state.counters["locations"] = static_cast<double>(*stored);
    }
    memory.report(state);
    state.counters["text_MiB"] = static_cast<double>(text_size) / k_mib;
    state.counters["json_MiB"] =
        static_cast<double>(fs::file_size(artifact / "locations.json")) / k_mib;
    state.counters["bound_MiB"] = bound_mib(start, text_size, compressed.size());
}
BENCHMARK(BM_VisualLocationsMemory)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

// "synctex_view" of a file declaring 50,000 inputs, each through a short link to a folder 40
// levels deep: the folder is resolved once, and what the resolved names would hold is counted
// against the file's budget (refused here: "SyncTeX file too large").
void BM_SynctexViewManyInputsThroughALink(benchmark::State& state) {
    constexpr int k_inputs = 50'000;
    fs::path root = document().root / "many-inputs";
    fs::path deep = root / "deep";
    for (int level = 0; level < 40; ++level)
        deep /= std::string(60, static_cast<char>('a' + level % 26));
    if (!fs::exists(root / "l")) {
        fs::create_directories(deep);
        for (int n = 1; n <= k_inputs; ++n)
            std::ofstream(deep / fmt::format("f{}.tex", n));
        fs::create_directory_symlink(deep, root / "l");
        std::string pdf = "%PDF-1.5 many inputs";
        std::ofstream(root / "main.pdf", std::ios::binary) << pdf;
        std::ofstream(root / "main.tex", std::ios::binary) << "first line\n";
        std::string text = "SyncTeX Version:1\nInput:1:main.tex\n";
        for (int n = 1; n <= k_inputs; ++n)
            text += fmt::format("Input:{}:l/f{}.tex\n", n + 1, n);
        text += "Content:\n{1\n(1,1:10,100:300,8,2\n)\n}1\n";
        std::ofstream(root / "main.synctex.gz", std::ios::binary) << testing::gzip_text(text);
    }
    std::string revision = sha1_hex(std::string_view("%PDF-1.5 many inputs"));
    synctex::SynctexCache::shared().clear();
    MemoryCounters memory;
    double start = status_mib("VmRSS:");
    for (auto _ : state) {
        synctex::SynctexCache::shared().clear();
        auto result = locate_synctex(open_root(root), root.string(), "main.tex", "main.tex", 1,
                                     "first line", revision);
        state.counters["answered"] = result ? 1 : 0;
        benchmark::DoNotOptimize(result);
    }
    memory.report(state);
    std::size_t text_size = synctex::gunzip(read_file(root / "main.synctex.gz"))->size();
    state.counters["bound_MiB"] = bound_mib(start, text_size, 0);
    synctex::SynctexCache::shared().clear();
}
BENCHMARK(BM_SynctexViewManyInputsThroughALink)->Unit(benchmark::kMillisecond)->Iterations(2);

// Several different large files clicked in a row, each within the text limit: seven refused for
// the cost of their indexes (boxes), or five accepted ones (points), which the cache keeps within
// one file's budget. The resident size after the last stays near one file's bound, however many
// came before. Argument: 0 refused, 1 accepted.
void BM_SynctexLargeFilesInARow(benchmark::State& state) {
    bool accepted = state.range(0) == 1;
    int files = accepted ? 5 : 7;
    std::vector<fs::path> bombs;
    for (int i = 0; i < files; ++i)
        bombs.push_back(record_bomb(synctex::k_max_synctex_text - (std::size_t(i + 1) << 20),
                                    accepted ? BombShape::Points : BombShape::Boxes));
    synctex::SynctexCache::shared().clear();
    MemoryCounters memory;
    double start = status_mib("VmRSS:");
    for (auto _ : state) {
        for (const fs::path& bomb : bombs) {
            // Each click on a worker of the pool, as the driver runs it.
            auto joined =
                spawn([&] {
                    return lookup_synctex_task(bomb, document().root / "none.synctex", 1, 10, 10);
                }).join();
            if (!joined || bool(*joined) != accepted)
                state.SkipWithError("a file was answered other than expected");
        }
    }
    memory.report(state);
    state.counters["files"] = files;
    state.counters["resident_after_MiB"] = status_mib("VmRSS:");
    state.counters["cache_held_MiB"] =
        static_cast<double>(synctex::SynctexCache::shared().held_bytes()) / k_mib;
    state.counters["bound_MiB"] = bound_mib(start, synctex::k_max_synctex_text, 1 << 20);
    synctex::SynctexCache::shared().clear();
}
BENCHMARK(BM_SynctexLargeFilesInARow)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

// Four different large files, as the build folders of four projects give them, clicked at the same
// moment from four workers: each load reserves its cost against the cache's one budget before it
// reads, so the loads take their turns instead of holding four budgets at once. The peak stays
// near one file's bound (bound_MiB); budget_peak_MiB is the most the budget counted at once.
void BM_SynctexLargeFilesAtOnce(benchmark::State& state) {
    constexpr int k_files = 4;
    std::vector<fs::path> files;
    for (int i = 0; i < k_files; ++i)
        files.push_back(record_bomb(synctex::k_max_synctex_text - (std::size_t(i + 1) << 20),
                                    BombShape::Points));
    synctex::SynctexCache::shared().clear();
    MemoryCounters memory;
    double start = status_mib("VmRSS:");
    for (auto _ : state) {
        std::vector<Task<Result<SynctexResult>>> clicks;
        for (const fs::path& file : files)
            clicks.push_back(spawn([file] {
                return lookup_synctex_task(file, document().root / "none.synctex", 1, 10, 10);
            }));
        for (auto& click : clicks) {
            auto joined = click.join();
            if (!joined || !*joined)
                state.SkipWithError("a file was not answered");
        }
    }
    memory.report(state);
    state.counters["files"] = k_files;
    state.counters["resident_after_MiB"] = status_mib("VmRSS:");
    state.counters["budget_peak_MiB"] =
        static_cast<double>(synctex::SynctexCache::shared().budget().peak()) / k_mib;
    state.counters["bound_MiB"] = bound_mib(start, synctex::k_max_synctex_text, 1 << 20);
    synctex::SynctexCache::shared().clear();
}
BENCHMARK(BM_SynctexLargeFilesAtOnce)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
