/*
 * Tests four parts of the LaTeX core: finding TeX engines, answering a PDF that was built earlier,
 * building previews, and shrinking a PDF for export. Most cases put a small script in the place of
 * pdflatex or Ghostscript inside a temporary folder and point the code at it, so exit codes,
 * output files and hangs can be chosen freely. A few cases run the real programs and need TeX Live
 * and Ghostscript installed. File times are set by hand where the newest candidate decides. Errors
 * are compared as whole texts, so changing the wording of a message breaks tests here.
 */
#include "core/latex/existing_pdf.hpp"
#include "core/latex/pdf_export.hpp"
#include "core/latex/preview_build.hpp"
#include "core/latex/tex_detection.hpp"
#include "platform/hash.hpp"
#include "platform/text/base64.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/unprivileged_thread.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <thread>

namespace quillora {
namespace {

using namespace std::chrono_literals;
using testing::read_text;
using testing::TempDir;
using testing::write_program;
using testing::write_text;
namespace fs = std::filesystem;

// The project folder opened, as a command's entry opens it.
Folder opened(const fs::path& root) {
    auto folder = Folder::open(root, Links::NoFollow);
    EXPECT_TRUE(folder) << folder.error();
    return std::move(*folder);
}

// Sets access and modification time to whole seconds since the epoch, so a test can order two
// candidates, or make them tie, without sleeping. The ASSERT needs a void function, and its
// failure leaves only this helper, not the calling test.
void set_modified(const fs::path& path, long seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

TEST(TexDetection, ReportsEnginesInProbeOrderAndPdflatexsFirstLine) {
    TempDir dir;
    auto only_xelatex = dir / "only-xelatex";
    write_program(only_xelatex / "xelatex", "exit 0");
    // One engine is enough to be available, but the version comes from pdflatex alone, so it stays
    // null here.
    auto status = detect_tex_engines(TexSearch{only_xelatex.string(), {}});
    EXPECT_EQ(status.to_json().dump(),
              R"({"available":true,"engines":["xelatex"],"version":null})");
    EXPECT_EQ(detect_tex_engines(TexSearch{"", {}}).to_json().dump(),
              R"({"available":false,"engines":[],"version":null})");

    auto windows_lines = dir / "crlf";
    // The shell's printf turns the escapes into real CR LF endings. The expected version below has
    // no trailing CR, so cutting at the newline alone would not be enough.
    write_program(windows_lines / "pdflatex", "printf 'pdfTeX 3.14\\r\\nkpathsea\\r\\n'");
    write_program(windows_lines / "lualatex", "exit 0");
    status = detect_tex_engines(TexSearch{windows_lines.string(), {}});
    // The missing xelatex is left out without disturbing the order of the other two.
    EXPECT_EQ(status.engines, (std::vector<std::string>{"pdflatex", "lualatex"}));
    EXPECT_EQ(status.version, "pdfTeX 3.14");

    auto stuck = dir / "stuck";
    // A pdflatex that hangs costs only the version: detection still returns, with nothing in that
    // field.
    write_program(stuck / "pdflatex", "sleep 60");
    status = detect_tex_engines(TexSearch{stuck.string(), {}}); // bounded at 5 seconds
    EXPECT_EQ(status.version, std::nullopt);

    // Output that is empty has no first line, while output that starts with a newline has an empty
    // one; text without a newline counts as a whole line.
    EXPECT_EQ(first_output_line(""), std::nullopt);
    EXPECT_EQ(first_output_line("whole"), "whole");
    EXPECT_EQ(first_output_line("\nsecond"), "");
}

TEST(TexDetection, FindsTheInstalledTexLive) {
    // Searches with the defaults, so this test needs all three engines installed where it runs.
    auto status = detect_tex_engines();
    EXPECT_EQ(status.engines, (std::vector<std::string>{"pdflatex", "xelatex", "lualatex"}));
    ASSERT_TRUE(status.version);
    EXPECT_TRUE(status.version->starts_with("pdfTeX")) << *status.version;
}

TEST(TexDetection, AnswersThroughTheDriver) {
    TempDir dir;
    // Sends one request line to the driver process and expects exactly one reply line, with the
    // answer under "ok".
    auto run =
        testing::run_driver(dir.path(), "{\"id\":1,\"command\":\"detect_texlive\",\"args\":{}}\n");
    ASSERT_EQ(run.lines.size(), 1u) << run.stderr_text;
    const auto& result = run.lines[0]["ok"];
    EXPECT_EQ(result["available"], true) << run.lines[0].dump();
    EXPECT_EQ(result["engines"].size(), 3u);
    EXPECT_TRUE(result["version"].get<std::string>().starts_with("pdfTeX"));
}

TEST(ExistingPdf, NewestUsableCandidateWins) {
    TempDir project;
    // The build folder is flat: for "chapters/thesis.tex" its candidate is named by the stem
    // alone, while the other candidate stands in the source's own folder.
    auto build_pdf = project / ".orvel" / "build" / "thesis.pdf";
    auto beside_pdf = project / "chapters" / "thesis.pdf";
    write_text(project / "chapters" / "thesis.tex", "x");
    write_text(build_pdf, "%PDF-build");
    write_text(beside_pdf, "%PDF-beside");
    set_modified(build_pdf, 1'000);
    set_modified(beside_pdf, 1'000);
    auto root = project.path().string();

    auto found = built_pdf_path(opened(project.path()), project.path(), "chapters/thesis.tex");
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->path, build_pdf); // equal times: the build folder's

    // Now the PDF beside the source is newer by 1,000 seconds, so it wins over the build folder's.
    set_modified(beside_pdf, 2'000);
    LatexService latex;
    auto loaded = read_existing_pdf(latex, opened(root), root, "chapters/thesis.tex");
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(**loaded, bytes_of("%PDF-beside"));
    // Answering a PDF also records where it was found, so that a later lookup by project root
    // knows its folder and stem. The folder is kept in canonical form, which matters when the
    // temporary path itself contains links.
    ASSERT_TRUE(latex.find_build(root));
    EXPECT_EQ(latex.find_build(root)->build_dir, fs::canonical(project.path()) / "chapters");
    EXPECT_EQ(latex.find_build(root)->stem, "thesis");

    // Writing the file also moves its time to now, far past the 1'000 of the build folder's PDF.
    // It is thus the first choice by time and is dropped only for its content, which lacks the PDF
    // header.
    write_text(beside_pdf, "not a PDF"); // newer, but passed over
    loaded = read_existing_pdf(latex, opened(root), root, "chapters/thesis.tex");
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(**loaded, bytes_of("%PDF-build"));
}

TEST(ExistingPdf, NothingFoundAndRefusedPaths) {
    TempDir project;
    LatexService latex;
    auto root = project.path().string();
    auto nothing = read_existing_pdf(latex, opened(root), root, "main.tex");
    // Finding no PDF is a success with an empty answer, not an error, and it leaves no build
    // recorded.
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(*nothing);
    EXPECT_FALSE(latex.find_build(root));

    // A name that is only a dot and letters has no extension for std::filesystem, so the stem of
    // ".tex" is ".tex" and the PDF is ".tex.pdf".
    write_text(project / ".orvel" / "build" / ".tex.pdf", "%PDF-dot");
    auto dot = built_pdf_path(opened(project.path()), project.path(), ".tex");
    ASSERT_TRUE(dot && *dot);
    EXPECT_EQ((*dot)->path.filename(), ".tex.pdf");

    // A path that leaves the project is an error, unlike a PDF that is merely absent.
    auto escape = built_pdf_path(opened(project.path()), project.path(), "../main.tex");
    ASSERT_FALSE(escape);
    EXPECT_EQ(escape.error(), "Expected a project-relative path");
    EXPECT_EQ(built_pdf_path(opened(project.path()), project.path(), "").error(),
              "Invalid TeX filename");
}

// A candidate that cannot be read fails the answer only when it is the one reached: a newer PDF
// of the other candidate is answered as before.
TEST(ExistingPdf, AnUnreadableOlderCandidateIsNotReached) {
    TempDir project;
    write_text(project / "main.tex", "x");
    write_text(project / ".orvel/build/main.pdf", "%PDF-build");
    write_text(project / "main.pdf", "%PDF-beside");
    // The build folder's PDF keeps its fresh time, so it is tried first and the unreadable one is
    // second.
    set_modified(project / "main.pdf", 1'000);
    fs::permissions(project / "main.pdf", fs::perms::none);
    // Root may read a file whatever its mode, so the checks run without capabilities; otherwise
    // the missing permissions would have no effect when the tests run as root.
    ASSERT_TRUE(testing::run_without_capabilities([&] {
        auto found = built_pdf_path(opened(project.path()), project.path(), "main.tex");
        ASSERT_TRUE(found && *found) << (found ? "nothing" : found.error());
        EXPECT_EQ((*found)->bytes, bytes_of("%PDF-build"));
        auto revision = built_pdf_revision(opened(project.path()), project.path(), "main.tex");
        ASSERT_TRUE(revision && *revision) << (revision ? "nothing" : revision.error());
        // The revision is the SHA-1 of the PDF's bytes in hex, which ties it to the content and
        // not to the file's time.
        EXPECT_EQ((*revision)->revision, sha1_hex(std::string_view("%PDF-build")));
        // Reached, it fails with the system's text as before.
        set_modified(project / ".orvel/build/main.pdf", 500);
        // With 500 against 1'000 the unreadable PDF is now the newest. Its error is returned; the
        // search does not fall back to the older, readable one.
        auto refused = built_pdf_path(opened(project.path()), project.path(), "main.tex");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "Permission denied (os error 13)");
    }));
}

// A link already standing on the way to a candidate, or at the candidate itself, is refused as
// the path rules refuse it, before any candidate is read: no outside PDF is answered.
TEST(ExistingPdf, ALinkStandingOnTheWayIsRefusedByThePathRules) {
    // The cases cover both folders above the build candidate and both candidates themselves. In
    // each, the outside tree has an entry at the same relative path, so the link leads to
    // something that exists and could be answered if it were followed.
    for (const char* linked : {".orvel", ".orvel/build", ".orvel/build/main.pdf", "main.pdf"}) {
        SCOPED_TRACE(linked);
        TempDir dir;
        auto project = dir / "project";
        write_text(project / "main.tex", "x");
        write_text(project / ".orvel/build/main.pdf", "%PDF-build");
        write_text(project / "main.pdf", "%PDF-beside");
        auto outside = dir / "outside";
        write_text(outside / ".orvel/build/main.pdf", "%PDF-outside");
        write_text(outside / "main.pdf", "%PDF-outside");
        testing::swap_for_link(project / linked, dir / "aside", outside / linked);
        auto found = built_pdf_path(opened(project), project, "main.tex");
        ASSERT_FALSE(found) << "answered";
        EXPECT_EQ(found.error(), "Symlink operations are not supported");
        // The revision lookup is a separate entry point and has to refuse the same links.
        auto revision = built_pdf_revision(opened(project), project, "main.tex");
        ASSERT_FALSE(revision) << "answered";
        EXPECT_EQ(revision.error(), "Symlink operations are not supported");
    }
}

// The project folder, or its build folder, swapped for a link to an outside tree once the
// project is opened: the candidates are read through that opening, so the outside PDFs are never
// answered (a link in the build folder's place is passed over).
TEST(ExistingPdf, ALinkSwappedInIsNotFollowed) {
    struct Case {
        // The answer tells which candidate must win. With the whole project folder swapped, the
        // opening still refers to the original folder, so its newer build PDF is found. With
        // ".orvel" swapped, that candidate is skipped and the PDF beside the source is left.
        const char* name;
        const char* swapped; // below the fixture's folder
        const char* answer;
    };
    for (const Case& c : {Case{"project folder", "project", "%PDF-build"},
                          Case{"build folder", "project/.orvel", "%PDF-beside"}}) {
        for (bool revision : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (revision ? ", revision" : ", bytes"));
            TempDir dir;
            auto project = dir / "project";
            write_text(project / "main.tex", "x");
            write_text(project / ".orvel/build/main.pdf", "%PDF-build");
            write_text(project / "main.pdf", "%PDF-beside");
            // Makes the build PDF the newer one, so an answer of "%PDF-beside" can only mean that
            // the build candidate was passed over.
            set_modified(project / "main.pdf", 1'000);
            auto outside = dir / "outside";
            write_text(outside / ".orvel/build/main.pdf", "%PDF-outside");
            write_text(outside / "main.pdf", "%PDF-outside");
            // Finds the matching place in the outside tree: "project" becomes "." and so the
            // outside folder itself, while "project/.orvel" becomes ".orvel" below it.
            auto twin = outside / fs::path(c.swapped).lexically_relative("project");
            // The hook runs inside the lookup, after the argument opened(project) has been
            // evaluated. Swapping before the call would test the refusal of a standing link
            // instead.
            set_pdf_candidates_hook(
                [&] { testing::swap_for_link(dir / c.swapped, dir / "aside", twin); });
            if (revision) {
                auto found = built_pdf_revision(opened(project), project, "main.tex");
                ASSERT_TRUE(found && *found) << (found ? "nothing" : found.error());
                EXPECT_EQ((*found)->revision, sha1_hex(std::string_view(c.answer)));
            } else {
                auto found = built_pdf_path(opened(project), project, "main.tex");
                ASSERT_TRUE(found && *found) << (found ? "nothing" : found.error());
                EXPECT_EQ((*found)->bytes, bytes_of(c.answer));
            }
            // The hook captures this round's local variables by reference, so it must be cleared
            // before they go out of scope.
            set_pdf_candidates_hook(nullptr);
            // Shows that the swap took place; if the hook never ran, the answers above could be
            // right without proving anything.
            EXPECT_TRUE(fs::is_symlink(dir / c.swapped));
        }
    }
}

// Holds a script posing as pdflatex and a search that leads to it. The folder belongs to this
// object, so the object must outlive each build that uses the search.
struct FakeEngine {
    TempDir dir;
    TexSearch search() const { return TexSearch{(dir / "bin").string(), {}}; }
    explicit FakeEngine(const std::string& script) {
        write_program(dir / "bin" / "pdflatex", script);
    }
};

ToolRunLimits preview_limits(std::chrono::milliseconds time_limit,
                             const WatchReceiver<bool>& shutdown) {
    // The deadline is fixed when this is called, not when the engine starts, so the limits should
    // be made right at the call that uses them.
    return ToolRunLimits{std::chrono::steady_clock::now() + time_limit, shutdown,
                         k_preview_timeout_message, ToolRunLimits::StartWording::CannotStart};
}

TEST(PreviewBuild, ChecksTheProducedPdf) {
    Watch<bool> shutdown(false);
    LatexService latex;
    struct Case {
        std::string engine_script;
        std::string main_file;
        std::string expected;
        // An empty expected text stands for success; this field overrides it only for the second
        // half of the loop.
        std::optional<std::string> expected_as_file = {}; // when taking the PDF as a file differs
    };
    // Reading the PDF's bytes accepts a link to another file of the work folder, but handing out
    // the file itself does not, so the last case succeeds one way and fails the other.
    const std::string link_refused =
        "No preview PDF generated: Too many levels of symbolic links (os error 40)";
    // In the scripts "%%" is printf's escape for one percent sign. "%PDF" without the hyphen is
    // too short a header to pass. The scripts write to bare names, so they rely on being run in
    // the work folder, and "chapters/intro.tex" yields "intro.pdf" directly there. The timeout
    // text always says 60 seconds, though the limit used here is 1.5.
    for (const auto& [script, main_file, expected, expected_as_file] : std::vector<Case>{
             {"printf '%%PDF' > main.pdf", "main.tex", "Compiler generated an invalid preview PDF"},
             {"printf 'PDF-1.5' > main.pdf", "main.tex",
              "Compiler generated an invalid preview PDF"},
             {"exit 0", "main.tex",
              "No preview PDF generated: No such file or directory (os error 2)"},
             {"exit 0", "", "Invalid main document"},
             {"sleep 30", "main.tex", "Preview compilation timed out (60 seconds)"},
             {"printf '%%PDF-1.5 ok' > intro.pdf", "chapters/intro.tex", ""},
             {"printf '%%PDF-1.5 ok' > other.pdf; ln -sf other.pdf intro.pdf", "intro.tex", "",
              link_refused},
         }) {
        FakeEngine engine(script);
        auto work = engine.dir / "work";
        write_text(work / "main.pdf", "%PDF-stale"); // an earlier build's PDF never comes back
        auto pdf = check_preview_pdf(work, main_file, "",
                                     preview_limits(1500ms, shutdown.subscribe()), engine.search());
        if (expected.empty()) {
            ASSERT_TRUE(pdf) << pdf.error();
            EXPECT_EQ(*pdf, bytes_of("%PDF-1.5 ok"));
        } else {
            ASSERT_FALSE(pdf) << script;
            EXPECT_EQ(pdf.error(), expected) << script;
        }

        // The same build for a caller that takes the PDF as a file of the work folder.
        fs::remove(work / "intro.pdf");
        write_text(work / "main.pdf", "%PDF-stale");
        auto file = run_preview_build_file(work, main_file, "", shutdown.subscribe(), latex,
                                           PreviewOptions{1500ms, engine.search()});
        auto wanted = expected_as_file.value_or(expected);
        if (wanted.empty()) {
            ASSERT_TRUE(file) << file.error();
            EXPECT_EQ(*file, work / "intro.pdf");
            EXPECT_EQ(read_text(*file), "%PDF-1.5 ok");
        } else {
            ASSERT_FALSE(file) << script;
            EXPECT_EQ(file.error(), wanted) << script;
        }
    }
}

TEST(PreviewBuild, WaitsForAPermitUntilShutdown) {
    TempDir work;
    LatexService latex;
    Watch<bool> shutdown(false);
    // Takes all three compile permits, so the build below cannot start and has to wait.
    std::vector<Semaphore::Permit> held;
    for (int i = 0; i < 3; ++i)
        held.push_back(*latex.compile_permits().try_acquire());
    // The permits are held until the test ends, so only this signal can end the wait.
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        shutdown.send(true);
    });
    auto pdf = run_preview_build(work.path(), "main.tex", "", shutdown.subscribe(), latex);
    // Joined before the first ASSERT, since returning from the test with a joinable thread would
    // end the whole program.
    stopper.join();
    ASSERT_FALSE(pdf);
    EXPECT_EQ(pdf.error(), "Backend is shutting down");
}

TEST(PreviewBuild, CompilesARealDocumentInItsWorkFolder) {
    TempDir work;
    write_text(work / "doc.tex",
               "\\documentclass{article}\\begin{document}Preview\\end{document}\n");
    LatexService latex;
    Watch<bool> shutdown(false);
    auto pdf = run_preview_build(work.path(), "doc.tex", "", shutdown.subscribe(), latex);
    ASSERT_TRUE(pdf) << pdf.error();
    // The SyncTeX file stays in the work folder beside the PDF, and the permit is back once the
    // build returns.
    EXPECT_TRUE(fs::exists(work / "doc.synctex.gz"));
    EXPECT_EQ(latex.compile_permits().available(), 3u);
}

// A small valid PDF whose page content is long and uncompressed, so Ghostscript shrinks it.
std::string bloated_pdf(std::size_t repeats) {
    std::string content;
    for (std::size_t i = 0; i < repeats; ++i)
        content += "0 0 m 100 100 l S\n";
    // Object numbers are positions in this list plus one, and references such as "4 0 R" depend on
    // that order. The stream length counts the content with its last newline: 18 bytes for each
    // repeat, so 360,000 for 20,000 repeats.
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream"};
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // Taken before the object is appended, so it points at its "N 0 obj" line. The first is 9,
        // the length of the header line.
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    auto xref = pdf.size();
    // Five entries: the free object 0 and the four above. Adding an object means changing this
    // count and the trailer's /Size.
    pdf += "xref\n0 5\n0000000000 65535 f \n";
    for (auto offset : offsets) {
        char line[32];
        // A PDF cross-reference entry must be exactly 20 bytes, newline included, which is why
        // there is a space before it. Offset 9 gives "0000000009 00000 n ".
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        pdf += line;
    }
    pdf += "trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

std::string base64_of(std::string_view text) {
    return encode_base64(bytes_of(text));
}

// Export work folders are recognized by their name prefix; anything else in the folder is ignored.
bool no_export_folder_left(const fs::path& temp) {
    for (const auto& entry : fs::directory_iterator(temp))
        if (entry.path().filename().string().starts_with("pdf-export-"))
            return false;
    return true;
}

TEST(PdfExport, GhostscriptShrinksABloatedPdfAndKeepsASmallOne) {
    TempDir temp;
    Watch<bool> shutdown(false);
    auto big = bloated_pdf(20000);
    auto reduced = optimize_pdf(temp.path(), shutdown.subscribe(), base64_of(big));
    ASSERT_TRUE(reduced) << reduced.error();
    EXPECT_TRUE(reduced->reduced);
    EXPECT_EQ(reduced->original_bytes, big.size());
    EXPECT_LT(reduced->export_bytes, big.size());
    auto output = decode_base64(reduced->pdf_base64);
    ASSERT_TRUE(output);
    // The reported size is that of the decoded PDF, not of its Base64 text.
    EXPECT_EQ(output->size(), reduced->export_bytes);
    EXPECT_EQ(std::string(output->begin(), output->begin() + 5), "%PDF-");

    // With a single line of content Ghostscript's result is no gain, so the caller gets its own
    // Base64 back unchanged, with both sizes equal.
    auto small = bloated_pdf(1);
    auto kept = optimize_pdf(temp.path(), shutdown.subscribe(), base64_of(small));
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_FALSE(kept->reduced);
    EXPECT_EQ(kept->export_bytes, small.size());
    EXPECT_EQ(kept->pdf_base64, base64_of(small));
    auto json = parse_json(kept->to_json_text());
    ASSERT_TRUE(json);
    EXPECT_EQ((*json)["originalBytes"], small.size());
    EXPECT_EQ((*json)["reduced"], false);
    EXPECT_TRUE(no_export_folder_left(temp.path()));
}

TEST(PdfExport, RefusesBadInputBeforeLookingForGhostscript) {
    TempDir temp;
    Watch<bool> shutdown(false);
    PdfExportOptions no_ghostscript;
    // With no Ghostscript to be found, an input that passes the checks ends in the "not installed"
    // message. Any other message therefore comes from a check made earlier.
    no_ghostscript.ghostscript_candidates = {"/nonexistent/gs"};
    struct Case {
        std::string input;
        std::string expected;
    };
    // The rows cover strict Base64 (no trailing newline, padding required) and the "%PDF-" header.
    // The last text has a length that is not a multiple of four and so is not valid Base64, yet it
    // is answered as too large: the length is judged before decoding.
    for (const auto& [input, expected] : std::vector<Case>{
             {base64_of("%PDF-1.4\n") + "\n", "Invalid PDF data"},
             {"JVBERi0", "Invalid PDF data"}, // padding missing
             {base64_of("%PDF1.4 no hyphen"), "Invalid PDF data"},
             {base64_of("%PDF"), "Invalid PDF data"},
             {base64_of("%PDF-1.4"),
              "Ghostscript is not installed. Install Ghostscript (gs) or choose Original PDF."},
             {std::string(140'000'001, 'A'),
              "PDF is too large for optimized export (100 MB limit). Choose Original PDF."},
         }) {
        auto result = optimize_pdf(temp.path(), shutdown.subscribe(), input, no_ghostscript);
        ASSERT_FALSE(result);
        // Only the start of the input is printed, as one of them is 140 MB long.
        EXPECT_EQ(result.error(), expected) << input.substr(0, 40);
    }
    // The Base64 of "%PDF-" and 99,999,996 "x", one byte past the limit: put together from the
    // Base64 of its pieces, as encoding 100 MB here took longer than the refusal itself.
    std::string too_big = base64_of("%PDF-x");
    const std::string three_x = base64_of("xxx");
    // 99,999,995 / 3 gives 33,333,331 blocks with two bytes over: 6 + 99,999,993 + 2 =
    // 100,000,001. The text has 133,333,336 characters, just as many as for 100,000,000 bytes, so
    // its length alone cannot tell that the limit is passed.
    const std::size_t blocks = (100'000'001 - 6) / 3; // and two "x" after them
    too_big.reserve(too_big.size() + (blocks + 1) * three_x.size());
    const std::size_t first = too_big.size();
    too_big += three_x;
    // Doubles the repeated part by appending it to itself: 1, 2, 4 blocks and so on. After 24
    // rounds there are 16,777,216, and the 25th is cut by std::min to the 16,556,115 still needed.
    while (too_big.size() - first < blocks * three_x.size())
        too_big.append(
            too_big, first,
            std::min(too_big.size() - first, blocks * three_x.size() - (too_big.size() - first)));
    // This group ends in padding, so it can only come last.
    too_big += base64_of("xx");
    auto result = optimize_pdf(temp.path(), shutdown.subscribe(), too_big, no_ghostscript);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "PDF is too large for optimized export (100 MB limit). Choose Original PDF.");
    EXPECT_TRUE(no_export_folder_left(temp.path()));
}

TEST(PdfExport, GhostscriptFailuresAreExplainedAndCleanedUp) {
    TempDir temp;
    TempDir tools;
    Watch<bool> shutdown(false);
    struct Case {
        std::string script;
        std::string expected;
    };
    // In order: a failing exit code, success without an output file, output that is no PDF, and a
    // run past the limit. The script writes to a bare "output.pdf", so the tool has to run inside
    // the export folder. The timeout text names 60 seconds whatever limit is set.
    for (const auto& [script, expected] : std::vector<Case>{
             {"exit 1",
              "Ghostscript could not optimize this PDF. Choose Original PDF or check that "
              "the PDF opens correctly."},
             {"exit 0", "Cannot read optimized PDF: No such file or directory (os error 2)"},
             {"printf junk > output.pdf",
              "Ghostscript did not produce a valid PDF. Choose Original "
              "PDF or retry."},
             {"sleep 30", "PDF optimization timed out (60 seconds)"},
         }) {
        write_program(tools / "gs", script);
        PdfExportOptions options;
        options.ghostscript_candidates = {(tools / "gs").string()};
        options.time_limit = 1s;
        auto result =
            optimize_pdf(temp.path(), shutdown.subscribe(), base64_of("%PDF-1.4 x"), options);
        ASSERT_FALSE(result) << script;
        EXPECT_EQ(result.error(), expected);
        // The work folder must be gone after each kind of failure, including a tool stopped by the
        // time limit.
        EXPECT_TRUE(no_export_folder_left(temp.path())) << script;
    }
}

} // namespace
} // namespace quillora
