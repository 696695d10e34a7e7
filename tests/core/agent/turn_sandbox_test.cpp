/*
 * Checks, by two tables of cases, how a project's path is rewritten in a text and whether a
 * project's place leaves the temporary folders writable. The first table is plain strings and
 * touches no disk. The second needs real folders and links, because the answer depends on where a
 * link leads and not on how the path is spelled. A failing row prints its name.
 */
#include "core/agent/temporary_folders.hpp"
#include "core/agent/turn_control.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quillora {
namespace {

using testing::TempDir;

// The root becomes "." when the text ends after it or a slash, back slash, quote or white space
// follows. A letter, digit or dot that carries the name on keeps it as it is: in "proj2/x and
// proj/y" the second alone changes. With root "aa", "aaa/" matches at 0 but "a" follows, so the
// search must go on from 1, where "/" follows, giving "a./".
TEST(ProjectRootRewrite, ReplacesTheRootOnlyWhereItsNameEnds) {
    const std::string root = "/home/ada/proj";
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"root alone", root, "."},
        {"root and a file", root + "/x", "./x"},
        {"longer name", root + "2/x", root + "2/x"},
        {"longer name, then the root", "see " + root + "2/x and " + root + "/y",
         "see " + root + "2/x and ./y"},
        {"root at the end", "Look at " + root, "Look at ."},
        {"root twice", root + "/a.tex and " + root + "/b.tex", "./a.tex and ./b.tex"},
        {"double quotes", "\"" + root + "\"", "\".\""},
        {"single quotes", "'" + root + "'", "'.'"},
        {"back quotes", "`" + root + "`", "`.`"},
        {"typographic quotes", "\u201C" + root + "\u201D", "\u201C.\u201D"},
        {"back slash", root + "\\x", ".\\x"},
        {"white space", root + " " + root + "\t" + root + "\n", ". .\t.\n"},
        {"file of the same stem", root + ".tex", root + ".tex"},
        {"other letter case", "/home/ada/Proj/x", "/home/ada/Proj/x"},
        {"no root", "nothing here", "nothing here"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(replace_project_root(c.text, root), c.expected) << c.name;
    // An occurrence that does not end a name does not hide one that overlaps it and does.
    EXPECT_EQ(replace_project_root("aaa/", "aa"), "a./");
}

// The relation counts both ways: a project inside a temporary folder, equal to it or holding it is
// Excluded. /tmp counts even when no TMPDIR is given.
TEST(TurnTemporaryFolders, ExcludedWhereTheProjectAndATemporaryFolderMeet) {
    // Outside /tmp, so that only the TMPDIR given here can meet these projects.
    TempDir dir(testing::scratch_root());
    const auto tmpdir = dir / "agent-tmp";
    std::filesystem::create_directories(tmpdir / "proj");
    std::filesystem::create_directories(dir / "elsewhere/proj");
    std::filesystem::create_directory_symlink(tmpdir / "proj", dir / "link-into-tmpdir");
    // Here TMPDIR is the link: it leads to the folder that holds the project, so comparing the
    // spelled paths would miss that they meet.
    std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "link-to-elsewhere");
    using enum TemporaryFolders;
    struct Case {
        const char* name;
        std::filesystem::path root;
        std::optional<std::string> tmpdir;
        TemporaryFolders expected;
    };
    // An empty TMPDIR gives the same answer as none. "agent-tmp2" starts with the text "agent-tmp"
    // yet is a sibling, so whole path components must be compared. "/tmp/../srv/no-such-project"
    // starts with /tmp but comes out at /srv, so ".." has to be resolved first.
    const std::vector<Case> cases = {
        {"elsewhere", dir / "elsewhere/proj", tmpdir.string(), Writable},
        {"elsewhere, no TMPDIR", dir / "elsewhere/proj", std::nullopt, Writable},
        {"elsewhere, empty TMPDIR", dir / "elsewhere/proj", "", Writable},
        {"in TMPDIR", tmpdir / "proj", tmpdir.string(), Excluded},
        {"TMPDIR itself", tmpdir, tmpdir.string(), Excluded},
        {"TMPDIR with a final separator", tmpdir / "proj", tmpdir.string() + "/", Excluded},
        {"in TMPDIR through a link", dir / "link-into-tmpdir", tmpdir.string(), Excluded},
        {"TMPDIR inside the project", dir.path(), tmpdir.string(), Excluded},
        {"TMPDIR a link to the project's folder", dir / "elsewhere/proj",
         (dir / "link-to-elsewhere").string(), Excluded},
        {"beside TMPDIR", dir / "agent-tmp2", tmpdir.string(), Writable},
        {"in /tmp", "/tmp/quillora-no-such-project", std::nullopt, Excluded},
        {"/tmp itself", "/tmp", std::nullopt, Excluded},
        {"beside /tmp", "/tmpfoo/proj", std::nullopt, Writable},
        {"holding /tmp", "/", std::nullopt, Excluded},
        {"out of /tmp by ..", "/tmp/../srv/no-such-project", std::nullopt, Writable},
    };
    for (const auto& c : cases)
        EXPECT_EQ(temporary_folders_for(c.root, c.tmpdir), c.expected) << c.name;
}

} // namespace
} // namespace quillora
