// SyncTeX's "Input:" names matched against the files of a folder held open: links inside the
// folder are resolved within it, and nothing outside it (a link leading out, or another folder
// put at the folder's path or at a sub-folder's) is ever consulted.
#include "core/latex/synctex_cache.hpp"
#include "core/latex/synctex_map.hpp"
#include "core/projects/registry.hpp"
#include "core/services/project_service.hpp"
#include "platform/hash.hpp"
#include "platform/text/lossy_utf8.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::write_text;

// A SyncTeX file declaring `names` as inputs 1, 2, ..., each with one box on line 1.
std::string synctex_declaring(const std::vector<std::string>& names) {
    std::string text = "SyncTeX Version:1\n";
    for (std::size_t i = 0; i < names.size(); ++i)
        text += "Input:" + std::to_string(i + 1) + ":" + names[i] + "\n";
    text += "Output:pdf\nMagnification:1000\nUnit:1\nX Offset:0\nY Offset:0\nContent:\n{1\n";
    for (std::size_t i = 0; i < names.size(); ++i)
        text +=
            "(" + std::to_string(i + 1) + ",1:10," + std::to_string(20 * (i + 1)) + ":9,9,0\n)\n";
    return text + "}1\nPostamble:\n";
}

// What each name stands for when resolved against the open folder `base_folder` at `base`.
std::vector<std::optional<std::string>> resolve_held(const std::vector<std::string>& names,
                                                     const Folder& base_folder,
                                                     const fs::path& base) {
    synctex::LineIndex index = synctex::build_line_index(synctex_declaring(names));
    synctex::ResolvedInputs inputs(index, base_folder, base);
    std::vector<std::optional<std::string>> files;
    for (std::size_t i = 0; i < index.inputs.size(); ++i) {
        const std::string* file = inputs.file(static_cast<std::int32_t>(i));
        files.push_back(file ? std::optional<std::string>(*file) : std::nullopt);
    }
    return files;
}

struct Tree {
    Tree() {
        write_text(base / "main.tex", "main");
        write_text(base / "sec/part.tex", "part");
        write_text(base / "sec/deep/leaf.tex", "leaf");
        fs::create_symlink("sec/part.tex", base / "alias.tex");
        fs::create_symlink("sec", base / "chapters");
        fs::create_symlink("../sec/deep/leaf.tex", base / "sec/up.tex");
        fs::create_symlink("loop", base / "loop");
        // The outside tree holds the same names and names of its own.
        write_text(outside / "main.tex", "outside");
        write_text(outside / "only-outside.tex", "outside");
        write_text(outside / "sec/part.tex", "outside");
        write_text(outside / "sec/outside-part.tex", "outside");
        fs::create_symlink(outside, base / "out");
        fs::create_symlink(outside / "main.tex", base / "out.tex");
        outside_before = testing::tree_snapshot(outside);
    }

    testing::TempDir temp;
    fs::path base = temp / "project";
    fs::path outside = temp / "outside";
    std::map<std::string, std::string> outside_before;
};

TEST(SynctexHeldNames, NamesAreResolvedInsideTheHeldFolderOnly) {
    Tree tree;
    auto folder = Folder::open(tree.base, Links::NoFollow);
    ASSERT_TRUE(folder) << folder.error();
    struct Case {
        std::string name;
        std::optional<std::string> file;
    };
    const std::vector<Case> cases = {
        {"./main.tex", "main.tex"},
        {"sec/part.tex", "sec/part.tex"},
        {(tree.base / "sec/deep/leaf.tex").string(), "sec/deep/leaf.tex"},
        {"sec/../main.tex", "main.tex"},
        {"alias.tex", "sec/part.tex"},                   // a file link inside
        {"chapters/deep/leaf.tex", "sec/deep/leaf.tex"}, // a folder link inside
        {"sec/up.tex", "sec/deep/leaf.tex"},             // a link climbing inside
        {"missing.tex", std::nullopt},
        {"loop", std::nullopt},                 // a link to itself
        {"out/only-outside.tex", std::nullopt}, // a folder link leading out
        {"out.tex", std::nullopt},              // a file link leading out
        {"../outside/main.tex", std::nullopt},
        {(tree.outside / "main.tex").string(), std::nullopt},
    };
    std::vector<std::string> names;
    for (const Case& c : cases)
        names.push_back(c.name);
    auto files = resolve_held(names, *folder, tree.base);
    ASSERT_EQ(files.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(files[i], cases[i].file) << cases[i].name;
    EXPECT_EQ(testing::tree_snapshot(tree.outside), tree.outside_before);
}

TEST(SynctexHeldNames, AFolderSwappedForALinkIsNeverConsulted) {
    // The folder's path, or a sub-folder of it, now a link to the outside tree: what stands at
    // the path is never looked at, only what the held folder holds.
    for (bool root : {true, false}) {
        SCOPED_TRACE(root ? "the folder's path" : "a sub-folder");
        Tree tree;
        auto folder = Folder::open(tree.base, Links::NoFollow);
        ASSERT_TRUE(folder) << folder.error();
        if (root)
            testing::swap_for_link(tree.base, tree.temp / "aside", tree.outside);
        else
            testing::swap_for_link(tree.base / "sec", tree.temp / "aside", tree.outside / "sec");
        auto files = resolve_held({"main.tex", "only-outside.tex", "sec/outside-part.tex",
                                   "sec/part.tex", (tree.base / "only-outside.tex").string()},
                                  *folder, tree.base);
        std::vector<std::optional<std::string>> expected = {
            "main.tex", std::nullopt, std::nullopt,
            root ? std::optional<std::string>("sec/part.tex") : std::nullopt, std::nullopt};
        EXPECT_EQ(files, expected);
        EXPECT_EQ(testing::tree_snapshot(tree.outside), tree.outside_before);
    }
}

// "synctex_view" with the project folder swapped for a link to an outside twin while the
// inputs are resolved: the answer is the project's own box. In the twin, each main.tex is a link
// to another file, so a resolution that looked there would match no box at all.
TEST(SynctexHeldNames, TheViewAnswersTheProjectsBoxWhenItsPathIsSwappedMidCommand) {
    testing::TempDir temp;
    testing::TestBackend test{temp / "backend"};
    fs::path root = temp / "project";
    fs::path outside = temp / "outside";
    const std::string source = "\\documentclass{article}\n";
    const std::string pdf = "%PDF-1.5 inside";
    for (const fs::path& folder : {root, outside}) {
        write_text(folder / ".orvel/build/main.pdf", pdf);
        write_text(folder / ".orvel/build/main.synctex", synctex_declaring({"./main.tex"}));
    }
    for (const fs::path& folder : {root, root / ".orvel/build"})
        write_text(folder / "main.tex", source);
    for (const fs::path& folder : {outside, outside / ".orvel/build"}) {
        write_text(folder / "other.tex", source);
        fs::create_symlink("other.tex", folder / "main.tex");
    }
    Project project = *register_project(test.backend, root);
    auto outside_before = testing::tree_snapshot(outside);
    test.backend->latex.record_build(lossy_path_text(project.root),
                                     BuildRecord{project.root / ".orvel/build", "main"});
    Json args = {{"mainFile", "main.tex"},
                 {"filePath", "main.tex"},
                 {"line", 1},
                 {"sourceLine", "\\documentclass{article}"},
                 {"pdfRevision", sha1_hex(std::string_view(pdf))}};
    auto view = [&] {
        synctex::SynctexCache::shared().clear();
        auto reply = run_project_service(test.backend, project.id, "synctex_view", args);
        return reply ? reply->json_text : "failed: " + reply.error();
    };
    std::string unswapped = view();
    ASSERT_NE(unswapped, "null");
    ASSERT_FALSE(unswapped.starts_with("failed")) << unswapped;

    std::atomic<bool> swapped = false;
    synctex::set_resolve_inputs_hook([&](const fs::path&) {
        if (!swapped.exchange(true))
            testing::swap_for_link(root, temp / "aside", outside);
    });
    std::string answer = view();
    synctex::set_resolve_inputs_hook(nullptr);
    ASSERT_TRUE(swapped);
    ASSERT_TRUE(fs::is_symlink(root));
    EXPECT_EQ(answer, unswapped);
    EXPECT_EQ(testing::tree_snapshot(outside), outside_before);
}

} // namespace
} // namespace quillora
