// The SyncTeX lookups on a generated document of about 500 pages (pdflatex, gzip SyncTeX), each
// beside the `synctex` command-line program answering the same query as a whole process:
// - "synctex_edit" (a click on page 250) from the parsed file kept in memory, and the same
//   lookup when the file must be read and parsed first (the first click after a build);
// - "synctex_view" (the box of a source line): finding the PDF, its revision, the source line
//   check and the box, with the parsed file kept in memory.
#include "core/latex/synctex_cache.hpp"
#include "core/latex/synctex_edit.hpp"
#include "core/latex/synctex_view.hpp"
#include "platform/hash.hpp"
#include "tests/support/generated_documents.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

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

void run_cli(const std::string& arguments) {
    std::string command =
        fmt::format("cd '{}' && synctex {} > /dev/null 2>&1", document().root.string(), arguments);
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "synctex %s failed\n", arguments.c_str());
}

void BM_SynctexEdit(benchmark::State& state) {
    const Document& doc = document();
    synctex::SynctexCache::shared().clear();
    for (auto _ : state) {
        auto result = lookup_synctex_task(doc.root / "main.synctex.gz", doc.root / "main.synctex",
                                          k_click_page, k_click_x, k_click_y);
        if (!result)
            state.SkipWithError(result.error().c_str());
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_SynctexEdit)->Unit(benchmark::kMillisecond);

void BM_SynctexEditFirstClickAfterBuild(benchmark::State& state) {
    const Document& doc = document();
    for (auto _ : state) {
        synctex::SynctexCache::shared().clear();
        auto result = lookup_synctex_task(doc.root / "main.synctex.gz", doc.root / "main.synctex",
                                          k_click_page, k_click_x, k_click_y);
        if (!result)
            state.SkipWithError(result.error().c_str());
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_SynctexEditFirstClickAfterBuild)->Unit(benchmark::kMillisecond);

// The first click after a build: the build started the parse of its SyncTeX file on a worker,
// which has ended by the time the user clicks (a build's own end is not timed).
void BM_SynctexEditFirstClickAfterPreload(benchmark::State& state) {
    const Document& doc = document();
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
    for (auto _ : state) {
        auto result = locate_synctex(doc.root.string(), "main.tex", "main.tex", k_view_line,
                                     doc.source_line, doc.revision);
        if (!result || !*result)
            state.SkipWithError("no box");
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_SynctexView)->Unit(benchmark::kMillisecond);

void BM_SynctexViewCli(benchmark::State& state) {
    document();
    for (auto _ : state)
        run_cli(fmt::format("view -i {}:0:main.tex -o main.pdf", k_view_line));
}
BENCHMARK(BM_SynctexViewCli)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
