// The visual review's hot paths, each beside the outside programs doing the comparable work in the
// same run:
// - the first "proposal_compile" of a generated 50-page document with a bibtex bibliography and
//   20 one-megabyte figures, beside the same engine and bibliography passes run by a shell
//   script on a copy of the files (the difference is capture, copies, SyncTeX mapping,
//   locations.json and the reply);
// - a repeat with unchanged files (reuse, no compile), beside `sha1sum` of the inputs and `cat`
//   of the PDF;
// - "visual_report" on a ready review of a 1,000-file, 100 MB project (the stale test hashes the
//   project twice), beside `find -type f -print0 | xargs -0 sha1sum` over the same files;
// - "visual_locations" for one line of a 500-page artifact, beside `synctex view` for that line;
// - the memory of a first "proposal_compile": its peak, and what stays resident after it.
#include "bench/process_memory.hpp"
#include "core/backend/backend.hpp"
#include "core/projects/registry.hpp"
#include "core/projects/tree_scan.hpp"
#include "core/proposals/proposal_store.hpp"
#include "core/proposals/proposal_workspace.hpp"
#include "core/review/review_file.hpp"
#include "core/review/review_store.hpp"
#include "core/services/project_service.hpp"
#include "core/visual/artifact_build.hpp"
#include "core/visual/artifact_store.hpp"
#include "core/visual/visual_operations.hpp"
#include "platform/runtime/thread_pool.hpp"
#include "shell/host_messages.hpp"
#include "tests/support/generated_documents.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace quillora;

// Drops every event: the benchmarks read the replies of the calls, so nothing has to be collected
// or printed while they run.
class NullSink final : public EventSink {
  public:
    void emit(BackendEvent) override {}
};

// Copies the characters one for one with no terminator, so a FileMap entry holds exactly the bytes
// the file will have.
Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Binary mode keeps the bytes of PNG files as they are. A file that cannot be opened gives an
// empty string, not an error.
std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Makes the missing parent folders first, so callers can pass nested paths such as
// part3/file300.txt. An existing file is replaced.
void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(text.data(), std::streamsize(text.size()));
}

// The process id keeps two runs apart, but within one run the same name gives the same folder and
// wipes what it held. A caller that reuses a name must have finished with the earlier folder; the
// fixtures each use a name of their own.
fs::path fresh_folder(const std::string& name) {
    auto root =
        fs::temp_directory_path() / fmt::format("quillora-visual-bench-{}-{}", name, ::getpid());
    fs::remove_all(root);
    fs::create_directories(root);
    return root;
}

// Keeps data, home and temp under one base folder. The benchmarks that run outside programs on an
// artifact rely on this layout, since they look for it under base/data/visual-reviews.
Backend make_backend(const fs::path& base) {
    auto backend =
        create_backend({base / "data", base / "home", base / "temp"}, std::make_shared<NullSink>(),
                       std::make_shared<ShellHostMessages>());
    if (!backend)
        throw std::runtime_error(backend.error());
    return *backend;
}

// 50 pages citing one reference each, with 20 one-megabyte noise PNG figures.
FileMap thesis_files(int variant) {
    // Built once per process, because running convert and filling 20 figures is slow. Variants
    // share these files and differ in main.tex alone.
    static const FileMap fixed = [] {
        FileMap files;
        auto folder = fresh_folder("figure");
        // 590 x 590 pixels of 3 bytes are 1,044,300 bytes, and random noise hardly compresses, so
        // the PNG stays near one megabyte.
        std::string command = fmt::format("convert -size 590x590 xc: +noise Random png24:'{}'",
                                          (folder / "fig.png").string());
        if (std::system(command.c_str()) != 0)
            throw std::runtime_error("convert failed");
        auto figure = read_file(folder / "fig.png");
        fs::remove_all(folder);
        // A fixed seed gives the same figure tails in every run.
        std::mt19937 random(5);
        for (int i = 0; i < 20; ++i) {
            // Every figure its own bytes: a tail after the image's end, which readers ignore.
            auto copy = figure + fmt::format("figure {} {}", i, random());
            files[fmt::format("figures/fig{}.png", i)] = bytes_of(copy);
        }
        std::string bibliography;
        // Keys run from ref0 to ref49, one for each page that cites them, with years 1950 to 1999.
        // Doubled braces are fmt's escape for the single braces BibTeX needs.
        for (int page = 0; page < 50; ++page)
            bibliography += fmt::format("@article{{ref{0}, author={{Author {0}}}, title={{Title "
                                        "{0}}}, journal={{Journal}}, year={{{1}}}}}\n",
                                        page, 1950 + page);
        files["refs.bib"] = bytes_of(bibliography);
        return files;
    }();
    // Each call works on its own copy, so adding main.tex leaves the shared map unchanged.
    FileMap files = fixed;
    // The variant number stands in a TeX comment: it changes the bytes of main.tex, so a new
    // variant is not an unchanged repeat, yet the typeset pages stay the same and the variants
    // cost the same to compile.
    std::string document = fmt::format(
        "% variant {}\n\\documentclass{{article}}\n\\usepackage{{graphicx}}\n\\begin{{document}}\n",
        variant);
    // Seeded afresh on each call, so every variant has the same words. The modulus 14 below must
    // match the length of the word list.
    std::mt19937 random(7);
    const char* words[] = {"lorem",       "ipsum",      "dolor",      "sit",   "amet",
                           "consectetur", "adipiscing", "elit",       "sed",   "do",
                           "eiusmod",     "tempor",     "incididunt", "labore"};
    for (int page = 0; page < 50; ++page) {
        document += fmt::format("\\section{{Part {}}}\n", page + 1);
        // Three paragraphs of 90 words make 270 words a section, and the \newpage after the
        // citation starts the next section on a page of its own.
        for (int paragraph = 0; paragraph < 3; ++paragraph) {
            for (int word = 0; word < 90; ++word)
                document += std::string(words[random() % 14]) + " ";
            document += "\n\n";
        }
        // Pages 0 to 19 take one figure each, matching fig0.png to fig19.png; a higher limit would
        // name figures that are not in the map.
        if (page < 20)
            document += fmt::format("\\includegraphics[width=3cm]{{figures/fig{}.png}}\n", page);
        document += fmt::format("See \\cite{{ref{}}}.\n\\newpage\n", page);
    }
    document += "\\bibliographystyle{plain}\n\\bibliography{refs}\n\\end{document}\n";
    files["main.tex"] = bytes_of(document);
    return files;
}

// Shared by the proposal benchmarks, so that proposals of all of them land in one project and one
// data folder.
struct ProposalFixture {
    fs::path base;
    Backend backend;
    std::string project_id;
};

ProposalFixture& proposal_fixture() {
    // Built on first use, inside whichever benchmark asks first; callers fetch it before their
    // timed loop so that the setup is not measured. If the setup throws, the next call tries
    // again.
    static ProposalFixture fixture = [] {
        auto base = fresh_folder("proposal");
        auto backend = make_backend(base);
        // One letter is enough for the project itself, because each proposal brings its whole set
        // of files from thesis_files.
        write(base / "project/main.tex", "x");
        auto project = register_project(backend, base / "project");
        if (!project)
            throw std::runtime_error(project.error());
        return ProposalFixture{base, backend, project->id};
    }();
    return fixture;
}

Json compile_args(const std::string& proposal_id) {
    return Json{{"proposalId", proposal_id}, {"generation", 0}, {"mainFile", "main.tex"}};
}

// Stores a new proposal on every call, with about 20 MB of figures, so its cost is large enough to
// matter when it falls inside a timed region.
std::string new_proposal(int variant) {
    auto& fixture = proposal_fixture();
    auto files = thesis_files(variant);
    auto proposal = copy_proposal_workspace(fixture.backend, fixture.project_id, std::nullopt,
                                            files, files, std::nullopt);
    if (!proposal)
        throw std::runtime_error(proposal.error());
    return proposal->id;
}

// Creates and compiles in one step, which suits the untimed warm-up; the timed loops call the two
// steps separately.
Result<ServiceReply> compile_new_proposal(int variant) {
    auto& fixture = proposal_fixture();
    return run_project_service(fixture.backend, fixture.project_id, "proposal_compile",
                               compile_args(new_proposal(variant)));
}

// The first pdflatex pass writes the citation keys to main.aux, bibtex turns them into main.bbl,
// the second pass reads that bibliography and the third settles the citation labels. Semicolons
// let the later steps run whatever an earlier one returned, so the exit status is that of the last
// pass.
std::string same_passes_script(const fs::path& folder) {
    return fmt::format(
        "cd '{}' && pdflatex -synctex=1 -interaction=nonstopmode -output-directory=. main.tex "
        ">/dev/null 2>&1; bibtex main >/dev/null 2>&1; "
        "pdflatex -synctex=1 -interaction=nonstopmode -output-directory=. main.tex "
        ">/dev/null 2>&1; pdflatex -synctex=1 -interaction=nonstopmode -output-directory=. "
        "main.tex >/dev/null 2>&1",
        folder.string());
}

// A fresh copy of a variant's files for the shell script.
fs::path bare_copy(int variant) {
    // Reusing the name "bare" removes the copy of an earlier call, so only one copy exists at a
    // time.
    auto folder = fresh_folder("bare");
    for (const auto& [path, bytes] : thesis_files(variant))
        write(folder / path,
              std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return folder;
}

// Both sides first run once untimed, so that each finds the TeX tree, the fonts and its own code
// paths as warm as the other does.
void BM_ProposalCompileFirst(benchmark::State& state) {
    auto& fixture = proposal_fixture();
    int variant = 0;
    // The warm-up takes variant -1 and the loop then counts up from 0 to 4. The other benchmarks
    // start at 100, 1000 and 1999, so no two of them compile the same text and a first compile is
    // really a first one.
    if (auto warm = compile_new_proposal(--variant); !warm) {
        state.SkipWithError(warm.error().c_str());
        return;
    }
    for (auto _ : state) {
        // Storing the proposal is kept out of the time, so that only the compile request is
        // measured.
        state.PauseTiming();
        auto proposal = new_proposal(++variant);
        state.ResumeTiming();
        auto reply = run_project_service(fixture.backend, fixture.project_id, "proposal_compile",
                                         compile_args(proposal));
        if (!reply) {
            state.SkipWithError(reply.error().c_str());
            // The failed reply holds no value, so the loop must end before json_text is read.
            break;
        }
        benchmark::DoNotOptimize(reply->json_text.data());
    }
}
BENCHMARK(BM_ProposalCompileFirst)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// The memory of a first "proposal_compile" run on a worker of the pool, as the driver runs it:
// the peak resident size while it builds (peak_rss_MiB), and the resident size once it has ended
// (resident_after_MiB) beside its bound (bound_after_MiB: what the process held before, and a
// fixed 64 MiB), since the build gives back what its worker's arena kept.
void BM_ProposalCompileMemory(benchmark::State& state) {
    auto& fixture = proposal_fixture();
    int variant = 2000;
    if (auto warm = compile_new_proposal(--variant); !warm) {
        state.SkipWithError(warm.error().c_str());
        return;
    }
    // Read after the warm-up, so the fixture and the memory the first compile left behind count as
    // held before. The peak is restarted next, or the warm-up's own peak would be reported.
    double start = status_mib("VmRSS:");
    restart_resident_peak();
    for (auto _ : state) {
        // Not paused here: the memory counters are the result, and both the time and the peak
        // include storing the proposal.
        auto proposal = new_proposal(++variant);
        // The task captures by reference, which holds because join() waits for it before proposal
        // goes out of scope.
        auto reply = spawn([&] {
                         return run_project_service(fixture.backend, fixture.project_id,
                                                    "proposal_compile", compile_args(proposal));
                     }).join();
        // Two failures are possible: the task itself did not finish, or it finished and the
        // service returned an error.
        if (!reply || !*reply) {
            state.SkipWithError("the build failed");
            break;
        }
    }
    state.counters["peak_rss_MiB"] = status_mib("VmHWM:");
    state.counters["resident_before_MiB"] = start;
    state.counters["resident_after_MiB"] = status_mib("VmRSS:");
    // Reported for comparison, not enforced: a start of 200 MiB gives a bound of 264.
    state.counters["bound_after_MiB"] = start + 64;
}
BENCHMARK(BM_ProposalCompileMemory)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SamePassesByShellScript(benchmark::State& state) {
    // Variant 100 is the untimed warm-up and the timed copies are 101 to 105, each in a fresh
    // folder without .aux or .bbl files from a former run.
    int variant = 100;
    {
        auto warm = bare_copy(variant);
        benchmark::DoNotOptimize(std::system(same_passes_script(warm).c_str()));
        fs::remove_all(warm);
    }
    for (auto _ : state) {
        state.PauseTiming();
        auto folder = bare_copy(++variant);
        std::string script = same_passes_script(folder);
        state.ResumeTiming();
        benchmark::DoNotOptimize(std::system(script.c_str()));
        state.PauseTiming();
        fs::remove_all(folder);
        // The timer must run again before the iteration ends, since the next one begins by pausing
        // it.
        state.ResumeTiming();
    }
}
// Wall time is needed because the work happens in child processes, which this thread's CPU time
// does not include.
BENCHMARK(BM_SamePassesByShellScript)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProposalCompileRepeat(benchmark::State& state) {
    auto& fixture = proposal_fixture();
    // The first compile below is untimed and builds the artifact. The loop repeats the same
    // arguments on the same proposal, so each timed call meets unchanged files.
    auto proposal = new_proposal(1000);
    auto args = compile_args(proposal);
    auto first = run_project_service(fixture.backend, fixture.project_id, "proposal_compile", args);
    if (!first) {
        state.SkipWithError(first.error().c_str());
        return;
    }
    for (auto _ : state) {
        auto reply =
            run_project_service(fixture.backend, fixture.project_id, "proposal_compile", args);
        benchmark::DoNotOptimize(reply->json_text.data());
    }
}
BENCHMARK(BM_ProposalCompileRepeat)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha1sumInputsAndCatPdf(benchmark::State& state) {
    auto& fixture = proposal_fixture();
    // Needs a proposal compile earlier in the same run, because that creates this folder and the
    // artifacts in it.
    auto store = fixture.base / "data/visual-reviews";
    // The artifact built by the repeat benchmark: its inputs and its PDF.
    fs::path artifact;
    // Looks two folder levels down and takes a folder holding output.pdf as an artifact. Of
    // several, the last one visited is used; their inputs differ only by the variant number, so
    // the amount to read is practically the same.
    for (const auto& proposal : fs::directory_iterator(store))
        for (const auto& entry : fs::directory_iterator(proposal.path()))
            if (fs::exists(entry.path() / "output.pdf"))
                artifact = entry.path();
    std::string command = fmt::format(
        "cd '{}' && find inputs -type f -print0 | xargs -0 sha1sum > /dev/null && cat output.pdf "
        "> /dev/null",
        artifact.string());
    for (auto _ : state)
        benchmark::DoNotOptimize(std::system(command.c_str()));
}
BENCHMARK(BM_Sha1sumInputsAndCatPdf)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 1,000-file, 100 MB project with a ready review whose after artifact is built.
struct ReviewFixture {
    fs::path base;
    fs::path root;
    Backend backend;
    std::string project_id;
    // The id returned by capture_build_manifest, which is also the name of the artifact's folder
    // below visual-reviews and the project id.
    std::string after;
};

ReviewFixture& review_fixture() {
    static ReviewFixture fixture = [] {
        auto base = fresh_folder("review");
        auto root = base / "project";
        std::mt19937 random(3);
        std::string block(100 * 1024, '\0');
        // Starts at 1, so these are 999 files and main.tex makes the thousandth. At 102,400 bytes
        // each they come to about 102 MB.
        for (int file = 1; file < 1000; ++file) {
            for (auto& c : block)
                c = char('a' + random() % 26);
            // Integer division puts files 1 to 99 in part0, 100 to 199 in part1 and so on up to
            // part9.
            write(root / fmt::format("part{}/file{}.txt", file / 100, file), block);
        }
        write(root / "main.tex", testing::long_article(300));
        auto backend = make_backend(base);
        auto project = register_project(backend, root);
        if (!project)
            throw std::runtime_error(project.error());
        // The scan must come after every file is written: the manifest is captured from it, and a
        // project file changed later would make the review stale and fail BM_VisualReportReady.
        auto files = scan_workspace_files(root);
        auto after = capture_build_manifest(backend, project->id, "main.tex", *files);
        if (!after || !build_visual_review(backend, project->id, *after))
            throw std::runtime_error("the after build failed");
        Review review;
        review.project_id = project->id;
        // The same artifact id fills both places, so one build is enough for a ready review.
        review.visual = VisualReview{"g", "main.tex", "ready", *after, *after, {}};
        review.before["main.tex"] = bytes_of("old");
        review.after["main.tex"] = (*files)["main.tex"];
        if (!store_review(*review_file_path(backend, project->id), review))
            throw std::runtime_error("the review was not stored");
        return ReviewFixture{base, root, backend, project->id, *after};
    }();
    return fixture;
}

void BM_VisualReportReady(benchmark::State& state) {
    auto& fixture = review_fixture();
    for (auto _ : state) {
        auto answer = run_visual_operation(fixture.backend, fixture.project_id, "visual_report",
                                           Json::object());
        // Looks for the word with its quotes in the JSON. Any other state counts as a failure, so
        // a quick answer for a stale review cannot pass as the time of the full check.
        if (!answer || answer->find("\"ready\"") == std::string::npos) {
            state.SkipWithError(answer ? answer->c_str() : answer.error().c_str());
            break;
        }
    }
}
BENCHMARK(BM_VisualReportReady)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha1sumProject(benchmark::State& state) {
    auto& fixture = review_fixture();
    std::string command = fmt::format(
        "cd '{}' && find . -type f -print0 | xargs -0 sha1sum > /dev/null", fixture.root.string());
    for (auto _ : state)
        benchmark::DoNotOptimize(std::system(command.c_str()));
}
BENCHMARK(BM_Sha1sumProject)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both sides ask for this line, which must produce boxes in the 300-section article; a change to
// that generated text may call for another number.
constexpr int k_line = 6406;

void BM_VisualLocationsOneLine(benchmark::State& state) {
    auto& fixture = review_fixture();
    // Start and end are the same, so the range covers one line.
    Json args{
        {"artifactId", fixture.after}, {"path", "main.tex"}, {"start", k_line}, {"end", k_line}};
    for (auto _ : state) {
        auto answer =
            run_visual_operation(fixture.backend, fixture.project_id, "visual_locations", args);
        // An empty list is a valid reply but would time a lookup that found nothing, so it is
        // treated as an error.
        if (!answer || *answer == "[]") {
            state.SkipWithError(answer ? "no boxes" : answer.error().c_str());
            break;
        }
    }
}
BENCHMARK(BM_VisualLocationsOneLine)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SynctexViewOneLine(benchmark::State& state) {
    auto& fixture = review_fixture();
    // Runs in the artifact's own folder, where synctex finds the SyncTeX data beside output.pdf by
    // the PDF's name. The time includes starting a shell and the program, and reading that data
    // anew each time.
    auto artifact = fixture.base / "data/visual-reviews" / fixture.project_id / fixture.after;
    std::string command =
        fmt::format("cd '{}' && synctex view -i {}:0:main.tex -o output.pdf > /dev/null",
                    artifact.string(), k_line);
    for (auto _ : state)
        benchmark::DoNotOptimize(std::system(command.c_str()));
}
BENCHMARK(BM_SynctexViewOneLine)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
