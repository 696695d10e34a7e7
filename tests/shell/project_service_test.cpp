// The project_service command through the headless driver, on a real project compiled by
// pdflatex, and the dispatcher's locking and routing through the core.

#include "core/backend/lifecycle.hpp"
#include "core/services/project_service.hpp"
#include "core/services/synctex_operations.hpp"
#include "platform/hash.hpp"
#include "platform/text/base64.hpp"
#include "tests/support/driver_session.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <future>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::DriverSession;
using testing::TempDir;
using testing::write_text;

// Turns the number array in which the driver answers a PDF back into bytes, so that it can be
// compared, hashed and encoded. An empty array gives empty bytes.
Bytes bytes_of(const Json& array) {
    Bytes bytes;
    for (const Json& value : array)
        bytes.push_back(value.get<std::uint8_t>());
    return bytes;
}

const char* k_main = R"(\pdfcompresslevel=0
\pdfobjcompresslevel=0
\documentclass{article}
\begin{document}
\section{Start}
The main file has a paragraph of its own.

\include{chapters/intro}
\end{document}
)";

// Line 3 is a paragraph of one source line.
const char* k_intro = R"(\section{Introduction}

A single line paragraph that the round trip clicks on.

More text follows in a second paragraph.
)";

// Gives a test its own temporary folder with an uncompiled two-file project in it. The files are
// written in SetUp, before the test body starts its driver; registering the project is left to the
// test.
class ProjectServiceDriver : public ::testing::Test {
  protected:
    void SetUp() override {
        m_project = m_dir / "thesis";
        write_text(m_project / "main.tex", k_main);
        write_text(m_project / "chapters/intro.tex", k_intro);
        fs::create_directories(m_dir / "home");
    }
    // The driver session is a local of the test body, so it ends before this member is destroyed
    // and the folder stays in place as long as the session lives.
    TempDir m_dir;
    fs::path m_project;
};

// Walks one session through the life of a build: a lookup without a build, the compile, loading
// the result, source to PDF and back, outdated requests, preview and export. The later steps work
// on the PDF that the compile answered, so the order cannot be changed.
TEST_F(ProjectServiceDriver, CompileLoadClickAndExport) {
    DriverSession driver(m_dir.path());
    Json registered = driver.call("project_register", {{"root", m_project.string()}});
    ASSERT_TRUE(registered.contains("ok")) << registered.dump();
    std::string id = registered["ok"]["id"];

    // The project is registered and its sources exist, but nothing has been compiled, which has to
    // be told apart from an unknown project.
    Json early = driver.service(id, "synctex_edit", {{"page", 1}, {"x", 100}, {"y", 100}});
    EXPECT_EQ(early["error"], "No build found for this project");

    // The answer is the PDF itself as a number array, so the failure message is cut to 2000
    // characters to stay readable.
    Json compiled = driver.service(id, "compile_latex", {{"mainFile", "main.tex"}});
    ASSERT_TRUE(compiled.contains("ok")) << compiled.dump().substr(0, 2000);
    Bytes pdf = bytes_of(compiled["ok"]);
    ASSERT_GT(pdf.size(), 5u);
    EXPECT_EQ(std::string(pdf.begin(), pdf.begin() + 5), "%PDF-");

    Json loaded = driver.service(id, "load_existing_pdf", {{"mainFile", "main.tex"}});
    ASSERT_TRUE(loaded.contains("ok")) << loaded.dump().substr(0, 500);
    // Loading must return the very bytes of the compile; otherwise the revision computed from them
    // below would not fit the loaded PDF.
    EXPECT_EQ(bytes_of(loaded["ok"]), pdf);

    // Source to PDF and back: the box of line 3, then a click in its middle.
    Json view_args = {{"mainFile", "main.tex"},
                      {"filePath", "chapters/intro.tex"},
                      {"line", 3},
                      {"sourceLine", "  A single line paragraph that the round trip clicks on. "},
                      {"pdfRevision", sha1_hex(pdf)}};
    // The request names the PDF it means by the SHA-1 of its bytes and the source line by its
    // text. That text has two extra spaces in front and one behind, and must still match the line
    // in the file.
    Json view = driver.service(id, "synctex_view", view_args);
    ASSERT_TRUE(view.contains("ok") && view["ok"].is_object()) << view.dump();
    const Json& box = view["ok"];
    EXPECT_EQ(box["file"], "chapters/intro.tex");
    EXPECT_EQ(box["line"], 3);
    EXPECT_EQ(box["page"], 2); // \include starts a new page
    // The raw answer is searched because the parsed value does not show in which order the keys
    // were written.
    EXPECT_NE(
        driver.last_line().find(R"("ok":{"file":"chapters/intro.tex","line":3,"page":2,"x":)"),
        std::string::npos)
        << driver.last_line();
    // The box is a corner with a width and a height, so its middle is the corner plus half of
    // each: x 100 with w 300 would give 250. The result goes to synctex_edit without conversion,
    // so both operations have to use the same coordinates.
    double x = box["x"].get<double>() + box["w"].get<double>() / 2;
    double y = box["y"].get<double>() + box["h"].get<double>() / 2;
    Json click = driver.service(id, "synctex_edit", {{"page", 2}, {"x", x}, {"y", y}});
    ASSERT_TRUE(click.contains("ok")) << click.dump();
    // The click has to come back to the file and line the view started from, with column 0.
    EXPECT_NE(driver.last_line().find(R"("ok":{"file":"chapters/intro.tex","line":3,"column":0})"),
              std::string::npos)
        << driver.last_line();

    // An integer x works as a number; a page that is not a non-negative integer does not.
    Json integer_x = driver.service(id, "synctex_edit", {{"page", 1}, {"x", 100}, {"y", y}});
    // Only the presence of "ok" is checked, because which source position this point on page 1
    // gives does not matter here.
    EXPECT_TRUE(integer_x.contains("ok")) << integer_x.dump();

    // What no longer matches the built PDF answers null.
    Json stale_args = view_args;
    // Has the length of a SHA-1 in hex but is not the one of this PDF. The three variants each
    // change a single field of a request that has just worked, so the changed field must be the
    // cause of the different answer.
    stale_args["pdfRevision"] = std::string(40, '0');
    EXPECT_EQ(driver.service(id, "synctex_view", stale_args)["ok"], nullptr);
    Json edited_args = view_args;
    edited_args["sourceLine"] = "A line the editor has changed since.";
    EXPECT_EQ(driver.service(id, "synctex_view", edited_args)["ok"], nullptr);
    Json backslash_args = view_args;
    backslash_args["filePath"] = "chapters\\intro.tex";
    // A path with a backslash is an error, unlike the two requests before it, which are well
    // formed and answer null.
    EXPECT_TRUE(driver.service(id, "synctex_view", backslash_args).contains("error"));

    Json preview = driver.service(id, "project_preview", Json::object());
    ASSERT_TRUE(preview.contains("ok")) << preview.dump();
    // The whole answer is searched as text, so the check holds wherever in it the path stands. The
    // build lies in .orvel/build, and the PDF takes its name from the main file.
    EXPECT_NE(preview.dump().find(".orvel/build/main.pdf"), std::string::npos) << preview.dump();

    // The PDF was written without compression: Ghostscript's copy is smaller.
    Json exported = driver.service(id, "optimize_pdf", {{"pdfBase64", encode_base64(pdf)}});
    // Here the PDF travels as base64 in both directions, not as the number array that the compile
    // answers.
    ASSERT_TRUE(exported.contains("ok")) << exported.dump().substr(0, 500);
    EXPECT_EQ(exported["ok"]["reduced"], true);
    EXPECT_EQ(exported["ok"]["originalBytes"], pdf.size());
    EXPECT_LT(exported["ok"]["exportBytes"].get<std::size_t>(), pdf.size());
    auto decoded = decode_base64(exported["ok"]["pdfBase64"].get<std::string>());
    ASSERT_TRUE(decoded);
    // exportBytes counts the decoded bytes, not the characters of the base64 text: 300 bytes would
    // be 400 characters.
    EXPECT_EQ(decoded->size(), exported["ok"]["exportBytes"].get<std::size_t>());
}

// Sends a table of bad requests through one session, so an error must also leave the driver able
// to answer the next one. The rows with an unknown project show the order of the checks: the
// project is looked up before the arguments and before the operation's name.
TEST_F(ProjectServiceDriver, ArgumentErrorsAndLookupOrder) {
    DriverSession driver(m_dir.path());
    std::string id = driver.call("project_register", {{"root", m_project.string()}})["ok"]["id"];
    // Has the form of a project id but was not registered here; the last row of the table covers
    // text without that form, and both get the same error.
    const std::string unknown = "0b6f7a0e-95c9-4c1e-9d43-1d5b4c7b2a10";
    Json view_args = {{"mainFile", "main.tex"},
                      {"filePath", "main.tex"},
                      {"line", 1},
                      {"sourceLine", "x"},
                      {"pdfRevision", "x"}};
    // Works on its own copy of the arguments, so view_args stays complete for the next row. A null
    // value removes the key and is not stored: with(view_args, "line", nullptr) sends no line at
    // all.
    auto with = [](Json args, const std::string& key, const Json& value) {
        if (value.is_null())
            args.erase(key);
        else
            args[key] = value;
        return args;
    };
    struct Case {
        std::string project;
        std::string operation;
        Json args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {id, "compile_latex", Json::object(), "Missing mainFile"},
        {unknown, "compile_latex", Json::object(), "Unknown project"},
        {id, "compile_latex", nullptr, "Missing mainFile"},
        {id, "compile_latex", {{"mainFile", 3}}, "Missing mainFile"},
        {id, "compile_latex", {{"mainFile", "../main.tex"}}, "Expected a project-relative path"},
        {id, "load_existing_pdf", Json::object(), "Missing mainFile"},
        {unknown, "load_existing_pdf", Json::object(), "Unknown project"},
        {id, "optimize_pdf", Json::object(), "Missing PDF data"},
        {unknown, "optimize_pdf", Json::object(), "Unknown project"},
        {id, "synctex_edit", {{"page", 2.0}, {"x", 1}, {"y", 1}}, "Missing page"},
        {id, "synctex_edit", {{"page", -1}, {"x", 1}, {"y", 1}}, "Missing page"},
        {id, "synctex_edit", {{"page", 1}, {"x", "1"}, {"y", 1}}, "Missing x"},
        {id, "synctex_edit", {{"page", 1}, {"x", 1}}, "Missing y"},
        {unknown, "synctex_edit", Json::object(), "Unknown project"},
        {id, "synctex_view", with(view_args, "line", 0), "Invalid source line"},
        {id, "synctex_view", with(view_args, "line", 4294967296ull), "Invalid source line"},
        {id, "synctex_view", with(view_args, "line", "3"), "Invalid source line"},
        {id, "synctex_view", with(view_args, "line", nullptr), "Invalid source line"},
        {id, "synctex_view", with(view_args, "filePath", nullptr), "Missing filePath"},
        {id, "synctex_view", with(view_args, "sourceLine", nullptr), "Missing sourceLine"},
        {id, "synctex_view", with(view_args, "pdfRevision", nullptr), "Missing pdfRevision"},
        {id, "synctex_view", with(view_args, "filePath", "/etc/passwd"),
         "Expected a project-relative path"},
        {id, "compile_latexx", Json::object(), "Unsupported project service"},
        {id, "review_refreshh", Json::object(), "Unsupported project service"},
        {id, "", Json::object(), "Unsupported project service"},
        {unknown, "compile_latexx", Json::object(), "Unknown project"},
        {"not-a-uuid", "", Json::object(), "Unknown project"},
    };
    for (const Case& c : cases) {
        // All rows fail at the same place in the code, so the operation and its arguments are
        // added to the message to tell them apart.
        SCOPED_TRACE(c.operation + " " + c.args.dump());
        Json answer = driver.service(c.project, c.operation, c.args);
        EXPECT_EQ(answer["error"], c.error) << answer.dump();
    }

    // Sent with call() so that `args` can be left out altogether. The error about the missing
    // argument comes before the unsupported operation "x" is noticed.
    Json no_args = driver.call("project_service", {{"projectId", id}, {"operation", "x"}});
    EXPECT_NE(no_args["error"].get<std::string>().find("invalid args `args`"), std::string::npos)
        << no_args.dump();
    // The history operations reach the document history.
    Json history = driver.service(id, "history_init", Json::object());
    // Initialised first, then asked for its status on the same project; what the answers contain
    // is not checked here.
    EXPECT_TRUE(history.contains("ok")) << history.dump();
    history = driver.service(id, "history_status", Json::object());
    EXPECT_TRUE(history.contains("ok")) << history.dump();
}

// A SyncTeX file whose numbers overflow or are not numbers at all: the view answers a box of
// finite numbers or null, never a box with null in it.
TEST_F(ProjectServiceDriver, SynctexViewOfNonFiniteNumbersAnswersNoNull) {
    // The finite row is answered although this is no real PDF, so the lookup needs only its bytes,
    // for the revision. Both the PDF and the SyncTeX file lie beside main.tex and not in a build
    // folder, and are found there.
    const std::string pdf = "%PDF-1.5 a PDF that this test did not build";
    write_text(m_project / "main.pdf", pdf);
    DriverSession driver(m_dir.path());
    std::string id = driver.call("project_register", {{"root", m_project.string()}})["ok"]["id"];
    // The preamble goes in front of the content section and the box becomes its one record;
    // answered tells whether a box or null is expected.
    struct Case {
        const char* name;
        std::string preamble;
        std::string box;
        bool answered;
    };
    // The first row is the working one. 1e308 still fits a double, whose limit is about 1.8e308,
    // but multiplied by a coordinate such as 655360 it does not; 1e999 is too large from the
    // start. So checking the numbers as they are read would not be enough: the computed box has to
    // be checked too.
    const Case cases[] = {
        {"finite", "", "(1,5:655360,6553600:19660800,524288,131072", true},
        {"unit 1e308", "Unit:1e308\n", "(1,5:655360,6553600:19660800,524288,131072", false},
        {"magnification 1e308", "Magnification:1e308\n",
         "(1,5:4736286,6180830:23681433000,404480,118784", false},
        {"width 1e999", "", "(1,5:655360,6553600:1e999,524288,131072", false},
        {"width inf", "", "(1,5:655360,6553600:inf,524288,131072", false},
        {"height nan", "", "(1,5:655360,6553600:19660800,nan,131072", false},
        {"x offset inf", "X Offset:inf\n", "(1,5:655360,6553600:19660800,524288,131072", false},
    };
    // c has to be a reference into the array: its address minus the start of the array is the
    // row's index, which sets how many % signs end the file, from none in the first row to six in
    // the last.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each version a different size, so that the lookups read it again.
        write_text(m_project / "main.synctex",
                   "Input:1:main.tex\n" + c.preamble + "Content:\n{1\n" + c.box + "\n)\n}1\n" +
                       std::string(static_cast<std::size_t>(&c - cases), '%') + "\n");
        Json view = driver.service(id, "synctex_view",
                                   {{"mainFile", "main.tex"},
                                    {"filePath", "main.tex"},
                                    {"line", 5},
                                    {"sourceLine", "\\section{Start}"},
                                    {"pdfRevision", sha1_hex(std::string_view(pdf))}});
        ASSERT_TRUE(view.contains("ok")) << view.dump();
        EXPECT_EQ(view["ok"].is_object(), c.answered) << driver.last_line();
        if (c.answered) {
            // The JSON library writes an infinite or NaN number as null, so searching the raw line
            // finds one in whichever field of the box it is.
            EXPECT_EQ(driver.last_line().find("null"), std::string::npos) << driver.last_line();
            EXPECT_EQ(view["ok"]["line"], 5);
        } else {
            EXPECT_TRUE(view["ok"].is_null()) << driver.last_line();
        }
    }
}

// Holds the project operation lock itself, in place of a running operation, and looks at which
// calls still return. The unknown project keeps both calls short, since they end at the lookup.
TEST(ProjectServiceLock, LockedOperationsWaitAndTheOthersDoNot) {
    TempDir dir;
    testing::TestBackend test(dir.path());
    Backend backend = test.backend;
    auto held = backend->agent.project_operation_lock.lock();

    // A compile's argument check does not wait for the lock.
    auto compile = run_project_service(backend, "no-such-project", "compile_latex", Json::object());
    // Reached only if the compile returned while this thread holds the lock; a compile that waited
    // here would hang the test.
    EXPECT_EQ(compile.error(), "Unknown project");

    // Needs a thread of its own, because the call blocks until this one lets go of the lock.
    // Without launch::async the call could be deferred until get(), and wait_for would then not
    // report a timeout.
    auto locked = std::async(std::launch::async, [&] {
        return run_project_service(backend, "no-such-project", "synctex_edit", Json::object());
    });
    // A timeout is the expected result, so a slow machine cannot make this check fail.
    EXPECT_EQ(locked.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    { auto release = std::move(held); }
    // The lock was moved into a variable whose block has ended, which released it; get() can
    // return only after that.
    EXPECT_EQ(locked.get().error(), "Unknown project");
}

// Both calls have the same arguments, so the changed error shows that the shutdown is checked
// before the project is looked up. The first call fails, yet it must give its operation back, or
// the shutdown would go on waiting for it.
TEST(ProjectServiceCommand, RefusedWhileShuttingDownAndReleasesItsOperation) {
    TempDir dir;
    testing::TestBackend test(dir.path());
    auto answer = backend_project_service(test.backend, "x", "compile_latex", Json::object());
    EXPECT_EQ(answer.error(), "Unknown project");
    shutdown_backend(test.backend); // returns: the operation was closed
    auto refused = backend_project_service(test.backend, "x", "compile_latex", Json::object());
    EXPECT_EQ(refused.error(), "Backend is shutting down");
}

TEST(SynctexEditFile, MadeRelativeToTheBuildFolder) {
    const fs::path build = "/p/.orvel/build";
    struct Case {
        std::string file;
        std::string relative;
    };
    const Case cases[] = {
        {"/p/.orvel/build/./main.tex", "main.tex"},
        {"/p/.orvel/build/chapters/a.tex", "chapters/a.tex"},
        {"/p/.orvel/build\\ch\\a.tex", "ch\\a.tex"},
        {"./chapters/a.tex", "chapters/a.tex"},
        {".\\a.tex", "a.tex"},
        {"/p/.orvel/buildings/a.tex", "/p/.orvel/buildings/a.tex"},
        {"/usr/share/texmf/article.cls", "/usr/share/texmf/article.cls"},
        {"main.tex", "main.tex"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(relative_to_build(c.file, build), c.relative) << c.file;
}

} // namespace
} // namespace quillora
