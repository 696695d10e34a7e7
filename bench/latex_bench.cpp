// The LaTeX build's hot paths:
// - "compile_latex" of a generated 50-page document with a bibtex bibliography (three engine runs
//   and bibtex), beside the same passes run directly by a shell script on the same sources: the
//   difference is the pipeline's own cost (mirror, scans, process handling, reading the PDF).
//   The counter `copied_files` counts mirrored files written again by an unchanged rebuild (0).
// - the PDF reply as a JSON array of numbers, serialised straight to text (bytes_per_second).
#include "core/latex/build_mirror.hpp"
#include "core/latex/compile_pipeline.hpp"
#include "core/projects/project_handle.hpp"
#include "platform/json/byte_array.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using namespace quillora;

// Sets the pages, the citations, the entries of refs.bib and the files under chapters alike, so a
// change here scales all four.
constexpr int k_pages = 50;

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A project folder with main.tex (50 pages, one citation per page) and refs.bib.
fs::path make_project(const std::string& name) {
    // The name keeps the two benchmarks of one process apart, the process id two runs at the same
    // time.
    auto root =
        fs::temp_directory_path() / fmt::format("quillora-latex-bench-{}-{}", name, ::getpid());
    fs::remove_all(root);
    std::string document = "\\documentclass{article}\n\\begin{document}\n";
    std::string bibliography;
    // The fixed seed gives every call the same text, so the pipeline and the bare passes typeset
    // identical sources.
    std::mt19937 random(7);
    const char* words[] = {"lorem",       "ipsum",      "dolor",      "sit",   "amet",
                           "consectetur", "adipiscing", "elit",       "sed",   "do",
                           "eiusmod",     "tempor",     "incididunt", "labore"};
    for (int page = 0; page < k_pages; ++page) {
        document += fmt::format("\\section{{Part {}}}\n", page + 1);
        // Four paragraphs of 90 words make 360 words a page, 18,000 in the document. The modulus
        // below must stay the length of `words`.
        for (int paragraph = 0; paragraph < 4; ++paragraph) {
            for (int word = 0; word < 90; ++word)
                document += std::string(words[random() % 14]) + " ";
            document += "\n\n";
        }
        // Doubled braces are fmt's escape for one: page 0 gives \cite{ref0}, which the entry with
        // key ref0 and year 1950 below answers.
        document += fmt::format("See \\cite{{ref{}}}.\n\\newpage\n", page);
        bibliography += fmt::format("@article{{ref{0}, author={{Author {0}}}, title={{Title {0}}}, "
                                    "journal={{Journal}}, year={{{1}}}}}\n",
                                    page, 1950 + page);
        // main.tex never names these files: they add to the project's file count without changing
        // what is typeset.
        write(root / "chapters" / fmt::format("figure{}.tex", page), "% an input file\n");
    }
    document += "\\bibliographystyle{plain}\n\\bibliography{refs}\n\\end{document}\n";
    write(root / "main.tex", document);
    write(root / "refs.bib", bibliography);
    return root;
}

// The change time moves on every write and, unlike the modification time, cannot be set back by a
// copy that preserves times. A path that does not exist gives the zeroed time.
struct timespec changed(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_ctim;
}

void BM_CompileLatex(benchmark::State& state) {
    auto root = make_project("pipeline");
    LatexService latex;
    Watch<bool> shutdown(false);
    auto project = ProjectHandle::open(root);
    if (!project) {
        state.SkipWithError(project.error().c_str());
        return;
    }
    // This build runs outside the timed loop, so the loop measures only rebuilds of unchanged
    // sources.
    auto first =
        build_latex_project(latex, *project, root.string(), "main.tex", shutdown.subscribe());
    if (!first) {
        state.SkipWithError(first.error().c_str());
        return;
    }
    auto build = build_dir_path(root);
    std::vector<std::pair<fs::path, struct timespec>> mirrored;
    // Lists where each source lies in the mirror: chapters/figure0.tex under the root becomes
    // chapters/figure0.tex under `build`. The prefix test keeps the build folder's own files out,
    // should it lie inside the project.
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file() && !entry.path().string().starts_with(build.string()))
            mirrored.emplace_back(build / fs::relative(entry.path(), root), timespec{});
    // Taken after the first build and before the loop, so that build's own writes are not counted.
    for (auto& [path, time] : mirrored)
        time = changed(path);
    for (auto _ : state) {
        auto pdf =
            build_latex_project(latex, *project, root.string(), "main.tex", shutdown.subscribe());
        if (!pdf) {
            state.SkipWithError(pdf.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(pdf->data());
    }
    int copied = 0;
    for (const auto& [path, time] : mirrored) {
        auto now = changed(path);
        // A file adds one however many of the rebuilds wrote it. Nanoseconds are compared too,
        // since a rebuild may fall in the same second.
        copied += now.tv_sec != time.tv_sec || now.tv_nsec != time.tv_nsec;
    }
    state.counters["copied_files"] = copied;
    fs::remove_all(root);
}
BENCHMARK(BM_CompileLatex)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BarePassesByShellScript(benchmark::State& state) {
    auto root = make_project("bare");
    // The first run writes the citations to main.aux, bibtex turns them into main.bbl, and the
    // last two runs take in the list and settle the references. The semicolons drop the earlier
    // exit codes: the script's status is the last pdflatex's.
    std::string script = fmt::format(
        "cd '{}' && pdflatex -synctex=1 -interaction=nonstopmode -output-directory=. main.tex "
        ">/dev/null 2>&1; bibtex main >/dev/null 2>&1; "
        "pdflatex -synctex=1 -interaction=nonstopmode -output-directory=. main.tex >/dev/null "
        "2>&1; "
        "pdflatex -synctex=1 -interaction=nonstopmode -output-directory=. main.tex >/dev/null 2>&1",
        root.string());
    if (std::system(script.c_str()) != 0) { // the first build, as the pipeline's
        state.SkipWithError("the bare passes failed");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(std::system(script.c_str()));
    fs::remove_all(root);
}
// Real time is needed because the engines run in child processes, whose CPU time is not the
// benchmark's own.
BENCHMARK(BM_BarePassesByShellScript)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PdfReplyAsJsonArray(benchmark::State& state) {
    Bytes pdf(static_cast<std::size_t>(state.range(0)));
    // Random bytes mix numbers of one, two and three digits, about 2.6 on average plus a comma; a
    // buffer of zeros would give one digit each.
    std::mt19937 random(1);
    for (auto& byte : pdf)
        byte = static_cast<std::uint8_t>(random());
    for (auto _ : state) {
        // A new string each time, because the call appends; its growth from empty is part of the
        // measured cost.
        std::string reply;
        append_json_byte_array(reply, pdf);
        benchmark::DoNotOptimize(reply.data());
    }
    // The rate counts PDF bytes, 52,428,800 a round, not the longer JSON text.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_PdfReplyAsJsonArray)->Arg(50 << 20)->Unit(benchmark::kMillisecond);

} // namespace
