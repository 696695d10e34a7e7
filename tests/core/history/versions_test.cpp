/*
 * Runs the history's queries, labels and restores on a scratch project and compares the outcome
 * with the git command line, which reads the same repository. The fixture leaves two commits, and
 * the tests name them by the ids it stored: the first holds main.tex as "one", the second holds
 * "two" and adds a binary fig.bin. Races and failures are staged through process-wide hooks that
 * run inside the step under test, so a test clears its hook before it goes on. Refusals are
 * compared by their text, and the files, tags or commits they must leave alone are checked
 * afterwards.
 */
#include "core/history/history_repository.hpp"
#include "core/history/history_state.hpp"
#include "core/history/labels.hpp"
#include "core/history/project_access.hpp"
#include "core/history/queries.hpp"
#include "core/history/recording.hpp"
#include "core/history/restore.hpp"
#include "core/history/snapshots.hpp"
#include "core/projects/tree_scan.hpp"
#include "platform/runtime/memory_account.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/support/stated_whole.hpp"
#include "tests/support/stored_history_state.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

namespace quillora {
namespace {

using testing::git;
using testing::write_bytes;

class Versions : public ::testing::Test {
  protected:
    void SetUp() override {
        write_bytes(project() / "main.tex", "one\n");
        ASSERT_TRUE(prepare_history_repository(project(), *scan_workspace_files(project())));
        m_first = head();
        write_bytes(project() / "main.tex", "two\n");
        // The length is given because the text starts with a zero byte: built from the bare
        // literal, the string would be empty. That zero byte is also what makes the file binary in
        // the diff and file tests.
        write_bytes(project() / "fig.bin", std::string("\0\1\2", 3));
        ASSERT_TRUE(snapshot_history(project(), "docs(history): second"));
        m_second = head();
    }
    std::filesystem::path project() const { return m_dir / "p"; }
    // rev-parse ends its answer with a newline, which is cut so that the id can be compared and
    // passed back as an argument.
    std::string head() const {
        auto out = git(project(), {"rev-parse", "HEAD"}).output;
        return out.substr(0, out.find('\n'));
    }
    testing::TempDir m_dir;
    std::string m_first, m_second;
};

TEST_F(Versions, ListPagesAndLabels) {
    // The numbers are the most entries to return and how many of the newest to skip.
    auto all = history_log(project(), 50, 0);
    ASSERT_TRUE(all) << all.error();
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0].id, m_second);
    // The paths come sorted, and the added file counts as changed just like the modified one.
    EXPECT_EQ((*all)[0].changed_files, (std::vector<std::string>{"fig.bin", "main.tex"}));
    // A limit of 0 means no entries rather than no limit, and skipping 5 of 2 commits gives an
    // empty page, not an error.
    EXPECT_EQ(history_log(project(), 0, 0)->size(), 0u);
    EXPECT_EQ(history_log(project(), 50, 5)->size(), 0u);
    ASSERT_EQ(history_log(project(), 1, 1)->size(), 1u);
    // Skipping one of (second, first) and taking one leaves the first commit.
    EXPECT_EQ((*history_log(project(), 1, 1))[0].id, m_first);

    ASSERT_TRUE(add_history_label(project(), m_first, "draft/v1"));
    ASSERT_TRUE(add_history_label(project(), m_first, "submitted"));
    // An annotated tag's reference names a tag object, not the commit, so the log has to follow it
    // to list "final" at the first commit.
    git(project(), {"tag", "-a", "-m", "annotated", "final", m_first});
    // A label in use is refused, not moved: the list below still finds "submitted" at the first
    // commit.
    EXPECT_TRUE(testing::error_of(add_history_label(project(), m_second, "submitted"))
                    .starts_with("Failed to create label: "));
    auto labels = (*history_log(project(), 50, 0))[1].labels;
    std::sort(labels.begin(), labels.end());
    EXPECT_EQ(labels, (std::vector<std::string>{"draft/v1", "final", "submitted"}));
    // Names git refuses for a tag: empty, with a space, with "..", or starting with a dash.
    for (const char* bad : {"", "has space", "a..b", "-x/../y"})
        EXPECT_TRUE(testing::error_of(add_history_label(project(), m_first, bad))
                        .starts_with("Failed to create label: "))
            << bad;
    EXPECT_TRUE(remove_history_label(project(), "draft/v1"));
    EXPECT_TRUE(testing::error_of(remove_history_label(project(), "draft/v1"))
                    .starts_with("Label not found: "));
    // Taken as a path below .git/refs/tags this name would reach .git/HEAD. It must count as an
    // unknown label, and the check after it shows that HEAD still resolves.
    EXPECT_TRUE(testing::error_of(remove_history_label(project(), "../../HEAD"))
                    .starts_with("Label not found: "));
    EXPECT_EQ(git(project(), {"rev-parse", "--verify", "-q", "HEAD"}).exit_code, 0);
    // The label name is fine here, so the refusal can only come from the id, which is not
    // hexadecimal.
    EXPECT_TRUE(testing::error_of(add_history_label(project(), "zz", "x"))
                    .starts_with("Invalid snapshot_id: "));
}

// Labels deleted as git deletes tags, loose or packed, lightweight or annotated: the packed list
// keeps every other line (the peeled ones among them), the reflog goes with the tag, and no empty
// folder of a removed "a/b" keeps a label "a" from being made afterwards.
TEST_F(Versions, LabelsAreDeletedAsGitDeletesTags) {
    // By default git keeps no reflog for tags. With "always" each new tag gets one, so there is a
    // log file whose removal can be checked.
    ASSERT_EQ(git(project(), {"config", "core.logAllRefUpdates", "always"}).exit_code, 0);
    ASSERT_EQ(git(project(), {"tag", "-a", "-m", "kept", "kept", m_first}).exit_code, 0);
    // With -d, show-ref prints the annotated tag and a second line with the commit it peels to, so
    // a lost peeled line in the packed list changes this text.
    auto peeled_of_kept = [&] { return git(project(), {"show-ref", "-d", "kept"}).output; };
    const auto kept_before = peeled_of_kept();
    struct Case {
        const char* name;
        bool annotated;
        bool packed;
    };
    // Loose or packed crossed with lightweight or annotated. From the second case on "kept" is
    // packed too, so later removals must leave its lines alone.
    for (const Case& c : {Case{"draft/v1", false, false}, Case{"draft/v2", false, true},
                          Case{"a/b", true, false}, Case{"c/d", true, true}}) {
        SCOPED_TRACE(c.name);
        if (c.annotated) {
            ASSERT_EQ(git(project(), {"tag", "-a", "-m", "x", c.name, m_second}).exit_code, 0);
        } else {
            ASSERT_TRUE(add_history_label(project(), m_second, c.name));
            EXPECT_TRUE(std::filesystem::exists(project() / ".git/logs/refs/tags" / c.name));
        }
        if (c.packed) {
            // Packing moves the tag from its own file into packed-refs, so removing it means
            // rewriting that list instead of deleting a file.
            ASSERT_EQ(git(project(), {"pack-refs", "--all"}).exit_code, 0);
        }
        auto removed = remove_history_label(project(), c.name);
        ASSERT_TRUE(removed) << removed.error();
        EXPECT_NE(
            git(project(), {"rev-parse", "-q", "--verify", std::string("refs/tags/") + c.name})
                .exit_code,
            0);
        EXPECT_FALSE(std::filesystem::exists(project() / ".git/logs/refs/tags" / c.name));
        EXPECT_EQ(peeled_of_kept(), kept_before);
        // The folder the removed label's name began with is free for a label of that name.
        std::string first_part(c.name, std::string_view(c.name).find('/'));
        // For "draft/v1" the slash is at 5, so the name is "draft". A folder left at
        // refs/tags/draft, or at the same place under logs, would block the file this label needs.
        auto made = add_history_label(project(), m_first, first_part);
        ASSERT_TRUE(made) << made.error();
        // Removed at once, since a label "draft" would keep the next case from making "draft/v2".
        ASSERT_TRUE(remove_history_label(project(), first_part));
    }
    // A packed tag whose name holds the label's as a folder, or is one of its folders, refuses it
    // as git does: the two names cannot both be references (reflogs off, whose files clash too).
    ASSERT_EQ(git(project(), {"config", "core.logAllRefUpdates", "false"}).exit_code, 0);
    ASSERT_EQ(git(project(), {"tag", "p/q", m_first}).exit_code, 0);
    ASSERT_EQ(git(project(), {"tag", "r", m_first}).exit_code, 0);
    // Once packed, the tags have no files of their own, so the clash has to be found in the packed
    // list: "p" is a folder of "p/q", and "r/s" needs "r" as its folder.
    ASSERT_EQ(git(project(), {"pack-refs", "--all"}).exit_code, 0);
    for (const char* clash : {"p", "r/s"}) {
        EXPECT_TRUE(testing::error_of(add_history_label(project(), m_first, clash))
                        .starts_with("Failed to create label: "))
            << clash;
        // A refused label must not exist afterwards either.
        EXPECT_NE(git(project(), {"rev-parse", "-q", "--verify", std::string("refs/tags/") + clash})
                      .exit_code,
                  0)
            << clash;
    }
    // An empty folder left where a label goes (a killed step's) does not keep it from being made.
    std::filesystem::create_directories(project() / ".git/refs/tags/left/over");
    auto made = add_history_label(project(), m_first, "left/over");
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(git(project(), {"fsck", "--no-progress"}).exit_code, 0);
}

// A tag git changes between the step's reading and its writing is never overwritten or deleted:
// the step refuses, the tag stays as git left it, and no lock file of the step stays behind.
TEST_F(Versions, ALabelChangedByGitMeanwhileIsRefused) {
    // Gives the id with its newline, or an empty text when the tag does not exist.
    auto tag_of = [&](const std::string& name) {
        return git(project(), {"rev-parse", "-q", "--verify", "refs/tags/" + name}).output;
    };
    enum class Kind { Add, RemoveMoved, RemovePackedListChanged };
    for (Kind kind : {Kind::Add, Kind::RemoveMoved, Kind::RemovePackedListChanged}) {
        SCOPED_TRACE(static_cast<int>(kind));
        if (kind == Kind::RemoveMoved) {
            ASSERT_TRUE(add_history_label(project(), m_first, "v1"));
        }
        if (kind == Kind::RemovePackedListChanged) {
            ASSERT_TRUE(add_history_label(project(), m_first, "v1"));
            // Packed so that v1 stands in the packed list alone and its removal has to rewrite
            // that list.
            ASSERT_EQ(git(project(), {"pack-refs", "--all"}).exit_code, 0);
        }
        // The hook runs inside the label step, after it has read the tag and before it writes. The
        // git commands must succeed there, so the step cannot be holding git's lock files yet.
        set_label_hook([&](LabelStep at) {
            if (at != LabelStep::Writing)
                return;
            if (kind == Kind::RemovePackedListChanged) {
                // Here v1 itself stays the same; only the list around it is rewritten. Writing
                // back the list as read earlier would lose "other".
                EXPECT_EQ(git(project(), {"tag", "other", m_first}).exit_code, 0);
                EXPECT_EQ(git(project(), {"pack-refs", "--all"}).exit_code, 0);
            } else {
                // With -f the one command serves both kinds: it creates v1 where the label was
                // about to be added and moves it where it was about to be removed.
                EXPECT_EQ(git(project(), {"tag", "-f", "v1", m_second}).exit_code, 0);
            }
        });
        auto done = kind == Kind::Add ? add_history_label(project(), m_first, "v1")
                                      : remove_history_label(project(), "v1");
        // Cleared before the next round, whose preparing add_history_label would otherwise run
        // this round's hook.
        set_label_hook({});
        EXPECT_FALSE(done);
        // Where git made or moved v1 it names the second commit; where only the packed list
        // changed it still names the first.
        EXPECT_EQ(tag_of("v1"),
                  (kind == Kind::RemovePackedListChanged ? m_first : m_second) + "\n");
        EXPECT_FALSE(std::filesystem::exists(project() / ".git/refs/tags/v1.lock"));
        EXPECT_FALSE(std::filesystem::exists(project() / ".git/packed-refs.lock"));
        ASSERT_EQ(git(project(), {"tag", "-d", "v1"}).exit_code, 0);
        // "other" exists in just one of the kinds, so this exit code is not checked.
        git(project(), {"tag", "-d", "other"});
    }
}

TEST_F(Versions, DiffAndFileAt) {
    auto diff = diff_snapshots(project(), m_first, m_second);
    ASSERT_TRUE(diff) << diff.error();
    // Entries come in path order, so fig.bin is at 0 and main.tex at 1.
    ASSERT_EQ(diff->size(), 2u);
    EXPECT_EQ((*diff)[0].file_path, "fig.bin");
    EXPECT_EQ((*diff)[0].status, "added");
    EXPECT_FALSE((*diff)[0].new_content) << "binary content is null";
    EXPECT_EQ((*diff)[1].status, "modified");
    EXPECT_EQ((*diff)[1].old_content, "one\n");
    EXPECT_EQ((*diff)[1].new_content, "two\n");
    EXPECT_EQ(diff_snapshots(project(), m_first, m_first)->size(), 0u);
    // The direction matters: read from second to first, the added fig.bin is a deleted one.
    EXPECT_EQ((*diff_snapshots(project(), m_second, m_first))[0].status, "deleted");
    EXPECT_TRUE(testing::error_of(diff_snapshots(project(), "xyz", m_first))
                    .starts_with("Invalid from_id: "));
    // Forty hexadecimal digits are a well-formed id, so this passes the format check and fails at
    // the lookup, with another message than "xyz".
    EXPECT_TRUE(testing::error_of(diff_snapshots(project(), m_first, std::string(40, 'a')))
                    .starts_with("Commit not found: "));

    EXPECT_EQ(file_at_snapshot(project(), m_first, "main.tex").value_or("?"), "one\n");
    // A binary file is an error when asked for alone, while a diff lists it with null content.
    EXPECT_EQ(testing::error_of(file_at_snapshot(project(), m_second, "fig.bin")), "Binary file");
    EXPECT_TRUE(testing::error_of(file_at_snapshot(project(), m_first, "fig.bin"))
                    .starts_with("File not found in snapshot: "));
}

// A restore moves no branch back: it commits the edits on disk as a checkpoint, then commits the
// old version's files on top, so both the edits and the later versions stay reachable.
TEST_F(Versions, RestoreWithCheckpoint) {
    write_bytes(project() / "main.tex", "edited\n");
    auto restored = restore_history(project(), m_first);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(restored->message.substr(0, restored->message.find('\n')),
              "docs(history): restore version " + m_first.substr(0, 8));
    EXPECT_EQ(testing::read_text(project() / "main.tex"), "one\n");
    // The second version tracks fig.bin and the first does not, so restoring the first deletes it.
    EXPECT_FALSE(std::filesystem::exists(project() / "fig.bin"));
    auto subjects = git(project(), {"log", "--format=%s"}).output;
    EXPECT_EQ(subjects, "docs(history): restore version " + m_first.substr(0, 8) +
                            "\ndocs(history): checkpoint before restore\ndocs(history): second\n"
                            "docs(history): initial document\n");
    EXPECT_EQ(git(project(), {"show", "HEAD~1:main.tex"}).output, "edited\n");
    testing::expect_repository_sound(project());
    EXPECT_EQ(git(project(), {"status", "--porcelain"}).output, "");

    // Restoring what HEAD holds makes no commit and answers with HEAD's id.
    auto same = restore_history(project(), head());
    ASSERT_TRUE(same) << same.error();
    EXPECT_EQ(same->id, head());
    EXPECT_TRUE(same->changed_files.empty());
}

TEST_F(Versions, RestoreRefusalsChangeNothing) {
    write_bytes(project() / "main.tex", "edited\n");
    // With --cached the file leaves the index but stays on disk. The edit of main.tex is not
    // staged, so the commit below does not take it.
    git(project(), {"rm", "-q", "--cached", "fig.bin"});
    git(project(), {"commit", "-qm", "untrack"});
    // fig.bin is now untracked on disk, and the second version holds it.
    EXPECT_EQ(testing::error_of(restore_history(project(), m_second)),
              "Untracked file would be overwritten: fig.bin");
    EXPECT_EQ(testing::read_text(project() / "main.tex"), "edited\n");
    EXPECT_FALSE(restore_history(project(), "nothex"));
    git(project(), {"checkout", "-q", "--detach"});
    // The first version holds no fig.bin, so the untracked file cannot be the cause here; the
    // detached HEAD is.
    EXPECT_EQ(testing::error_of(restore_history(project(), m_first)),
              "History paused: check out a branch before committing");
}

TEST_F(Versions, FailedRestoreRollsBack) {
    // The restore's own recording meets a merge started by another program after the files were
    // written: the files go back to the checkpoint and the restore operation is withdrawn.
    write_bytes(project() / "main.tex", "edited\n");
    write_bytes(project() / "extra.tex", "extra\n");
    int captured = 0;
    auto merge_head = project() / ".git" / "MERGE_HEAD";
    set_recording_hook([&](RecordingStep step) {
        // The first capture is the checkpoint's and the second the restore's own, so the merge
        // appears after the checkpoint is committed. Other steps are not counted.
        if (step == RecordingStep::Captured && ++captured == 2)
            write_bytes(merge_head, head() + "\n");
    });
    auto restored = restore_history(project(), m_first);
    set_recording_hook(nullptr);
    EXPECT_EQ(testing::error_of(restored),
              "History paused during a Git merge, rebase or other operation");
    // The faked merge is removed before the repository is inspected.
    std::filesystem::remove(merge_head);
    EXPECT_EQ(testing::read_text(project() / "main.tex"), "edited\n");
    // The checkpoint recorded extra.tex and the first version lacks it, so the restore had deleted
    // it; its return, like fig.bin's, shows that deletions are undone as well as edits.
    EXPECT_EQ(testing::read_text(project() / "extra.tex"), "extra\n");
    EXPECT_TRUE(std::filesystem::exists(project() / "fig.bin"));
    EXPECT_EQ(git(project(), {"log", "-1", "--format=%s"}).output,
              "docs(history): checkpoint before restore\n");
    auto state = testing::stored_history_state(project());
    EXPECT_TRUE(state->pending.empty());
    testing::expect_repository_sound(project());
}

// The texts a query reads are counted in the process's whole while they are read (each blob
// beside its text), and a diff whose next text would take them past the whole is refused before
// that text is loaded, naming the file.
TEST_F(Versions, TextsReadAreCountedAndADiffPastTheWholeIsRefusedAtOnce) {
    const std::size_t mib = std::size_t{1} << 20;
    // A text is 1.5 MiB. One file needs 3 MiB, blob and text together. In the diff the second file
    // comes on top of the first one's text: 1.5 + 3 = 4.5 MiB, which fits in 8 but not in 4.
    const std::size_t text = mib + mib / 2;
    write_bytes(project() / "a.tex", std::string(text, 'a'));
    write_bytes(project() / "b.tex", std::string(text, 'b'));
    ASSERT_TRUE(snapshot_history(project(), "docs(history): texts"));
    const auto third = head();
    struct Row {
        const char* name;
        std::size_t whole;
        bool diff; // else the file at the version
        std::size_t counted_at_least;
        std::string refusal; // none: answered
    };
    const Row rows[] = {
        {"a file at a version, counted", 4 * mib, false, 2 * text, ""},
        {"a diff within the whole, counted", 8 * mib, true, 3 * text, ""},
        {"a diff past the whole", 4 * mib, true, 0,
         "b.tex beside the texts read before it (" + std::to_string(3 * text) +
             " bytes): larger than the " + std::to_string(4 * mib) + " bytes the program may hold"},
    };
    auto& account = MemoryAccount::process();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testing::StatedWhole whole(row.whole);
        // The peak starts afresh for each row, or an earlier row's higher one would satisfy the
        // check.
        account.restart_peak();
        std::string error;
        if (row.diff) {
            auto diff = diff_snapshots(project(), m_second, third);
            error = testing::error_of(diff);
            if (diff) {
                ASSERT_EQ(diff->size(), 2u);
                EXPECT_EQ((*diff)[1].new_content.value_or("").size(), text);
            }
        } else {
            auto file = file_at_snapshot(project(), third, "a.tex");
            error = testing::error_of(file);
            EXPECT_EQ(file.value_or("").size(), row.refusal.empty() ? text : 0u);
        }
        EXPECT_EQ(error, row.refusal);
        EXPECT_GE(account.peak(), row.counted_at_least);
        // The counts must be back at zero once the row's result is gone, after a refusal too.
        EXPECT_EQ(account.counted(), 0u);
    }
}

} // namespace
} // namespace quillora
