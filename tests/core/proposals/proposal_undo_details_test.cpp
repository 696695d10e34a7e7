// What an application notes for its undo before it writes anything: the permission bits of each
// changed file that is there now, and the folders its new files will create, for every shape a
// changed path can meet in the project (a link on the way, a file where a folder goes, a path the
// rules refuse).
#include "core/projects/project_handle.hpp"
#include "core/projects/project_paths.hpp"
#include "core/proposals/application_rollback.hpp"
#include "core/proposals/journal.hpp"
#include "core/proposals/project_path_walk.hpp"
#include "core/proposals/undo_details.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;

Bytes bytes_of(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

struct UndoCase {
    const char* name;
    std::vector<std::string> before; // changed paths the project held (bytes "old")
    std::vector<std::string> after;  // changed paths the application writes (bytes "new")
    std::map<std::string, std::uint32_t> modes;
    std::vector<std::string> created_folders;
};

// The project of every case: files with several bits, a folder, links to a folder and a file
// inside and outside the project, a file where a path needs a folder, a folder where a path
// needs a file.
void make_project(const fs::path& root, const fs::path& outside) {
    fs::create_directories(root / "part/deep");
    fs::create_directories(root / "folder.tex");
    fs::create_directories(outside / "inner");
    testing::write_text(root / "main.tex", "main\n");
    testing::write_text(root / "script.sh", "echo\n");
    testing::write_text(root / "part/a.tex", "a\n");
    testing::write_text(root / "part/deep/b.tex", "b\n");
    testing::write_text(root / "plain", "a file\n");
    testing::write_text(root / "kept.tex", "same");
    testing::write_text(outside / "inner/c.tex", "c\n");
    ::chmod((root / "script.sh").c_str(), 0755);
    ::chmod((root / "part/a.tex").c_str(), 0600);
    ::chmod((root / "part/deep/b.tex").c_str(), 0640);
    fs::create_directory_symlink(outside, root / "away");
    fs::create_directory_symlink(root / "part", root / "within");
    fs::create_symlink(root / "main.tex", root / "link.tex");
}

TEST(ProposalUndoDetails, EachChangedPathNotesWhatItsPlaceHoldsNow) {
    const std::vector<UndoCase> cases = {
        {"rewrites keep their bits",
         {"main.tex", "script.sh", "part/a.tex", "part/deep/b.tex"},
         {"main.tex", "script.sh", "part/a.tex", "part/deep/b.tex"},
         {{"main.tex", 0644}, {"script.sh", 0755}, {"part/a.tex", 0600}, {"part/deep/b.tex", 0640}},
         {}},
        {"a deletion notes the bits it removes", {"part/a.tex"}, {}, {{"part/a.tex", 0600}}, {}},
        {"a new file in a folder there creates nothing", {}, {"part/new.tex"}, {}, {}},
        {"new folders, parents first, each once",
         {},
         {"one/two/three/x.tex", "one/two/y.tex", "part/deep/new/z.tex", "top/z.tex"},
         {},
         {"one", "one/two", "one/two/three", "part/deep/new", "top"}},
        {"a file noted in the journal but gone now", {"gone.tex", "part/gone.tex"}, {}, {}, {}},
        {"a folder where the file goes", {}, {"folder.tex", "part/deep"}, {}, {}},
        {"a link in the file's place", {"link.tex"}, {"link.tex"}, {}, {}},
        {"a link on the way, inside or outside",
         {"within/a.tex", "away/inner/c.tex"},
         {"within/a.tex", "within/new/d.tex", "away/inner/c.tex", "away/new/e.tex"},
         {},
         {}},
        {"a file where a folder goes", {}, {"plain/x.tex", "plain/sub/y.tex"}, {}, {"plain/sub"}},
        {"paths the rules refuse",
         {"../escape.tex", "part/../main.tex"},
         {"../escape.tex", "a\\b.tex", "c:d.tex", "/abs.tex", "./dot.tex"},
         {},
         {}},
        {"repeated and inner dot components",
         {"part//a.tex", "part/./deep/b.tex"},
         {"part//a.tex", "part/./deep/b.tex", "new//deep/x.tex", "new2/./y.tex"},
         {{"part//a.tex", 0600}, {"part/./deep/b.tex", 0640}},
         {"new", "new/deep", "new2"}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        testing::TempDir dir;
        auto root = dir / "project";
        make_project(root, dir / "outside");
        Journal journal;
        for (const auto& path : test.before)
            journal.before[path] = bytes_of("old");
        for (const auto& path : test.after)
            journal.after[path] = bytes_of("new");
        // Unchanged paths note nothing, whatever they are.
        journal.before["kept.tex"] = journal.after["kept.tex"] = bytes_of("same");
        journal.after["kept/new.tex"] = journal.before["kept/new.tex"] = bytes_of("same");
        journal.modes["stale"] = 0777;
        journal.created_folders = {"stale"};
        auto handle = open_project_handle(root);
        ASSERT_TRUE(handle) << handle.error();
        note_undo_details(*handle, journal);
        EXPECT_EQ(journal.modes, test.modes);
        EXPECT_EQ(journal.created_folders, test.created_folders);
    }
}

// A recovery adds the folders still to create to those the journal noted.
TEST(ProposalUndoDetails, FoldersToCreateAreAddedToThoseNoted) {
    testing::TempDir dir;
    auto root = dir / "project";
    make_project(root, dir / "outside");
    Journal journal;
    journal.after["new/x.tex"] = bytes_of("x");
    journal.after["part/y.tex"] = bytes_of("y");
    journal.created_folders = {"earlier", "part/made"};
    auto handle = open_project_handle(root);
    ASSERT_TRUE(handle) << handle.error();
    note_folders_to_create(*handle, journal);
    EXPECT_EQ(journal.created_folders, (std::vector<std::string>{"earlier", "new", "part/made"}));
}

// One walk of the project's folders gives every path the verdict of resolving it by path (the
// same failure text, or success), whatever order the paths come in, and tells what stands there.
TEST(ProjectPathWalk, GivesEachPathTheVerdictOfResolvingItByPath) {
    testing::TempDir dir;
    auto root = dir / "project";
    make_project(root, dir / "outside");
    const std::vector<std::string> paths = {"main.tex",
                                            "part/a.tex",
                                            "part/deep/b.tex",
                                            "part/deep",
                                            "part/new.tex",
                                            "gone/deeper/x.tex",
                                            "plain/x.tex",
                                            "plain/sub/y.tex",
                                            "link.tex",
                                            "within/a.tex",
                                            "within/new/d.tex",
                                            "away/inner/c.tex",
                                            "part//a.tex",
                                            "part/./deep/b.tex",
                                            "./dot.tex",
                                            "../escape.tex",
                                            "part/../main.tex",
                                            "a\\b.tex",
                                            "c:d.tex",
                                            "/abs.tex",
                                            "",
                                            std::string(300, 'n') + "/x.tex",
                                            "folder.tex",
                                            "part/deep/b.tex/below"};
    for (bool reversed : {false, true}) {
        ProjectPathWalk walk(Folder::open(root));
        auto order = paths;
        if (reversed)
            std::reverse(order.begin(), order.end());
        for (const auto& path : order) {
            SCOPED_TRACE(path);
            auto resolved = resolve_project_path(root, path);
            auto place = walk.check(path);
            ASSERT_EQ(bool(place), bool(resolved));
            if (!resolved) {
                EXPECT_EQ(place.error(), resolved.error());
                continue;
            }
            auto info = file_info_if_present(*resolved, Links::NoFollow);
            if (place->along == PathPlace::Along::ByPath) {
                EXPECT_EQ(place->resolved, *resolved);
            } else if (place->along == PathPlace::Along::Reached) {
                ASSERT_TRUE(info);
                EXPECT_EQ(bool(place->entry), bool(*info));
                if (place->entry && *info) {
                    EXPECT_EQ(place->entry->type, (*info)->type);
                    EXPECT_EQ(place->entry->permissions, (*info)->permissions);
                }
            } else {
                // Nothing stands at a path whose folders end early.
                EXPECT_FALSE(info && *info);
            }
        }
    }
}

} // namespace
} // namespace quillora
