// The `mainFile` of the build commands (and the paths of "synctex_view") checked through the
// command's one opening of the project: a link anywhere on the way, or at the file itself, is
// refused with the path rules' message, and nothing of the folder it leads to is read or written.
#include "core/projects/registry.hpp"
#include "core/services/project_service.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::write_text;

const char* k_document = "\\documentclass{article}\n\\begin{document}\nOut.\n\\end{document}\n";

TEST(MainFileLink, ALinkOnTheWayOfMainFileIsRefusedByName) {
    struct Case {
        const char* main_file;
        const char* link;   // the link's place in the project
        const char* target; // what it leads to in the outside tree
    };
    // The link stands in turn at the first folder, at a deeper folder, at the file itself in the
    // root, and at the file inside a real folder.
    const Case cases[] = {
        {"sec/main.tex", "sec", ""},
        {"a/b/main.tex", "a/b", ""},
        {"main.tex", "main.tex", "main.tex"},
        {"a/main.tex", "a/main.tex", "main.tex"},
    };
    for (const Case& c : cases) {
        for (const char* operation : {"compile_latex", "load_existing_pdf", "synctex_view"}) {
            SCOPED_TRACE(std::string(operation) + " " + c.main_file);
            testing::TempDir temp;
            testing::TestBackend test{temp / "backend"};
            fs::path root = temp / "project";
            fs::path outside = temp / "outside";
            // The outside tree has a document that compiles and a PDF, so following the link would
            // give a result or leave traces instead of failing for lack of a file.
            write_text(outside / "main.tex", k_document);
            write_text(outside / ".orvel/build/main.pdf", "%PDF-1.5 outside");
            write_text(root / "other.tex", "inside");
            // Creates the real folders above the link, such as "a" for "a/b"; the link itself must
            // be the only one on the way.
            fs::create_directories((root / c.link).parent_path());
            fs::create_symlink(outside / c.target, root / c.link);
            Project project = *register_project(test.backend, root);
            auto before = testing::tree_snapshot(outside);
            Json args = {{"mainFile", c.main_file}};
            // This command needs more arguments. Its "filePath" names a regular file of the
            // project, so the refusal can only come from "mainFile".
            if (std::string(operation) == "synctex_view")
                args = {{"mainFile", c.main_file},
                        {"filePath", "other.tex"},
                        {"line", 1},
                        {"sourceLine", "inside"},
                        {"pdfRevision", "x"}};
            auto reply = run_project_service(test.backend, project.id, operation, args);
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error(), "Symlink operations are not supported");
            // Nothing was written through the link, and the project has no ".orvel" either: the
            // refusal comes before any build folder is made.
            EXPECT_EQ(testing::tree_snapshot(outside), before);
            EXPECT_FALSE(fs::exists(root / ".orvel"));
        }
    }
}

TEST(MainFileLink, ALinkAtTheProjectPathIsRefusedWithItsPath) {
    testing::TempDir temp;
    testing::TestBackend test{temp / "backend"};
    fs::path root = temp / "project";
    fs::path outside = temp / "outside";
    write_text(root / "main.tex", k_document);
    write_text(outside / "main.tex", k_document);
    Project project = *register_project(test.backend, root);
    // Swapped only after registration, so the registry holds the path of a folder that was real at
    // that time.
    testing::swap_for_link(root, temp / "aside", outside);
    auto before = testing::tree_snapshot(outside);
    for (const char* operation : {"compile_latex", "load_existing_pdf"}) {
        SCOPED_TRACE(operation);
        auto reply =
            run_project_service(test.backend, project.id, operation, {{"mainFile", "main.tex"}});
        ASSERT_FALSE(reply);
        // A link at the project folder itself has its own message with the full path, unlike the
        // general one for links inside the project.
        EXPECT_EQ(reply.error(),
                  root.string() + ": the project folder is a symbolic link; it is not followed");
        EXPECT_EQ(testing::tree_snapshot(outside), before);
    }
}

TEST(MainFileLink, ABadMainFileTextIsJudgedBeforeTheFolder) {
    {
        for (const char* operation : {"compile_latex", "load_existing_pdf", "synctex_view"}) {
            SCOPED_TRACE(operation);
            testing::TempDir temp;
            testing::TestBackend test{temp / "backend"};
            fs::path root = temp / "project";
            write_text(root / "main.tex", k_document);
            write_text(temp / "outside/main.tex", k_document);
            Project project = *register_project(test.backend, root);
            // With the folder moved away, any attempt to open it would fail with another error.
            // Getting the path message shows that the text of "mainFile" is checked first.
            fs::rename(root, temp / "aside"); // the project folder is gone
            Json args = {{"mainFile", "../main.tex"}};
            // The other arguments are filled in with plain values, so that "../main.tex" is the
            // only one to object to.
            if (std::string(operation) == "synctex_view")
                args = {{"mainFile", "../main.tex"},
                        {"filePath", "main.tex"},
                        {"line", 1},
                        {"sourceLine", "x"},
                        {"pdfRevision", "x"}};
            auto reply = run_project_service(test.backend, project.id, operation, args);
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error(), "Expected a project-relative path");
        }
    }
}

} // namespace
} // namespace quillora
