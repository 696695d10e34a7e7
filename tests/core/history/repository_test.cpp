/*
 * Checks how a project gets its history repository and how the history state beside it is read and
 * written. The repository tests lay out a folder (empty, inside another repository, with an older
 * layout, or damaged), run the preparation and ask git or the file system what came of it; several
 * prepare twice, since a repeated preparation has to leave a finished one as it is. The state
 * tests go from text to HistoryState and back and compare the stored bytes, because that file
 * outlives the repository and a held operation exists only there until it is committed.
 */
#include "core/history/history_repository.hpp"
#include "core/history/history_state.hpp"
#include "core/history/project_access.hpp"
#include "core/projects/project_handle.hpp"
#include "core/projects/tree_scan.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/support/stored_history_state.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

namespace quillora {
namespace {

using testing::git;
using testing::write_bytes;

// A failed scan turns into an empty file map, so the error a test sees is the preparation's own.
// The scan runs before the preparation here, unlike the form that takes a function.
Status prepare(const std::filesystem::path& project) {
    return prepare_history_repository(project, scan_workspace_files(project).value_or(FileMap{}));
}

TEST(HistoryRepository, CreatesOnceAndStaysIdempotent) {
    testing::TempDir dir;
    auto project = dir / "p";
    write_bytes(project / "main.tex", "x\n");
    // The rule has no line end. The expected text below shows that the block is appended directly
    // to it, with nothing put between.
    write_bytes(project / ".gitignore", "own-rule");
    ASSERT_TRUE(prepare(project));
    auto gitignore = testing::read_text(project / ".gitignore");
    EXPECT_EQ(gitignore, std::string("own-rule") + k_gitignore_block);
    EXPECT_EQ(std::string(k_gitignore_block).size(), 190u);
    auto exclude = testing::read_text(project / ".git" / "info" / "exclude");
    ASSERT_TRUE(prepare(project));
    EXPECT_EQ(testing::read_text(project / ".gitignore"), gitignore);
    EXPECT_EQ(testing::read_text(project / ".git" / "info" / "exclude"), exclude);
    // The leading slash ties each pattern to the repository's root, so only the state folders
    // there are excluded and not folders of the same name deeper down.
    EXPECT_NE(exclude.find("\n/.codexorvel/\n\n/.claudeorvel/\n\n/.orvel/\n"), std::string::npos);
    EXPECT_EQ(git(project, {"rev-list", "--count", "HEAD"}).output, "1\n");
    testing::expect_repository_sound(project);
    EXPECT_EQ(git(project, {"status", "--porcelain"}).output, "") << "state folder excluded";
}

TEST(HistoryRepository, ProjectIsScannedOnlyForTheFirstCommit) {
    testing::TempDir dir;
    auto project = dir / "p";
    write_bytes(project / "main.tex", "x\n");
    int scans = 0;
    auto failing = [&]() -> Result<FileMap> {
        ++scans;
        return failure("cannot read");
    };
    auto scanning = [&]() -> Result<FileMap> {
        ++scans;
        return scan_workspace_files(project);
    };
    // The repository is made before the scan is asked for, so this failure leaves one whose HEAD
    // names no commit yet; rev-parse fails on it below. The next preparation finds that and scans
    // again to make the first version.
    EXPECT_EQ(prepare_history_repository(project, failing).error(), "cannot read");
    EXPECT_EQ(scans, 1);
    EXPECT_NE(git(project, {"rev-parse", "--verify", "HEAD"}).exit_code, 0);
    ASSERT_TRUE(prepare_history_repository(project, scanning));
    EXPECT_EQ(scans, 2);
    EXPECT_EQ(git(project, {"ls-files"}).output, ".gitignore\nmain.tex\n");
    // With a commit on HEAD the function is not called at all: it would fail, yet the preparation
    // succeeds and the count stays at 2.
    ASSERT_TRUE(prepare_history_repository(project, failing));
    EXPECT_EQ(scans, 2);
    EXPECT_EQ(git(project, {"rev-list", "--count", "HEAD"}).output, "1\n");
}

TEST(HistoryRepository, EnclosingRepositoryIsUsedWithEscapedPrefix) {
    testing::TempDir dir;
    testing::git_init(dir.path());
    write_bytes(dir / "README.md", "top\n");
    git(dir.path(), {"add", "README.md"});
    git(dir.path(), {"commit", "-qm", "top"});
    auto project = dir / "papers" / "My Thesis #2";
    write_bytes(project / "main.tex", "x\n");
    ASSERT_TRUE(prepare(project));
    EXPECT_FALSE(std::filesystem::exists(project / ".git"));
    EXPECT_FALSE(std::filesystem::exists(project / ".gitignore"));
    auto exclude = testing::read_text(dir / ".git" / "info" / "exclude");
    EXPECT_NE(exclude.find("/papers/My\\ Thesis\\ \\#2/.codexorvel/"), std::string::npos);
    // HEAD has a commit already: no first commit is made.
    EXPECT_EQ(git(dir.path(), {"rev-list", "--count", "HEAD"}).output, "1\n");
}

// The user deleted the project's `.git`; the history state, which lists the first version as
// completed, outlived it. The next preparation makes the first version again, and records later
// steps on top of it.
TEST(HistoryRepository, FirstVersionIsMadeAgainAfterTheRepositoryWasDeleted) {
    testing::TempDir dir;
    auto project = dir / "p";
    write_bytes(project / "main.tex", "x\n");
    ASSERT_TRUE(prepare(project));
    std::filesystem::remove_all(project / ".git");
    auto state = testing::stored_history_state(project);
    ASSERT_TRUE(state);
    ASSERT_EQ(state->completed, std::vector<std::string>{"initial"});
    // The changed text tells the new first version from the old one: "y\n" in HEAD can only come
    // from a commit made after the deletion.
    write_bytes(project / "main.tex", "y\n");

    ASSERT_TRUE(prepare(project));
    EXPECT_EQ(git(project, {"rev-list", "--count", "HEAD"}).output, "1\n");
    EXPECT_EQ(git(project, {"show", "HEAD:main.tex"}).output, "y\n");
    EXPECT_NE(git(project, {"log", "-1", "--format=%B"}).output.find("Orvel-Operation: initial"),
              std::string::npos);
    state = testing::stored_history_state(project);
    ASSERT_TRUE(state);
    // The id was in the list before the second first version was made, and it is not added twice.
    EXPECT_EQ(state->completed, std::vector<std::string>{"initial"});
    EXPECT_TRUE(state->pending.empty());
    testing::expect_repository_sound(project);
}

TEST(HistoryRepository, UnopenableDotGitIsRefused) {
    testing::TempDir dir;
    auto project = dir / "p";
    // A .git that is a file with a "gitdir:" line points to a repository elsewhere, as in git's
    // worktrees. Its target does not exist, and the preparation reports that instead of making a
    // new repository in its place.
    write_bytes(project / ".git", "gitdir: /nowhere\n");
    EXPECT_EQ(testing::error_of(prepare(project)),
              "Existing .git cannot be opened; repair it before using document history");
}

// The legacy repository is opened through the held project folder's handle path; the failure
// names the project's own folder.
TEST(HistoryRepository, ACorruptLegacyRepositoryIsNamedByTheProjectsPath) {
    testing::TempDir dir;
    auto project = dir / "p";
    write_bytes(project / ".codexorvel" / "history" / "junk", "not a repository\n");
    auto refused = prepare(project);
    ASSERT_FALSE(refused);
    const auto& text = refused.error();
    EXPECT_TRUE(text.starts_with("Corrupt legacy history repo: ")) << text;
    // The temporary folder may itself be reached through a link, so the path is resolved before it
    // is looked for in the message. A /proc/self/fd/ path would mean nothing to the user, as it
    // holds only while this process has the folder open.
    auto named = std::filesystem::canonical(project) / ".codexorvel" / "history";
    EXPECT_NE(text.find(named.string()), std::string::npos) << text;
    EXPECT_EQ(text.find("/proc/self/fd/"), std::string::npos) << text;
}

TEST(HistoryRepository, MigratesLegacyLayoutAndRefusesLinks) {
    testing::TempDir dir;
    auto project = dir / "p";
    testing::make_legacy_history(project);
    write_bytes(project / ".codexorvel" / "history-exclude", "legacy-exclude\n");
    ASSERT_TRUE(prepare(project));
    EXPECT_TRUE(std::filesystem::is_directory(project / ".git"));
    EXPECT_NE(git(project, {"log", "--format=%s"}).output.find("legacy"), std::string::npos);
    // git config exits with an error when a key is not set. The setting is gone after the
    // migration, and the rules of the old exclude file now open .git/info/exclude.
    EXPECT_NE(git(project, {"config", "core.excludesfile"}).exit_code, 0);
    EXPECT_TRUE(
        testing::read_text(project / ".git" / "info" / "exclude").starts_with("legacy-exclude\n"));

    // A legacy folder that is a link is never followed.
    auto outside = dir / "outside";
    testing::git_init(outside);
    auto linked = dir / "q";
    std::filesystem::create_directories(linked / ".codexorvel");
    std::filesystem::create_directory_symlink(outside, linked / ".codexorvel" / "history");
    auto refused = prepare(linked);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("History migration failed: ")) << refused.error();
    // The repository behind the link is still whole in its own place, so the refusal moved nothing
    // out of it.
    EXPECT_TRUE(std::filesystem::exists(outside / ".git"));
    EXPECT_FALSE(std::filesystem::exists(linked / ".git"));
}

TEST(HistoryRepository, EmptyClaudeLayoutIsLeftAndANewRepositoryCreated) {
    testing::TempDir dir;
    auto project = dir / "p";
    std::filesystem::create_directories(project / ".claudeorvel" / "history.git" / ".git");
    write_bytes(project / "a.tex", "a\n");
    auto opening = ProjectHandle::open(project);
    ASSERT_TRUE(opening) << opening.error();
    // An old layout whose .git is an empty folder holds no history to migrate. value_or(false)
    // makes a failed check count as "not empty", so an error cannot pass this test.
    EXPECT_TRUE(legacy_history_is_empty(*opening, ".claudeorvel/history.git").value_or(false));
    ASSERT_TRUE(prepare(project));
    EXPECT_TRUE(std::filesystem::exists(project / ".claudeorvel" / "history.git" / ".git"));
    EXPECT_EQ(git(project, {"ls-files"}).output, ".gitignore\na.tex\n");
}

// The check of an old layout reads through the project's opening: a link on the way (planted,
// or put in place of ".git" between the listing and its opening) is named by its path and never
// entered, and a pipe or socket counts as an entry without being opened.
TEST(HistoryRepository, TheOldLayoutCheckNeverEntersALink) {
    namespace fs = std::filesystem;
    struct Case {
        const char* what;
        std::function<void(const fs::path& project, const fs::path& outside)> arrange;
        const char* swapped_listing; // the entry swapped for a link to `outside` once listed
        std::string expected;        // the failure, or "true" / "false"
    };
    // An ASSERT in a lambda leaves only the lambda, not the test; it also needs a void return
    // type, which this one has.
    auto make_fifo = [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); };
    // An expected text that starts with '/' is a path inside the project and gets the project's
    // folder put before it below; the others are compared as they stand.
    const std::vector<Case> cases = {
        {".claudeorvel is a link",
         [](const fs::path& project, const fs::path& outside) {
             fs::remove_all(project / ".claudeorvel");
             fs::create_directory_symlink(outside, project / ".claudeorvel");
         },
         nullptr, ".claudeorvel: a symbolic link; it is not followed"},
        {".git swapped for a link once listed", [](const fs::path&, const fs::path&) {}, ".git",
         "/.claudeorvel/history.git/.git: a symbolic link; it is not followed"},
        {"a pipe beside .git",
         [&](const fs::path& project, const fs::path&) {
             // Opening a pipe for reading can block until a writer comes, so a check that opened
             // this one could hang. It counts as an entry, and the layout is therefore not empty.
             make_fifo(project / ".claudeorvel" / "history.git" / "pipe");
         },
         nullptr, "false"},
        {"a pipe inside .git",
         [&](const fs::path& project, const fs::path&) {
             make_fifo(project / ".claudeorvel" / "history.git" / ".git" / "pipe");
         },
         nullptr, "false"},
        {"nothing but an empty .git", [](const fs::path&, const fs::path&) {}, nullptr, "true"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempDir dir;
        auto project = dir / "p";
        auto outside = dir / "outside";
        fs::create_directories(project / ".claudeorvel" / "history.git" / ".git");
        // The folder outside mirrors the old layout but has a file in its .git. A check that went
        // through a link would find that file and answer "false" instead of naming the link.
        write_bytes(outside / "history.git" / ".git" / "HEAD", "outside\n");
        auto before = testing::tree_snapshot(outside);
        c.arrange(project, outside);
        bool swapped = false;
        if (c.swapped_listing)
            set_folder_entry_hook([&](const std::string& name) {
                // The swap happens once, at the moment the entry has been listed but not yet
                // opened. The real folder is removed first, because a link cannot be made at a
                // name that is taken.
                if (swapped || name != c.swapped_listing)
                    return;
                swapped = true;
                auto place = project / ".claudeorvel" / "history.git" / name;
                fs::remove_all(place);
                fs::create_directory_symlink(outside / "history.git" / ".git", place);
            });
        auto opening = ProjectHandle::open(project);
        ASSERT_TRUE(opening) << opening.error();
        auto empty = legacy_history_is_empty(*opening, ".claudeorvel/history.git");
        set_folder_entry_hook(nullptr);
        // This guards the test itself: if the hook did not fire in the swap case, the check would
        // have seen a plain empty folder and no race at all.
        EXPECT_EQ(swapped, c.swapped_listing != nullptr);
        std::string answer = empty ? (*empty ? "true" : "false") : empty.error();
        if (c.expected.starts_with('/'))
            EXPECT_EQ(answer, project.string() + c.expected);
        else
            EXPECT_EQ(answer, c.expected);
        EXPECT_EQ(testing::tree_snapshot(outside), before);
    }
}

TEST(HistoryState, ReadingRulesAndStoredForm) {
    struct Case {
        const char* text;
        bool readable;
    };
    // The top-level fields may be missing and unknown ones are ignored, but an operation needs its
    // patch and "restoring" needs more than its operation id. A content is null or a list of whole
    // numbers from 0 to 255, so 256, 1.0 and a string are refused. A repeated key is refused at
    // the top and inside a patch, as are invalid UTF-8, empty text and anything after the closing
    // brace.
    const Case cases[] = {
        {"{}", true},
        {"", false},
        {R"({"pending":[{"id":"a","branch":"b","message":"m"}]})", false},
        {R"({"pending":[{"id":"a","branch":"b","message":"m","patch":{"x":"str"}}]})", false},
        {R"({"pending":[{"id":"a","branch":"b","message":"m","patch":{"x":[256]}}]})", false},
        {R"({"warning":"w","warning":"v"})", false},
        {R"({"pending":[{"id":"a","branch":"b","message":"m","patch":{"x":[1],"y":null}}],"extra":1})",
         true},
        {R"({"pending":[{"id":"a","branch":"b","message":"m","patch":{"x":[1],"x":[2]}}]})", false},
        {R"({"pending":[{"id":"a","branch":"b","message":"m","patch":{"x":[1.0]}}]})", false},
        {"{\"warning\":\"\xff\"}", false},
        {R"({"restoring":{"operationId":"r","checkpoint":null,"version":"v"}})", true},
        {R"({"restoring":{"operationId":"r"}})", false},
        {"{} x", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_history_state(c.text).has_value(), c.readable) << c.text;

    HistoryState state;
    EXPECT_EQ(serialize_history_state(state),
              "{\n  \"includePrompt\": false,\n  \"warning\": null,\n  \"pending\": [],\n"
              "  \"completed\": []\n}");
    Operation operation{
        "id", "refs/heads/main", std::nullopt, "m", {{"a", Bytes{1, 2}}, {"b", std::nullopt}}};
    state.pending.push_back(operation);
    auto text = serialize_history_state(state);
    // The text is parsed and written again by the JSON library with an indent of two; equality
    // shows that the state's own writer agrees with it in key order and spacing.
    EXPECT_EQ(text, OrderedJson::parse(text).dump(2)) << "the pretty form of the generic writer";
    auto back = parse_history_state(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->pending[0].patch, operation.patch);
}

// The stored form of a state with a pending operation, byte for byte as it has always been
// written: every byte of a content on a line of its own at the depth of its list.
TEST(HistoryState, StoredFormIsUnchanged) {
    HistoryState state;
    state.include_prompt = true;
    // The byte values sit at the edges of one, two and three digits. The other two files keep two
    // cases apart: an empty list is an empty file, null is a removed one.
    state.pending.push_back(Operation{
        "op",
        "refs/heads/main",
        std::nullopt,
        "m",
        {{"a.tex", Bytes{0, 9, 10, 99, 100, 255}}, {"b.tex", Bytes{}}, {"c.tex", std::nullopt}}});
    state.completed = {"old"};
    const std::string golden = R"golden({
  "includePrompt": true,
  "warning": null,
  "pending": [
    {
      "id": "op",
      "branch": "refs/heads/main",
      "head": null,
      "message": "m",
      "patch": {
        "a.tex": [
          0,
          9,
          10,
          99,
          100,
          255
        ],
        "b.tex": [],
        "c.tex": null
      }
    }
  ],
  "completed": [
    "old"
  ]
})golden";
    EXPECT_EQ(serialize_history_state(state), golden);
    testing::TempDir dir;
    ASSERT_TRUE(testing::store_history_state(dir.path(), state));
    EXPECT_EQ(testing::read_text(history_state_path(dir.path())), golden);
    // Contents larger than the writer's buffer reach the file in pieces, the same text.
    state.pending.push_back(Operation{
        "big",
        "refs/heads/main",
        std::string(40, 'a'),
        "n\"q",
        {{"x/big.bin", Bytes(150000, 37)}, {"y.tex", Bytes(70000, 255)}, {"z", std::nullopt}}});
    // The warning adds a character of two bytes in UTF-8, and the message above has a quote to
    // escape. In the new operation each byte of value 37 takes a line of 14 characters with its
    // indent, comma and line end, so x/big.bin alone comes to about 2.1 million characters.
    state.warning = "w\xc3\xa9";
    ASSERT_TRUE(testing::store_history_state(dir.path(), state));
    EXPECT_EQ(testing::read_text(history_state_path(dir.path())), serialize_history_state(state));
    auto read = parse_history_state(golden);
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->pending.size(), 1u);
    // The state has two operations by now, but the golden text was taken from the first, which is
    // still at index 0.
    EXPECT_EQ(read->pending[0].patch, state.pending[0].patch);
    EXPECT_EQ(read->completed, state.completed);
    EXPECT_TRUE(read->include_prompt);
}

TEST(HistoryState, LockSharingAndWarnings) {
    testing::TempDir dir;
    testing::git_init(dir.path());
    std::filesystem::create_directories(dir / "a");
    std::filesystem::create_directories(dir / "b");
    // Both folders lie in one repository and get the same lock, so recordings from either wait for
    // each other. A folder outside that repository has its own.
    EXPECT_EQ(history_lock(dir / "a"), history_lock(dir / "b"));
    testing::TempDir other;
    EXPECT_NE(history_lock(other.path()), history_lock(dir / "a"));

    set_history_warning(other.path(), "problem");
    EXPECT_EQ(testing::stored_history_state(other.path())->warning, "problem");
    write_bytes(history_state_path(other.path()), "not json");
    set_history_warning(other.path(), "lost");
    // A state that cannot be read is left as it is: the warning "lost" is dropped instead of
    // replacing a file that may still hold captured changes.
    EXPECT_EQ(testing::read_text(history_state_path(other.path())), "not json");
}

} // namespace
} // namespace quillora
