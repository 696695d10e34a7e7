/*
 * Compiles small LaTeX projects in temporary folders and checks the returned PDF bytes or error
 * text together with what is left on disk. Most tests write their sources, call Compile::run and
 * then look in the project's .orvel/build folder, where outputs are named after the main file's
 * stem. What outlives a single compile sits in LatexService: the build records, the project locks
 * and the compile permits. Tests that depend on this state therefore make all their calls on one
 * Compile object.
 */
#include "core/latex/compile_pipeline.hpp"
#include "core/latex/existing_pdf.hpp"
#include "core/projects/project_handle.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <thread>

namespace quillora {
namespace {

using namespace std::chrono_literals;
using testing::read_text;
using testing::TempDir;
using testing::write_text;
namespace fs = std::filesystem;

const char* k_article =
    "\\documentclass{article}\n\\begin{document}\nHello, world.\n\\end{document}\n";

// Compiles with real TeX; each test compiles each document once and checks all it needs.
struct Compile {
    // Shared by all runs of one Compile, so a test can ask for build records, hold a project lock
    // or count permits around a run.
    LatexService latex;
    // Starts as false; each run subscribes to it, and sending true ends a compile in progress.
    Watch<bool> shutdown{false};
    Result<Bytes> run(const fs::path& root, const std::string& main_file,
                      CompileOptions options = {}) {
        // A project that can't be opened comes back as an ordinary failed result, so callers have
        // one error path to check.
        auto project = ProjectHandle::open(root);
        if (!project)
            return failure(project.error());
        // The root string passed here is also what the tests give to find_build and project_lock
        // to reach the same project.
        return build_latex_project(latex, *project, root.string(), main_file, shutdown.subscribe(),
                                   options);
    }
};

// The size test comes first so that begin() + 5 stays within the buffer. It asks for more than the
// five signature bytes: a file holding just "%PDF-" gives false.
bool is_pdf(const Bytes& bytes) {
    return bytes.size() > 5 && std::string(bytes.begin(), bytes.begin() + 5) == "%PDF-";
}

// Reads the status change time, not the modification time: a copy that sets the modification time
// back to the source's would still move this one, so a rewrite can't go unnoticed. If stat fails,
// the test is marked failed and the zeroed time is returned.
struct timespec changed(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_ctim;
}

TEST(CompilePipeline, PlainArticleThenAnUnchangedRebuildCopiesNothing) {
    TempDir project;
    write_text(project / "main.tex", k_article);
    Compile compile;
    auto first = compile.run(project.path(), "main.tex");
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(is_pdf(*first));
    auto build = project.path() / ".orvel" / "build";
    for (auto output : {"main.pdf", "main.log", "main.aux", "main.synctex.gz"})
        EXPECT_TRUE(fs::exists(build / output)) << output;
    // The record is looked up by project root and gives the folder and stem needed to find the
    // outputs.
    auto record = compile.latex.find_build(project.path().string());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->build_dir, build);
    EXPECT_EQ(record->stem, "main");

    // Taken after the first compile, which made this copy, so any later change can come only from
    // the second one.
    auto mirrored_before = changed(build / "main.tex");
    auto second = compile.run(project.path(), "main.tex");
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(is_pdf(*second));
    auto mirrored_after = changed(build / "main.tex");
    EXPECT_EQ(mirrored_before.tv_sec, mirrored_after.tv_sec);
    // Nanoseconds count too, since both compiles may fall within the same second.
    EXPECT_EQ(mirrored_before.tv_nsec, mirrored_after.tv_nsec);

    // The build folder's PDF is now the last built PDF of the document.
    LatexService fresh;
    // The new service has compiled nothing, so the PDF has to be found on disk and not through a
    // record in memory.
    auto folder = Folder::open(project.path(), Links::NoFollow);
    ASSERT_TRUE(folder) << folder.error();
    auto loaded = read_existing_pdf(fresh, *folder, project.path().string(), "main.tex");
    ASSERT_TRUE(loaded) << loaded.error();
    // Two layers are checked: the outer result tells whether reading failed, the inner value
    // whether there was a PDF at all. The bytes are then behind the double dereference.
    ASSERT_TRUE(*loaded);
    EXPECT_EQ(**loaded, *second);
    // No compile ran on this service, so the record must have been made by read_existing_pdf.
    ASSERT_TRUE(fresh.find_build(project.path().string()));
    EXPECT_EQ(fresh.find_build(project.path().string())->build_dir, build);
}

TEST(CompilePipeline, MagicCommentSelectsXelatex) {
    TempDir project;
    write_text(project / "main.tex", std::string("% !TEX program = xelatex\n") + k_article);
    Compile compile;
    auto pdf = compile.run(project.path(), "main.tex");
    ASSERT_TRUE(pdf) << pdf.error();
    auto log = read_text(project.path() / ".orvel" / "build" / "main.log");
    // An engine names itself at the very start of its log, which shows which one really ran.
    EXPECT_TRUE(log.starts_with("This is XeTeX")) << log.substr(0, 80);
}

// \include makes TeX write chapters/one.aux, and TeX doesn't create folders, so the build folder
// must already have chapters. BibTeX then finds the citation by following main .aux file to the
// chapter's.
TEST(CompilePipeline, BibtexThroughAnIncludedChapterInASubfolder) {
    TempDir project;
    write_text(project / "thesis.tex", "\\documentclass{article}\n\\begin{document}\n"
                                       "\\include{chapters/one}\n\\end{document}\n");
    write_text(project / "chapters" / "one.tex",
               "Knuth wrote \\cite{knuth}.\n\\bibliographystyle{plain}\n\\bibliography{refs}\n");
    write_text(project / "refs.bib", "@book{knuth, author={Donald Knuth}, title={The TeXbook}, "
                                     "year={1984}, publisher={Addison-Wesley}}\n");
    Compile compile;
    auto pdf = compile.run(project.path(), "thesis.tex");
    ASSERT_TRUE(pdf) << pdf.error();
    auto build = project.path() / ".orvel" / "build";
    EXPECT_NE(read_text(build / "thesis.bbl").find("\\bibitem{knuth}"), std::string::npos);
    // Each pass overwrites the log, so this looks at the last one. The warning is gone only if a
    // further pass ran after BibTeX had written the .bbl file.
    EXPECT_EQ(read_text(build / "thesis.log").find("Citation `knuth' on page 1 undefined"),
              std::string::npos);
}

// The resource is given as paper/refs.bib, relative to the project root, because TeX runs at the
// top of the build folder and not beside the main file.
TEST(CompilePipeline, BiblatexWithBiberInASubfolderMainFile) {
    TempDir project;
    write_text(project / "paper" / "paper.tex",
               "\\documentclass{article}\n\\usepackage[backend=biber]{biblatex}\n"
               "\\addbibresource{paper/refs.bib}\n\\begin{document}\n\\cite{lamport}\n"
               "\\printbibliography\n\\end{document}\n");
    write_text(project / "paper" / "refs.bib",
               "@book{lamport, author={Leslie Lamport}, title={LaTeX}, year={1994}}\n");
    // A control file left by an earlier run is removed before the first pass.
    write_text(project / ".orvel" / "build" / "paper.bcf", "stale");
    Compile compile;
    auto pdf = compile.run(project.path(), "paper/paper.tex");
    ASSERT_TRUE(pdf) << pdf.error();
    auto build = project.path() / ".orvel" / "build";
    EXPECT_TRUE(fs::exists(build / "paper.pdf")); // outputs land at the top of the build folder
    EXPECT_NE(read_text(build / "paper.bbl").find("lamport"), std::string::npos);
    // The planted text "stale" lacks this element name, so finding it proves that biblatex wrote a
    // new control file.
    EXPECT_NE(read_text(build / "paper.bcf").find("bcf:controlfile"), std::string::npos);
}

TEST(CompilePipeline, AMainDocumentNamedLikeAnOptionIsCompiledAsAFile) {
    // Passed bare, "-draft.tex" would reach the engine (and "-draft" BibTeX) as an option.
    TempDir project;
    write_text(project / "-draft.tex",
               "\\documentclass{article}\n\\begin{document}\nKnuth \\cite{knuth}.\n"
               "\\bibliographystyle{plain}\n\\bibliography{refs}\n\\end{document}\n");
    write_text(project / "refs.bib", "@book{knuth, author={Donald Knuth}, title={The TeXbook}, "
                                     "year={1984}, publisher={Addison-Wesley}}\n");
    Compile compile;
    auto pdf = compile.run(project.path(), "-draft.tex");
    ASSERT_TRUE(pdf) << pdf.error();
    EXPECT_TRUE(is_pdf(*pdf));
    auto build = project.path() / ".orvel" / "build";
    EXPECT_NE(read_text(build / "-draft.bbl").find("\\bibitem{knuth}"), std::string::npos);
    // The stem loses its extension but keeps the leading dash, so it still matches the output
    // names.
    EXPECT_EQ(compile.latex.find_build(project.path().string())->stem, "-draft");
}

TEST(CompilePipeline, TeXNeverWritesThroughALinkLeftInTheBuildFolder) {
    // A cloned project can carry links inside its build folder; TeX opens its outputs by name.
    TempDir outside;
    write_text(outside / "precious.txt", "keep me");
    TempDir project;
    write_text(project / "main.tex", k_article);
    auto build = project.path() / ".orvel" / "build";
    // The folder has to exist before the first compile so that the links are already waiting under
    // the names TeX will write.
    fs::create_directories(build);
    fs::create_symlink(outside / "precious.txt", build / "main.log");
    fs::create_symlink(outside / "precious.txt", build / "main.aux");
    Compile compile;
    auto pdf = compile.run(project.path(), "main.tex");
    ASSERT_TRUE(pdf) << pdf.error();
    EXPECT_EQ(read_text(outside / "precious.txt"), "keep me");
    // A regular file in place of the link shows that the link itself was removed, not just left
    // unused.
    EXPECT_FALSE(fs::is_symlink(build / "main.log"));
    EXPECT_TRUE(read_text(build / "main.log").starts_with("This is pdfTeX"));
}

// The build folder swapped for a link to an outside folder once the mirror is done, just before
// TeX starts: TeX runs in the folder the mirror wrote, held open, and writes nothing through the
// link; the next compile refuses the link by name.
TEST(CompilePipeline, ABuildFolderSwappedForALinkBeforeTeXRunsSendsNothingOutside) {
    TempDir outside;
    write_text(outside / "main.log", "outside log");
    // With a main.tex of its own, the outside folder could be compiled if TeX entered it by path;
    // the snapshot would then show changed or added files.
    write_text(outside / "main.tex",
               "\\documentclass{article}\\begin{document}OUT\\end{document}\n");
    auto before = testing::tree_snapshot(outside.path());
    TempDir project;
    write_text(project / "main.tex", k_article);
    auto build = project.path() / ".orvel" / "build";
    auto aside = project.path() / ".orvel" / "aside";
    // Renaming moves the folder without replacing it, so a handle already open on it still leads
    // to the same folder, now named aside.
    set_compile_mirrored_hook([&] {
        fs::rename(build, aside);
        fs::create_directory_symlink(outside.path(), build);
    });
    Compile compile;
    auto pdf = compile.run(project.path(), "main.tex");
    // Cleared before the first assertion that can leave the test, because the hook refers to local
    // variables.
    set_compile_mirrored_hook(nullptr);
    ASSERT_TRUE(pdf) << pdf.error();
    EXPECT_TRUE(is_pdf(*pdf));
    EXPECT_TRUE(fs::is_regular_file(aside / "main.pdf"));
    EXPECT_TRUE(read_text(aside / "main.log").starts_with("This is pdfTeX"));
    EXPECT_EQ(testing::tree_snapshot(outside.path()), before);

    // The hook is off now, but the link it made is still in place, so this run meets it from the
    // start.
    auto again = compile.run(project.path(), "main.tex");
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().starts_with("Unsafe build folder: ")) << again.error();
    EXPECT_EQ(testing::tree_snapshot(outside.path()), before);
}

TEST(CompilePipeline, UndefinedControlSequenceFailsWithTheLogContextAndNoPdf) {
    TempDir project;
    write_text(project / "main.tex", "\\documentclass{article}\n\\begin{document}\nBefore "
                                     "\\undefinedmacro after.\n\\end{document}\n");
    Compile compile;
    auto pdf = compile.run(project.path(), "main.tex");
    ASSERT_FALSE(pdf);
    const auto& text = pdf.error();
    EXPECT_TRUE(text.starts_with("Compilation failed (TeX Live/pdflatex)\n\nCompiler subprocess "
                                 "failed (exit code: 1)\n---- stdout ----\nThis is pdfTeX"))
        << text;
    auto context = text.find("\n\n---- LaTeX log context ----\n! Undefined control sequence.\n");
    ASSERT_NE(context, std::string::npos) << text;
    // Searching from the context heading onwards keeps an earlier match in the stdout part from
    // satisfying the check.
    EXPECT_NE(text.find("\\undefinedmacro", context), std::string::npos);
    EXPECT_NE(text.find("\n\n---- Engine output ----\n", context), std::string::npos);
    auto build = project.path() / ".orvel" / "build";
    EXPECT_FALSE(fs::exists(build / "main.pdf")); // pdflatex wrote one; a failed build keeps none
    EXPECT_TRUE(fs::exists(build / "main.log"));
    EXPECT_TRUE(compile.latex.find_build(project.path().string())); // the passes ran
}

// The engine itself ends without an error here, so the message reports a missing PDF and no exit
// code.
TEST(CompilePipeline, ADocumentWithoutPagesHasNoPdf) {
    TempDir project;
    write_text(project / "main.tex",
               "\\documentclass{article}\n\\begin{document}\n\\end{document}\n");
    Compile compile;
    auto pdf = compile.run(project.path(), "main.tex");
    ASSERT_FALSE(pdf);
    EXPECT_EQ(pdf.error(), "Compilation failed (TeX Live/pdflatex)\n\nNo PDF generated\n\n---- "
                           "LaTeX log context ----\nNo pages of output. Add visible content to "
                           "the document body.");
}

TEST(CompilePipeline, AMissingMainDocumentIsNamedAsPassed) {
    TempDir project;
    // A different .tex file is present, which shows that it isn't compiled in place of the one
    // asked for.
    write_text(project / "other.tex", k_article);
    Compile compile;
    auto pdf = compile.run(project.path(), "chapters//main.tex");
    ASSERT_FALSE(pdf);
    EXPECT_EQ(pdf.error(), "Compilation failed\n\nNo .tex file found: \"chapters//main.tex\". "
                           "Create a document.tex or main.tex file to compile.");
    // No pass ran, so no build is recorded, unlike after a TeX error.
    EXPECT_FALSE(compile.latex.find_build(project.path().string()));
}

TEST(CompilePipeline, NoFreePermitRefusesAtOnce) {
    TempDir project;
    Compile compile;
    std::vector<Semaphore::Permit> held;
    // Takes all three permits and keeps them in the vector until the test ends. The project has no
    // main file either, so the busy message also shows that permits are checked before the
    // document is looked for.
    for (int i = 0; i < 3; ++i)
        held.push_back(*compile.latex.compile_permits().try_acquire());
    auto pdf = compile.run(project.path(), "main.tex");
    ASSERT_FALSE(pdf);
    EXPECT_EQ(pdf.error(), "Server busy, too many concurrent compilations");
    EXPECT_FALSE(fs::exists(project.path() / ".orvel"));
}

TEST(CompilePipeline, ASecondBuildOfOneProjectWaitsHoldingItsPermit) {
    TempDir project;
    Compile compile;
    // Held by the test itself, standing in for a first build in progress.
    auto lock = compile.latex.project_lock(project.path().string())->lock();
    // Written by the thread and read only after join, so it needs no lock of its own.
    std::optional<Result<Bytes>> result;
    std::thread waiting([&] { result = compile.run(project.path(), "main.tex"); });
    // Three permits less the waiting build's one leaves two, which tells that the thread has got
    // as far as taking its permit.
    while (compile.latex.compile_permits().available() != 2)
        std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(fs::exists(project.path() / ".orvel")); // still waiting for the lock
    { auto released = std::move(lock); }
    waiting.join();
    ASSERT_TRUE(result && !*result);
    EXPECT_TRUE(result->error().starts_with("Compilation failed\n\nNo .tex file found"));
    // The permit is given back after a failed compile as well.
    EXPECT_EQ(compile.latex.compile_permits().available(), 3u);
}

// The macro expands to itself and nothing piles up, so TeX neither runs out of memory nor stops by
// itself.
const char* k_endless = "\\documentclass{article}\n\\begin{document}\n\\def\\loop{\\loop}\\loop\n"
                        "\\end{document}\n";

TEST(CompilePipeline, AnEndlessRunEndsAtTheTimeLimit) {
    TempDir project;
    write_text(project / "main.tex", k_endless);
    // Planted so that a run cut short can't leave an older PDF to be taken for its result.
    write_text(project / ".orvel" / "build" / "main.pdf", "%PDF-stale");
    Compile compile;
    CompileOptions options;
    options.time_limit = 3s;
    auto pdf = compile.run(project.path(), "main.tex", options);
    ASSERT_FALSE(pdf);
    EXPECT_EQ(pdf.error(), "Compilation timed out (10 minutes)");
    EXPECT_FALSE(fs::exists(project.path() / ".orvel" / "build" / "main.pdf"));
    EXPECT_EQ(compile.latex.compile_permits().available(), 3u);
}

TEST(CompilePipeline, ShutdownEndsARunningCompile) {
    TempDir project;
    write_text(project / "main.tex", k_endless);
    Compile compile;
    std::thread stopper([&] {
        // Leaves the compile time to get going before the signal is sent.
        std::this_thread::sleep_for(1500ms);
        compile.shutdown.send(true);
    });
    auto pdf = compile.run(project.path(), "main.tex");
    // Joined before any assertion that can return, since destroying a thread that is still
    // joinable ends the whole program.
    stopper.join();
    ASSERT_FALSE(pdf);
    EXPECT_EQ(pdf.error(), "Backend is shutting down");
}

} // namespace
} // namespace quillora
