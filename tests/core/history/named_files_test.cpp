// Files the history, or libgit2 for it, reads by their name: a named pipe, socket or device at
// one of them fails the step at once, naming the file, and a link at a `.gitignore` is left out
// with its rules, as git leaves it out. A test-wide alarm turns a step that waits for ever into a
// failure.
#include "core/history/history_repository.hpp"
#include "core/history/ignore_rules.hpp"
#include "core/history/labels.hpp"
#include "core/history/project_files.hpp"
#include "core/history/snapshots.hpp"
#include "core/history/status.hpp"
#include "core/projects/tree_scan.hpp"
#include "platform/uuid.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/support/stored_history_state.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <set>
#include <sstream>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::git;
using testing::write_bytes;

enum class Kind { Fifo, Socket, Device, LinkToFifo, LinkToFile };

const char* kind_name(Kind kind) {
    switch (kind) {
    case Kind::Fifo:
        return "fifo";
    case Kind::Socket:
        return "socket";
    case Kind::Device:
        return "device";
    case Kind::LinkToFifo:
        return "link to a fifo";
    case Kind::LinkToFile:
        return "link to a file";
    }
    return "";
}

// Puts `kind` at `path` (whatever stood there removed); false when this system refuses it (a
// device without the right to make one).
bool plant(Kind kind, const fs::path& path, const fs::path& outside) {
    fs::create_directories(path.parent_path());
    fs::remove(path);
    switch (kind) {
    case Kind::Fifo:
        return ::mkfifo(path.c_str(), 0644) == 0;
    case Kind::Socket:
        testing::make_socket(path);
        return true;
    case Kind::Device:
        return ::mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;
    case Kind::LinkToFifo:
        fs::remove(outside / "pipe");
        if (::mkfifo((outside / "pipe").c_str(), 0644) != 0)
            return false;
        fs::create_symlink(outside / "pipe", path);
        return true;
    case Kind::LinkToFile:
        write_bytes(outside / "rules.txt", "*.tex\n");
        fs::create_symlink(outside / "rules.txt", path);
        return true;
    }
    return false;
}

// A project with a first version and new files in its root and in "sub" (so that the ignore rules
// of both folders are read), and a folder outside it. A step that never answers ends the test
// program through the alarm.
class NamedFiles : public ::testing::Test {
  public:
    void SetUp() override {
        ::alarm(300);
        write_bytes(project / "main.tex", "main\n");
        write_bytes(project / "sub/old.tex", "old\n");
        ASSERT_TRUE(prepare_history_repository(project, *scan_workspace_files(project)));
        write_bytes(project / "new.tex", "new\n");
        write_bytes(project / "sub/new.tex", "new\n");
        fs::create_directories(outside);
    }
    void TearDown() override { ::alarm(0); }

    testing::TempDir dir;
    fs::path project = dir / "p";
    fs::path outside = dir / "outside";
};

// Each history step that reads the file answers, and refuses it by name; "history_status" answers
// too. Ignore files are read by the snapshot and the keep; git's own files by every step.
TEST_F(NamedFiles, ASpecialFileWhereTheHistoryReadsFailsEachStepAtOnceNamingIt) {
    struct Row {
        const char* name;
        std::vector<Kind> kinds;
    };
    const std::vector<Kind> special = {Kind::Fifo, Kind::Socket, Kind::Device};
    const std::vector<Kind> followed = {Kind::Fifo, Kind::Socket, Kind::Device, Kind::LinkToFifo};
    const std::vector<Row> rows = {
        {".gitignore", special},         {"sub/.gitignore", special},
        {".git/info/exclude", followed}, {".git/config", followed},
        {".git/index", followed},        {".git/refs/heads/master", followed},
    };
    // The branch git made may have another name.
    auto branch = git(project, {"symbolic-ref", "--short", "HEAD"}).output;
    branch.erase(branch.find_last_not_of("\n") + 1);
    for (const auto& row : rows) {
        std::string name = row.name;
        if (name == ".git/refs/heads/master")
            name = ".git/refs/heads/" + branch;
        auto path = project / name;
        // Named as the repository names it: with every link on the way resolved.
        auto shown = (fs::canonical(project) / name).string();
        auto saved = outside / "saved";
        bool had = fs::exists(fs::symlink_status(path));
        if (had)
            fs::rename(path, saved);
        for (Kind kind : row.kinds) {
            SCOPED_TRACE(name + " as a " + kind_name(kind));
            if (!plant(kind, path, outside))
                continue;
            auto snapshot = snapshot_history(project, "docs(history): snap");
            ASSERT_FALSE(snapshot);
            EXPECT_NE(snapshot.error().find(shown), std::string::npos) << snapshot.error();
            FilePatch patch{{"sub/kept.tex", testing::bytes_of("kept\n")}};
            auto kept = record_accepted_in_history(project, new_uuid_v4(), patch, {}, {});
            ASSERT_FALSE(kept);
            EXPECT_NE(kept.error().find(shown), std::string::npos) << kept.error();
            auto init = prepare_history_repository(project, FileMap{});
            if (!init) {
                EXPECT_NE(init.error().find(name), std::string::npos) << init.error();
            }
            auto status = read_history_status(project);
            if (!status) {
                EXPECT_NE(status.error().find(shown), std::string::npos) << status.error();
            }
            fs::remove(path);
        }
        if (had)
            fs::rename(saved, path);
    }
    // With the files back, the steps go on. The history never reads the attributes files: a pipe
    // there changes nothing.
    ASSERT_TRUE(plant(Kind::Fifo, project / ".gitattributes", outside));
    ASSERT_TRUE(plant(Kind::Fifo, project / "sub/.gitattributes", outside));
    auto snapshot = snapshot_history(project, "docs(history): snap");
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(git(project, {"show", "HEAD:sub/new.tex"}).output, "new\n");
}

// The user's own excludes file lies outside the project and may be a link, but a pipe there would
// hold libgit2 as well: it is refused by name too. The null device, which turns it off, passes.
TEST_F(NamedFiles, APipeAsTheUsersExcludesFileIsRefusedByName) {
    ASSERT_TRUE(plant(Kind::Fifo, outside / "excludes", outside));
    ASSERT_EQ(
        git(project, {"config", "core.excludesFile", (outside / "excludes").string()}).exit_code,
        0);
    auto snapshot = snapshot_history(project, "docs(history): snap");
    ASSERT_FALSE(snapshot);
    EXPECT_NE(snapshot.error().find((outside / "excludes").string() + " is not a regular file"),
              std::string::npos)
        << snapshot.error();
    ASSERT_EQ(git(project, {"config", "core.excludesFile", "/dev/null"}).exit_code, 0);
    EXPECT_TRUE(snapshot_history(project, "docs(history): snap"));
}

// A configuration file the repository's configuration includes is opened by libgit2 by its name
// as well, wherever it lies and however deep the include: a pipe there is refused by name.
// Includes are found however git writes them (subsection, quoting, a key on the section's line).
TEST_F(NamedFiles, APipeTheConfigurationIncludesIsRefusedByName) {
    auto config = project / ".git/config";
    auto original = testing::read_text(config);
    struct Row {
        std::string lines; // appended to the repository's configuration
        fs::path pipe;
        bool first = false; // put before it instead
    };
    const std::vector<Row> rows = {
        {"[include]\n\tpath = pipe\n", project / ".git/pipe"},
        {"[Include] PATH = \"" + (outside / "a pipe").string() + "\" ; note\n", outside / "a pipe"},
        {"[includeIf \"gitdir:/\"]\n\tpath = " + (outside / "p2").string() + "\n", outside / "p2"},
        {"[include]\n\tpath = " + (outside / "next.conf").string() + "\n", outside / "deep"},
        // After a byte-order mark, which git passes over.
        {"\xEF\xBB\xBF[include]\n\tpath = " + (outside / "marked").string() + "\n",
         outside / "marked", true},
    };
    write_bytes(outside / "next.conf", "[core]\n\tquotePath = false\n[include]\n\tpath = deep\n");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.lines);
        ASSERT_TRUE(plant(Kind::Fifo, row.pipe, outside));
        write_bytes(config, row.first ? row.lines + original : original + row.lines);
        auto snapshot = snapshot_history(project, "docs(history): snap");
        ASSERT_FALSE(snapshot);
        EXPECT_NE(snapshot.error().find(row.pipe.string() + " is not a regular file"),
                  std::string::npos)
            << snapshot.error();
        fs::remove(row.pipe);
    }
    // A regular included file, and an include of a missing file, change nothing.
    write_bytes(outside / "deep", "[core]\n\tquotePath = false\n");
    write_bytes(config, original + rows[3].lines + "[include]\n\tpath = missing\n");
    auto snapshot = snapshot_history(project, "docs(history): snap");
    EXPECT_TRUE(snapshot) << snapshot.error();
}

// The history's own reads and writes of git's files through the held git folder (the reflogs it
// appends to, a label's loose file) never wait on a pipe there: the step fails at once, naming
// the file, and leaves the repository as it was.
TEST_F(NamedFiles, APipeAmongTheReferenceFilesTheStepWritesFailsItAtOnce) {
    auto branch = git(project, {"symbolic-ref", "--short", "HEAD"}).output;
    branch.erase(branch.find_last_not_of("\n") + 1);
    auto head = git(project, {"rev-parse", "HEAD"}).output;
    for (const std::string& name : {std::string("logs/HEAD"), "logs/refs/heads/" + branch}) {
        SCOPED_TRACE(name);
        auto path = project / ".git" / name;
        fs::rename(path, outside / "saved");
        ASSERT_TRUE(plant(Kind::Fifo, path, outside));
        auto snapshot = snapshot_history(project, "docs(history): snap");
        ASSERT_FALSE(snapshot);
        EXPECT_NE(snapshot.error().find(name + " is not a regular file"), std::string::npos)
            << snapshot.error();
        EXPECT_EQ(git(project, {"rev-parse", "HEAD"}).output, head);
        fs::remove(path);
        fs::rename(outside / "saved", path);
    }
    ASSERT_TRUE(plant(Kind::Fifo, project / ".git/refs/tags/v1", outside));
    auto removed = remove_history_label(project, "v1");
    ASSERT_FALSE(removed);
    EXPECT_NE(removed.error().find("refs/tags/v1"), std::string::npos) << removed.error();
    EXPECT_NE(removed.error().find("is not a regular file"), std::string::npos) << removed.error();
    EXPECT_TRUE(fs::exists(fs::symlink_status(project / ".git/refs/tags/v1")));
}

// A `.gitignore` that is a link is not followed (git 2.39: "unable to access '.gitignore': Too
// many levels of symbolic links"): its rules are left out, what they would have kept out is
// recorded as git shows it, the other folders' rules still hold, and the warning names the file.
TEST_F(NamedFiles, ALinkedGitignoreIsLeftOutWithItsRulesAndNamedInTheWarning) {
    for (const char* name : {".gitignore", "sub/.gitignore"}) {
        for (Kind kind : {Kind::LinkToFile, Kind::LinkToFifo}) {
            SCOPED_TRACE(std::string(name) + " as a " + kind_name(kind));
            testing::TempDir case_dir;
            auto root = case_dir / "p";
            write_bytes(root / "main.tex", "main\n");
            ASSERT_TRUE(prepare_history_repository(root, *scan_workspace_files(root)));
            // An untracked link: a tracked path that is a link is refused as a whole (see
            // Worktree.TrackedPathThatIsALinkIsRefusedUntilAFileStandsThere).
            git(root, {"rm", "-q", "--cached", "--ignore-unmatch", name});
            git(root, {"commit", "-qm", "user: untracked"});
            // The other folder's own rules, a regular file, keep holding.
            std::string other = std::string(name) == ".gitignore" ? "sub/.gitignore" : ".gitignore";
            write_bytes(root / other, "*.skip\n");
            write_bytes(root / "new.tex", "new\n");
            write_bytes(root / "sub/new.tex", "new\n");
            write_bytes(root / "a.skip", "skip\n");
            write_bytes(root / "sub/b.skip", "skip\n");
            fs::create_directories(case_dir / "outside");
            ASSERT_TRUE(plant(kind, root / name, case_dir / "outside"));

            auto snapshot = snapshot_history(root, "docs(history): snap");
            ASSERT_TRUE(snapshot) << snapshot.error();
            auto recorded = git(root, {"ls-tree", "-r", "--name-only", "HEAD"}).output;
            EXPECT_NE(recorded.find("sub/new.tex\n"), std::string::npos) << recorded;
            EXPECT_NE(recorded.find("new.tex\n"), std::string::npos) << recorded;
            // The regular file's rules: the root's hold everywhere, sub's inside sub alone.
            EXPECT_EQ(recorded.find("sub/b.skip"), std::string::npos) << recorded;
            EXPECT_EQ(recorded.find("\na.skip\n") == std::string::npos &&
                          !recorded.starts_with("a.skip\n"),
                      other == ".gitignore")
                << recorded;
            auto state = testing::stored_history_state(root);
            ASSERT_TRUE(state && state->warning);
            EXPECT_EQ(*state->warning,
                      std::string("Ignore rules left out (a symbolic link is not followed): ") +
                          name);
            if (kind == Kind::LinkToFile) {
                // git itself sees the same files as not ignored.
                auto shown = git(root, {"status", "--porcelain", "-uall"}).output;
                EXPECT_NE(shown.find("Too many levels of symbolic links"), std::string::npos);
            }
        }
    }
}

// The rules read by the history itself (where a link is left out) decide as git decides: every
// file of a tree of patterns is ignored exactly when `git ls-files --others --ignored` lists it.
TEST(IgnoreRules, MatchLikeGitOnATableOfPatterns) {
    testing::TempDir dir;
    auto root = dir / "r";
    testing::git_init(root);
    const std::string top = "*.log\n!keep.log\n/rooted.txt\nbuild/\ndoc/**/*.tmp\n**/cache\n"
                            "a?c.txt\n[0-9]x.dat\n[!a]y.dat\n\\#hash.txt\ntrailing.txt   \n"
                            "escaped\\ \ndir/*.md\nfoo/**\nabc**\n*.[oa]\n# comment\n\n"
                            "[[:upper:]]up.txt\nnot/**/deep.txt\r\n";
    const std::string sub = "!*.log\nlocal.txt\n/only-here.txt\n";
    const std::string exclude = "excluded.txt\n";
    write_bytes(root / ".gitignore", top);
    write_bytes(root / "sub/.gitignore", sub);
    write_bytes(root / ".git/info/exclude", exclude);
    const std::vector<std::string> files = {"debug.log",
                                            "keep.log",
                                            "sub/x.log",
                                            "rooted.txt",
                                            "sub/rooted.txt",
                                            "build/out.txt",
                                            "sub/build/o.txt",
                                            "build.txt",
                                            "doc/a/b/c.tmp",
                                            "doc/c.tmp",
                                            "x/cache",
                                            "cache/f.txt",
                                            "abc.txt",
                                            "aXc.txt",
                                            "a/c.txt",
                                            "1x.dat",
                                            "ax.dat",
                                            "ay.dat",
                                            "by.dat",
                                            "#hash.txt",
                                            "trailing.txt",
                                            "escaped ",
                                            "dir/r.md",
                                            "dir/sub/r.md",
                                            "foo/bar/baz.txt",
                                            "abcd/e.txt",
                                            "m.o",
                                            "m.a",
                                            "m.c",
                                            "sub/local.txt",
                                            "local.txt",
                                            "sub/only-here.txt",
                                            "only-here.txt",
                                            "excluded.txt",
                                            "sub/excluded.txt",
                                            "Bup.txt",
                                            "bup.txt",
                                            "not/deep.txt",
                                            "not/a/b/deep.txt",
                                            "plain.txt"};
    for (const auto& file : files)
        write_bytes(root / file, "x\n");
    auto listed = git(root, {"ls-files", "--others", "--ignored", "--exclude-standard"});
    ASSERT_EQ(listed.exit_code, 0) << listed.output;
    std::set<std::string> ignored_by_git;
    std::istringstream lines(listed.output);
    for (std::string line; std::getline(lines, line);)
        ignored_by_git.insert(line);

    std::map<std::string, IgnoreList, std::less<>> folder_lists;
    folder_lists.emplace("", parse_ignore_list(top, ""));
    folder_lists.emplace("sub", parse_ignore_list(sub, "sub/"));
    IgnoreList repository_list = parse_ignore_list(exclude, "");
    auto lists_for = [&](std::string_view folder) {
        std::vector<const IgnoreList*> lists;
        if (!folder.empty() && folder.starts_with("sub"))
            lists.push_back(&folder_lists.find("sub")->second);
        lists.push_back(&folder_lists.find("")->second);
        lists.push_back(&repository_list);
        return lists;
    };
    for (const auto& file : files) {
        SCOPED_TRACE(file);
        // The quoted form git prints for a name that needs quoting is not expected here.
        EXPECT_EQ(path_ignored(file, false, lists_for), ignored_by_git.contains(file));
    }
}

TEST(IgnoreRules, WildcardsFollowGitsWildmatch) {
    struct Case {
        const char* pattern;
        const char* text;
        bool pathname;
        bool match;
    };
    const Case cases[] = {
        {"a*b", "a/b", false, true},
        {"a*b", "a/b", true, false},
        {"a/**/b", "a/b", true, true},
        {"a/**/b", "a/x/y/b", true, true},
        {"**/b", "x/y/b", true, true},
        {"a**", "ab/c", true, false},
        {"[a-c]x", "bx", false, true},
        {"[!a-c]x", "bx", false, false},
        {"[^a-c]x", "dx", false, true},
        {"[[:digit:]]", "7", false, true},
        {"\\*", "*", false, true},
        {"\\*", "a", false, false},
        {"?", "/", true, false},
        {"[]]", "]", false, true},
        {"[a-]", "-", false, true},
        {"[[:bogus:]]", "b", false, false},
        // git's own character table: a vertical tab and a form feed are no space to it.
        {"[[:space:]]", "\t", false, true},
        {"[[:space:]]", "\r", false, true},
        {"[[:space:]]", "\v", false, false},
        {"[[:space:]]", "\f", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
        EXPECT_EQ(wildcard_match(c.pattern, c.text, c.pathname, false), c.match);
    }
}

} // namespace
} // namespace quillora
