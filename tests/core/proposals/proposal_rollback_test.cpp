// Applications that cannot finish: undone from their journal so that the proposal and the project
// are free again, at once, at the next start or on a discard; and what an application keeps of
// the files it writes (permission bits) and leaves beside them (no temporaries).
#include "core/history/history_state.hpp"
#include "core/history/restore.hpp"
#include "core/history/snapshots.hpp"
#include "core/proposals/file_changes.hpp"
#include "core/proposals/journal.hpp"
#include "core/proposals/proposal_application.hpp"
#include "core/proposals/proposal_operations.hpp"
#include "core/proposals/proposal_store.hpp"
#include "core/review/project_lock.hpp"
#include "core/review/review_store.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/core/proposals/killed_application.hpp"
#include "tests/core/proposals/proposal_fixture.hpp"
#include "tests/support/driver_session.hpp"
#include "tests/support/forked_child.hpp"
#include "tests/support/stored_history_state.hpp"
#include "tests/support/unprivileged_thread.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::git;
using testing::longest_path;
using testing::mode_of;
using testing::record_of;
using testing::run_operation;

constexpr const char* k_uuid = "0b0c3e5e-6f4d-4b1a-9c2d-3e4f5a6b7c8d";

// Makes the proposal's current snapshot also add `path` (as an agent could in its workspace).
void add_to_snapshot(const testing::ProposalProject& project, const Proposal& proposal,
                     const std::string& path, const std::string& text) {
    testing::TestBackend test(project.folder());
    auto snapshot = load_proposal_snapshot(test.backend, proposal);
    ASSERT_TRUE(snapshot) << snapshot.error();
    snapshot->after[path] = testing::bytes_of(text);
    ASSERT_TRUE(store_review(*proposal_snapshot_path(test.backend, proposal), *snapshot));
}

bool project_unlocked(const testing::ProposalProject& project) {
    testing::TestBackend test(project.folder());
    return check_project_unlocked(test.backend, project.id()).has_value();
}

using testing::apply_killed_at;

TEST(ProposalRollback, FailedApplicationIsUndoneAtOnce) {
    testing::ProposalProject project({{"a.tex", "a\n"}, {"z.tex", "z\n"}});
    auto proposal = project.make_proposal({{"a.tex", "A\n"}, {"z.tex", "Z\n"}});
    auto too_long = longest_path(project.root());
    add_to_snapshot(project, proposal, too_long, "deep\n");
    auto before = testing::read_tree(project.root());

    auto applied = run_operation(project, proposal, "proposal_apply");
    ASSERT_FALSE(applied);
    const std::string message = too_long + ": File name too long (os error 36)";
    EXPECT_EQ(applied.error(), message);
    // "a.tex" was written before the long path failed; it is back as it was.
    EXPECT_EQ(testing::read_tree(project.root()), before);
    EXPECT_EQ(git(project.root(), {"status", "--porcelain"}).output, "");
    auto record = record_of(project, proposal);
    EXPECT_EQ(record.state, "ready");
    EXPECT_EQ(record.error, message);
    EXPECT_FALSE(fs::exists(project.proposal_folder(proposal.id) / "application.json"));

    // A restart finds nothing to do; the proposal can be discarded and frees the project.
    { testing::TestBackend restarted(project.folder()); }
    EXPECT_EQ(record_of(project, proposal).state, "ready");
    EXPECT_FALSE(project_unlocked(project));
    auto discarded = run_operation(project, proposal, "proposal_discard");
    ASSERT_TRUE(discarded) << discarded.error();
    EXPECT_TRUE(project_unlocked(project));
    EXPECT_EQ(testing::read_tree(project.root()), before);
}

TEST(ProposalRollback, RecoveryUndoesWhatCannotBeFinished) {
    testing::ProposalProject project({{"a.tex", "a\n"}, {"b.tex", "b\n"}});
    auto proposal = project.make_proposal({{"a.tex", "A\n"}, {"b.tex", std::nullopt}});
    auto before = testing::read_tree(project.root());
    ASSERT_EQ(apply_killed_at(project, proposal, ApplyStep::FirstFileWritten), 42);
    ASSERT_EQ(testing::read_text(project.root() / "a.tex"), "A\n");
    // The journal now also names a path that can never be written.
    auto journal_path = project.proposal_folder(proposal.id) / "application.json";
    auto read = read_journal_file(journal_path, ShutdownCheck(), RoomWait::AtOnce);
    ASSERT_TRUE(read) << read.error();
    auto& journal = read->journal;
    auto too_long = longest_path(project.root());
    journal.after[too_long] = testing::bytes_of("deep\n");
    testing::write_text(journal_path, *serialize_journal(journal));

    { testing::TestBackend restarted(project.folder()); }
    EXPECT_EQ(testing::read_tree(project.root()), before);
    auto record = record_of(project, proposal);
    EXPECT_EQ(record.state, "ready");
    EXPECT_EQ(record.error, too_long + ": File name too long (os error 36)");
    EXPECT_FALSE(fs::exists(journal_path));
    EXPECT_EQ(git(project.root(), {"rev-list", "--count", "HEAD"}).output, "1\n");
}

// An application killed half-way, whose folder not yet written is then swapped for a link: the
// replay cannot scan the project, and undoes what it can see of the application; the files
// behind the link, which nothing shows the application wrote, are not named as "not undone",
// and nothing is written through the link. The proposal is free again, and a discard frees the
// project.
TEST(ProposalRollback, AnApplicationThatCannotBeReplayedIsUndoneAsFarAsItCanBeSeen) {
    testing::ProposalProject project({{"sub/a.tex", "a\n"}, {"b.tex", "b\n"}});
    auto proposal = project.make_proposal({{"sub/a.tex", "A\n"}, {"b.tex", "B\n"}});
    ASSERT_EQ(apply_killed_at(project, proposal, ApplyStep::HalfFilesWritten), 42);
    // The folder is swapped for a link: neither finishing nor undoing may go through it.
    auto root = project.root();
    ASSERT_EQ(testing::read_text(root / "b.tex"), "B\n");
    fs::rename(root / "sub", project.folder() / "elsewhere");
    fs::create_directory_symlink(project.folder() / "elsewhere", root / "sub");
    { testing::TestBackend restarted(project.folder()); }
    auto record = record_of(project, proposal);
    EXPECT_EQ(record.state, "ready");
    ASSERT_TRUE(record.error);
    EXPECT_TRUE(record.error->starts_with("Cannot isolate symbolic link: ")) << *record.error;
    EXPECT_EQ(record.error->find("not undone"), std::string::npos) << *record.error;
    EXPECT_FALSE(fs::exists(project.proposal_folder(proposal.id) / "application.json"));
    EXPECT_EQ(testing::read_text(root / "b.tex"), "b\n");
    auto recovered = run_operation(project, proposal, "proposal_recover");
    ASSERT_TRUE(recovered) << recovered.error();
    EXPECT_FALSE(project_unlocked(project));

    auto discarded = run_operation(project, proposal, "proposal_discard");
    ASSERT_TRUE(discarded) << discarded.error();
    EXPECT_EQ(record_of(project, proposal).state, "discarded");
    EXPECT_EQ(testing::read_text(root / "b.tex"), "b\n");
    EXPECT_EQ(testing::read_text(project.folder() / "elsewhere/a.tex"), "a\n")
        << "nothing is written through the link";
    EXPECT_TRUE(project_unlocked(project));
}

// An interrupted application that waits for its branch to come back stays "applying"; a discard
// ends it and undoes what its journal shows it wrote.
TEST(ProposalRollback, DiscardUndoesAnApplicationThatWaitsForItsBranch) {
    testing::ProposalProject project({{"sub/a.tex", "a\n"}, {"b.tex", "b\n"}});
    auto proposal = project.make_proposal({{"sub/a.tex", "A\n"}, {"b.tex", "B\n"}});
    auto before = testing::read_tree(project.root());
    ASSERT_EQ(apply_killed_at(project, proposal, ApplyStep::HalfFilesWritten), 42);
    git(project.root(), {"commit", "-q", "--allow-empty", "-m", "elsewhere"});
    { testing::TestBackend restarted(project.folder()); }
    EXPECT_EQ(record_of(project, proposal).state, "applying");
    EXPECT_EQ(testing::read_text(project.root() / "b.tex"), "B\n");

    auto discarded = run_operation(project, proposal, "proposal_discard");
    ASSERT_TRUE(discarded) << discarded.error();
    EXPECT_EQ(record_of(project, proposal).state, "discarded");
    EXPECT_FALSE(fs::exists(project.proposal_folder(proposal.id) / "application.json"));
    EXPECT_EQ(testing::read_tree(project.root()), before);
    EXPECT_TRUE(project_unlocked(project));
}

TEST(ProposalRollback, ApplyingWithoutJournalBecomesReady) {
    testing::ProposalProject project({{"a.tex", "a\n"}, {"b.tex", "b\n"}});
    auto proposal = project.make_proposal({{"a.tex", "A\n"}});
    {
        testing::TestBackend test(project.folder());
        auto applying = proposal;
        applying.state = "applying";
        ASSERT_TRUE(save_proposal_state(test.backend, applying));
    }
    { testing::TestBackend restarted(project.folder()); }
    EXPECT_EQ(record_of(project, proposal).state, "ready");
    auto applied = run_operation(project, proposal, "proposal_apply");
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(testing::read_text(project.root() / "a.tex"), "A\n");
}

// The permission bits of the project's files survive the workspace copy, an application and a
// killed application finished at the next start; git's view of the files stays clean.
TEST(ProposalModes, KeptThroughWorkspaceApplyAndRecovery) {
    const unsigned modes[] = {0755, 0644, 0600, 0640};
    for (bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed and recovered" : "applied");
        ::umask(022);
        std::map<std::string, std::string> files;
        testing::TextChanges changes;
        for (auto mode : modes) {
            auto name = "f" + std::to_string(mode) + ".sh";
            files[name] = "old\n";
            changes[name] = "new\n";
        }
        testing::ProposalProject project(files);
        for (auto mode : modes)
            fs::permissions(project.root() / ("f" + std::to_string(mode) + ".sh"),
                            static_cast<fs::perms>(mode));
        git(project.root(), {"add", "-A"});
        git(project.root(), {"commit", "-q", "-m", "modes"});
        changes["added.sh"] = "#!/bin/sh\n";
        auto proposal = project.make_proposal(changes);
        testing::TestBackend test(project.folder());
        auto workspace = *proposal_files_dir(test.backend, proposal);
        for (auto mode : modes)
            EXPECT_EQ(mode_of(workspace / ("f" + std::to_string(mode) + ".sh")), mode)
                << std::oct << mode;
        fs::permissions(workspace / "added.sh", fs::perms(0755));

        if (killed) {
            ASSERT_EQ(apply_killed_at(project, proposal, ApplyStep::FirstFileWritten), 42);
            testing::TestBackend restarted(project.folder());
        } else {
            auto applied = run_operation(project, proposal, "proposal_apply");
            ASSERT_TRUE(applied) << applied.error();
        }
        EXPECT_EQ(record_of(project, proposal).state, "applied");
        for (auto mode : modes) {
            auto path = project.root() / ("f" + std::to_string(mode) + ".sh");
            EXPECT_EQ(testing::read_text(path), "new\n");
            EXPECT_EQ(mode_of(path), mode) << std::oct << mode;
        }
        // A new file follows git, which records it as a plain file.
        EXPECT_EQ(mode_of(project.root() / "added.sh"), 0644u);
        EXPECT_EQ(git(project.root(), {"status", "--porcelain"}).output, "");
    }
}

// The bits are set on the files themselves, never through a link standing in a file's place or
// in place of a folder on its way; a file the process may not read, or neither read nor write,
// gets its bits too (the test drops its capabilities, so that root meets the bits as an owner).
TEST(ProposalModes, NeverSetThroughALink) {
    ::umask(022);
    testing::TempDir dir;
    auto source = dir / "source";
    auto destination = dir / "destination";
    auto outside = dir / "outside";
    const std::map<std::string, unsigned> source_modes = {
        {"plain.tex", 0600},  {"deep/er/k.tex", 0750}, {"unreadable.tex", 0640},
        {"locked.tex", 0640}, {"linked.tex", 0600},    {"sub/f.tex", 0600}};
    FileMap files;
    for (const auto& [path, mode] : source_modes) {
        testing::write_bytes(source / path, "s\n");
        fs::permissions(source / path, fs::perms(mode));
        files[path] = Bytes{'s'};
    }
    for (const auto* path : {"plain.tex", "deep/er/k.tex", "unreadable.tex", "locked.tex"})
        testing::write_bytes(destination / path, "d\n");
    fs::permissions(destination / "unreadable.tex", fs::perms(0200));
    fs::permissions(destination / "locked.tex", fs::perms::none);
    testing::write_bytes(outside / "file.tex", "mine\n");
    testing::write_bytes(outside / "sub/f.tex", "mine\n");
    fs::permissions(outside / "file.tex", fs::perms(0644));
    fs::permissions(outside / "sub/f.tex", fs::perms(0644));
    fs::create_symlink(outside / "file.tex", destination / "linked.tex");
    fs::create_symlink(outside / "sub", destination / "sub");

    ASSERT_TRUE(testing::run_without_capabilities([&] {
        EXPECT_EQ(testing::error_text(
                      keep_file_modes(*Folder::open(source), *Folder::open(destination), files)),
                  "");
    }));
    EXPECT_EQ(mode_of(destination / "plain.tex"), 0600u);
    EXPECT_EQ(mode_of(destination / "deep/er/k.tex"), 0750u);
    EXPECT_EQ(mode_of(destination / "unreadable.tex"), 0640u);
    EXPECT_EQ(mode_of(destination / "locked.tex"), 0640u);
    EXPECT_EQ(mode_of(outside / "file.tex"), 0644u);
    EXPECT_EQ(mode_of(outside / "sub/f.tex"), 0644u);
}

// A project entry its owner may not read (mode 0000) fails an application with a message that
// names it, whether or not the proposal changes it; nothing is written. (The test drops its
// capabilities, so that root meets the bits as an owner.)
TEST(ProposalErrors, AnEntryThatCannotBeReadIsNamed) {
    struct Case {
        std::string name;
        std::string locked; // the entry whose bits are taken away
        std::string named;  // the path the message begins with
    };
    const std::vector<Case> cases = {
        {"a file the proposal leaves alone", "other.tex", "other.tex"},
        {"a file the proposal changes", "b.tex", "b.tex"},
        {"a folder", "sub", "sub"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ProposalProject project(
            {{"a.tex", "a\n"}, {"b.tex", "b\n"}, {"other.tex", "o\n"}, {"sub/c.tex", "c\n"}});
        auto proposal = project.make_proposal({{"a.tex", "A\n"}, {"b.tex", "B\n"}});
        auto before = testing::read_tree(project.root());
        fs::permissions(project.root() / c.locked, fs::perms::none);
        Result<std::string> applied;
        ASSERT_TRUE(testing::run_without_capabilities(
            [&] { applied = run_operation(project, proposal, "proposal_apply"); }));
        fs::permissions(project.root() / c.locked, fs::perms(0755));
        ASSERT_FALSE(applied);
        // Named by its full path, which ends with the project-relative one.
        EXPECT_TRUE(applied.error().starts_with((project.root() / c.named).string() +
                                                ": Permission denied"))
            << applied.error();
        EXPECT_EQ(testing::read_tree(project.root()), before);
    }
}

// Temporaries a killed write left beside the files an application rewrites, and beside its
// journal, are gone after the next start, and no history step records one.
TEST(ProposalTemporaries, RemovedByRecoveryAndNeverRecorded) {
    testing::ProposalProject project({{"a.tex", "a\n"}, {"f/b.tex", "b\n"}});
    auto proposal = project.make_proposal({{"a.tex", "A\n"}, {"f/b.tex", "B\n"}});
    ASSERT_EQ(apply_killed_at(project, proposal, ApplyStep::FirstFileWritten), 42);
    auto root = project.root();
    auto folder = project.proposal_folder(proposal.id);
    testing::write_bytes(root / (std::string("f/b.") + k_uuid + ".tmp"), "half");
    testing::write_bytes(root / (std::string("a.") + k_uuid + ".tmp"), "half");
    testing::write_bytes(folder / (std::string("application.") + k_uuid + ".tmp"), "{");
    // Not ours: names that only look alike stay.
    testing::write_bytes(root / "notes.tmp", "mine\n");
    testing::write_bytes(root / "a.0b0c3e5e.tmp", "mine\n");

    { testing::TestBackend restarted(project.folder()); }
    EXPECT_EQ(record_of(project, proposal).state, "applied");
    EXPECT_FALSE(fs::exists(root / (std::string("f/b.") + k_uuid + ".tmp")));
    EXPECT_FALSE(fs::exists(root / (std::string("a.") + k_uuid + ".tmp")));
    EXPECT_FALSE(fs::exists(folder / (std::string("application.") + k_uuid + ".tmp")));
    EXPECT_TRUE(fs::exists(root / "notes.tmp"));

    // One left where nothing rewrites: a snapshot passes it over.
    testing::write_bytes(root / (std::string("f/c.") + k_uuid + ".tmp"), "half");
    auto snapshot = snapshot_history(root, "docs(history): after");
    ASSERT_TRUE(snapshot) << snapshot.error();
    auto tracked = git(root, {"ls-files"}).output;
    EXPECT_EQ(tracked.find(k_uuid), std::string::npos) << tracked;
    EXPECT_NE(tracked.find("notes.tmp"), std::string::npos) << tracked;
}

// A restore stopped half-way is settled before an application commits on top of it: by the
// application itself, before its merge reads the project (the start reads no project).
TEST(ProposalApplication, SettlesAnInterruptedRestoreFirst) {
    testing::ProposalProject project({{"a.tex", "one\n"}, {"b.tex", "one\n"}, {"c.tex", "c\n"}});
    auto root = project.root();
    auto version = git(root, {"rev-parse", "HEAD"}).output.substr(0, 40);
    testing::write_bytes(root / "a.tex", "two\n");
    testing::write_bytes(root / "b.tex", "two\n");
    ASSERT_TRUE(snapshot_history(root, "docs(history): two"));
    auto proposal = project.make_proposal({{"c.tex", "C\n"}});

    pid_t pid = testing::fork_when_threads_sleep();
    if (pid == 0) {
        set_restore_file_hook([](const std::string&) { ::_exit(42); });
        ::_exit(restore_history(root, version) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_EQ(WEXITSTATUS(status), 42);
    ASSERT_NE(testing::read_text(root / "a.tex"), testing::read_text(root / "b.tex"))
        << "the restore stopped between the two files";

    auto applied = run_operation(project, proposal, "proposal_apply");
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(testing::read_text(root / "a.tex"), "two\n");
    EXPECT_EQ(testing::read_text(root / "b.tex"), "two\n");
    EXPECT_FALSE(testing::stored_history_state(root)->restoring);
    EXPECT_EQ(git(root, {"show", "HEAD:a.tex"}).output, "two\n");
    EXPECT_EQ(git(root, {"show", "HEAD:c.tex"}).output, "C\n");
    EXPECT_EQ(git(root, {"status", "--porcelain"}).output, "");
}

// Two instances on one data folder applying one proposal at the same moment, round after round:
// one applies it, the other is refused, and HEAD, the disk and the proposal agree.
TEST(ProposalApplication, TwoDriversApplyOneProposal) {
    testing::ProposalProject project({{"main.tex", "0\n"}, {"other.tex", "o\n"}});
    testing::DriverSession first(project.folder());
    testing::DriverSession second(project.folder());
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        auto text = std::to_string(round) + "\n";
        auto proposal = project.make_proposal({{"main.tex", text}});
        Json args = {{"projectId", project.id()},
                     {"operation", "proposal_apply"},
                     {"args", {{"proposalId", proposal.id}, {"generation", proposal.generation}}}};
        int one = first.send("project_service", args);
        int two = second.send("project_service", args);
        auto answer_one = first.wait_for_answer(one);
        auto answer_two = second.wait_for_answer(two);
        ASSERT_TRUE(answer_one && answer_two);
        EXPECT_EQ(answer_one->contains("ok") + answer_two->contains("ok"), 1)
            << answer_one->dump() << answer_two->dump();
        EXPECT_EQ(record_of(project, proposal).state, "applied");
        EXPECT_EQ(testing::read_text(project.root() / "main.tex"), text);
        EXPECT_EQ(git(project.root(), {"show", "HEAD:main.tex"}).output, text);
        EXPECT_EQ(git(project.root(), {"status", "--porcelain"}).output, "");
    }
    testing::expect_repository_sound(project.root());
}

} // namespace
} // namespace quillora
