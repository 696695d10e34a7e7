// Applications stopped at every step (a forked child ends abruptly, as a crash would) and the
// recovery that finishes them when the next backend starts, or records why it cannot; and the
// checks by which an acceptance refuses to start.
#include "core/history/history_state.hpp"
#include "core/history/recording.hpp"
#include "core/history/snapshots.hpp"
#include "core/projects/tree_scan.hpp"
#include "core/proposals/journal.hpp"
#include "core/proposals/proposal_application.hpp"
#include "core/proposals/proposal_operations.hpp"
#include "core/proposals/proposal_store.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/core/proposals/proposal_fixture.hpp"
#include "tests/support/driver_session.hpp"
#include "tests/support/folder_lock_holder.hpp"
#include "tests/support/forked_child.hpp"
#include "tests/support/stored_history_state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <sys/wait.h>
#include <unistd.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::git;
using Texts = std::map<std::string, std::string>;

// Stops a proposal's application at a chosen step by forking a child that exits with 42, then
// starts a backend or driver on the same folder and checks the files, commits, stored record and
// journal that recovery leaves. The child hands over only what it wrote to disk; hooks set in it
// die with it. The last test calls the acceptance directly, without a child. The ten-line texts
// keep edits to the first and last line far apart, so both sides merge without a conflict.
std::string numbered_lines(const std::string& first, const std::string& last) {
    return first + "\n2\n3\n4\n5\n6\n7\n8\n9\n" + last + "\n";
}

// A project whose proposal changes four files, with a project edit that merges three-way.
struct Interrupted {
    // The proposal is made while "main.tex" still runs from "1" to "10", and the project's own
    // edit follows in the body. The proposal changes the first line to "one", the project the last
    // to "ten", so a correct merge holds both and a plain overwrite by either side shows up.
    Interrupted()
        : project({{"main.tex", numbered_lines("1", "10")},
                   {"old.tex", "old\n"},
                   {"keep.tex", "keep\n"}}),
          proposal(project.make_proposal({{"main.tex", numbered_lines("one", "10")},
                                          {"new.tex", "new\n"},
                                          {"old.tex", std::nullopt},
                                          {"a.tex", "a\n"}})) {
        testing::write_bytes(project.root() / "main.tex", numbered_lines("1", "ten"));
    }

    // Applies in a child process that ends with 42 where `install` makes it stop.
    int apply_killed(const std::function<void()>& install) {
        // The parent's threads do not exist in a forked child, so a lock one of them held would
        // stay locked there; hence the fork waits until they sleep.
        pid_t pid = testing::fork_when_threads_sleep();
        if (pid == 0) {
            // Runs after the fork, so the hook exists in the child's memory alone and the recovery
            // that the parent runs later is not stopped by it.
            install();
            bool applied = false;
            {
                // The clean-up after the answer runs until the backend's end.
                testing::TestBackend test(project.folder());
                applied = run_proposal_operation(
                              test.backend, project.id(), "proposal_apply",
                              {{"proposalId", proposal.id}, {"generation", proposal.generation}})
                              .has_value();
            }
            ::_exit(applied ? 0 : 1);
        }
        // Callers compare with 42. A 0 or 1 means that the child ran to its end without reaching
        // the chosen step, and -1 that a signal ended it.
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    int apply_killed_at(ApplyStep stop_at) {
        // Steps before `stop_at` pass through the hook untouched. `_exit` runs no destructors and
        // no exit handlers, so files, locks and the record stay just as they were at that step.
        return apply_killed([stop_at] {
            set_apply_step_hook([stop_at](ApplyStep step) {
                if (step == stop_at)
                    ::_exit(42);
            });
        });
    }

    // Reading the record starts a backend, and with it another recovery. Take any tree that must
    // show the state before a recovery before calling this. The result is dereferenced unchecked,
    // so the proposal's record must be loadable.
    Proposal record() {
        testing::TestBackend test(project.folder());
        return *load_proposal_state(test.backend, proposal.id);
    }
    fs::path journal() const { return project.proposal_folder(proposal.id) / "application.json"; }

    // Checks the end state that every interrupted application must reach, whichever step it
    // stopped at. It compares against `merged`, so a test that edits an unrelated file has to
    // adjust that map first.
    void expect_finished() {
        EXPECT_EQ(testing::read_tree(project.root()), merged);
        // The project's first commit and the application's: a replay that committed again after
        // the child had already moved the branch would give 3.
        EXPECT_EQ(git(project.root(), {"rev-list", "--count", "HEAD"}).output, "2\n");
        // The commit message carries the proposal's id, which ties the newest commit to this
        // application.
        EXPECT_NE(git(project.root(), {"log", "-1", "--format=%B"})
                      .output.find("Orvel-Operation: " + proposal.id),
                  std::string::npos);
        // Reads the committed text, not the working file: the commit has to hold the merged bytes
        // too.
        EXPECT_EQ(git(project.root(), {"show", "HEAD:main.tex"}).output,
                  numbered_lines("one", "ten"));
        testing::expect_repository_sound(project.root());
        // An empty status shows that HEAD, the index and the working files agree on the four
        // changed paths. "keep.tex" is left out because a test may edit it while the application
        // is interrupted.
        EXPECT_EQ(git(project.root(),
                      {"status", "--porcelain", "--", "main.tex", "new.tex", "a.tex", "old.tex"})
                      .output,
                  "");
        auto state = record();
        EXPECT_EQ(state.state, "applied");
        // The streamed dereference is evaluated only if the expectation fails, and then `error`
        // holds a value.
        EXPECT_FALSE(state.error) << *state.error;
        // With the application finished, the journal and the proposal's "files" folder must be
        // gone, so that a later start finds nothing to replay.
        EXPECT_FALSE(fs::exists(journal()));
        EXPECT_FALSE(fs::exists(project.proposal_folder(proposal.id) / "files"));
    }

    // Must stay declared before `proposal`: members are initialised in this order, and the
    // proposal is made from the project.
    testing::ProposalProject project;
    Proposal proposal;
    // The project after the application: "old.tex" is absent because the proposal deletes it, and
    // "keep.tex" is unchanged because the proposal does not name it.
    Texts merged = {{"main.tex", numbered_lines("one", "ten")},
                    {"new.tex", "new\n"},
                    {"a.tex", "a\n"},
                    {"keep.tex", "keep\n"}};
};

// One step of the application, or of its history commit, where the child is ended.
struct StopStep {
    // Also becomes the last part of the test's name, so it must be unique and hold only letters,
    // digits and underscores.
    const char* name;
    // Each row sets exactly one of these two. The test dereferences `recording` unchecked when
    // `apply` is empty, so a row with neither would be undefined behaviour.
    std::optional<ApplyStep> apply;         // a step of the application
    std::optional<RecordingStep> recording; // else a step of its history commit
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of its raw
// bytes.
void PrintTo(const StopStep& step, std::ostream* out) {
    *out << step.name;
}

// One ctest entry per step: each row's fixture is small, and the rows are independent.
class ProposalRecoverySteps : public ::testing::TestWithParam<StopStep> {};

TEST_P(ProposalRecoverySteps, EveryStepIsRolledForwardAtStart) {
    const auto& step = GetParam();
    Interrupted interrupted;
    if (step.apply) {
        ASSERT_EQ(interrupted.apply_killed_at(*step.apply), 42);
        // Without a journal the next start would have nothing to roll forward, so this confirms
        // that the stop came after it was written and before it was deleted.
        ASSERT_TRUE(fs::exists(interrupted.journal()));
    } else {
        // The same kill, but from the hook of the history commit that the application makes, which
        // covers the stretch where the branch and the index are being replaced.
        ASSERT_EQ(interrupted.apply_killed([stop_at = *step.recording] {
            set_recording_hook([stop_at](RecordingStep reached) {
                if (reached == stop_at)
                    ::_exit(42);
            });
        }),
                  42);
    }
    // Starting the backend is the whole recovery: no operation is asked for before the checks.
    testing::TestBackend restarted(interrupted.project.folder());
    interrupted.expect_finished();
}

// Six rows stop in the application and seven in its history commit. The first becomes
// "Steps/ProposalRecoverySteps.EveryStepIsRolledForwardAtStart/apply_journal_written", which can
// be used as a filter to run one step alone.
INSTANTIATE_TEST_SUITE_P(
    Steps, ProposalRecoverySteps,
    ::testing::Values(StopStep{"apply_journal_written", ApplyStep::JournalWritten, {}},
                      StopStep{"apply_applying_saved", ApplyStep::ApplyingSaved, {}},
                      StopStep{"apply_first_file_written", ApplyStep::FirstFileWritten, {}},
                      StopStep{"apply_half_files_written", ApplyStep::HalfFilesWritten, {}},
                      StopStep{"apply_applied_saved", ApplyStep::AppliedSaved, {}},
                      StopStep{"apply_before_journal_deleted", ApplyStep::BeforeJournalDeleted, {}},
                      StopStep{"recording_captured", {}, RecordingStep::Captured},
                      StopStep{"recording_lock_taken", {}, RecordingStep::LockTaken},
                      StopStep{"recording_commit_created", {}, RecordingStep::CommitCreated},
                      StopStep{"recording_temporary_index", {}, RecordingStep::TemporaryIndex},
                      StopStep{"recording_branch_moved", {}, RecordingStep::BranchMoved},
                      StopStep{"recording_index_replaced", {}, RecordingStep::IndexReplaced},
                      StopStep{"recording_lock_released", {}, RecordingStep::LockReleased}),
    [](const ::testing::TestParamInfo<StopStep>& info) { return std::string(info.param.name); });

TEST(ProposalRecovery, DriverFinishesBeforeItsFirstAnswer) {
    Interrupted interrupted;
    ASSERT_EQ(interrupted.apply_killed_at(ApplyStep::FirstFileWritten), 42);
    testing::DriverSession session(interrupted.project.folder());
    auto listed = session.service(interrupted.project.id(), "proposal_list", Json::object());
    // An applied proposal is no longer listed, so an empty list as the first answer shows that the
    // recovery ended before the request was served.
    EXPECT_EQ(listed["ok"], Json::array()) << listed.dump();
    interrupted.expect_finished();
}

// While another process holds the data folder's lock, a driver starting on that folder answers
// what needs no lock at once, and its operations that need the start-up recovery wait for it;
// SIGTERM and the end of its input each end it within 2 seconds with exit 0. Once the lock is
// free, the next start recovers the interrupted application as before.
TEST(ProposalRecovery, ADriverStartingWhileAnotherInstanceHoldsTheLockAnswersAndStops) {
    using namespace std::chrono_literals;
    Interrupted interrupted;
    ASSERT_EQ(interrupted.apply_killed_at(ApplyStep::FirstFileWritten), 42);
    // The half-applied tree, kept to show after both drivers have ended that neither of them
    // touched the project.
    auto applying = testing::read_tree(interrupted.project.root());
    testing::FolderLockHolder holder(interrupted.project.data());
    {
        testing::DriverSession driver(interrupted.project.folder());
        auto info = driver.request("get_system_info", Json::object(), 30s);
        ASSERT_TRUE(info && info->contains("ok")) << driver.stderr_text();
        // This listing depends on the start-up recovery, which cannot run without the lock, so a
        // full second without an answer is the expected outcome.
        int waiting = driver.send("project_service", {{"projectId", interrupted.project.id()},
                                                      {"operation", "proposal_list"},
                                                      {"args", Json::object()}});
        EXPECT_FALSE(driver.wait_for_answer(waiting, 1s));
        auto stopped = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(driver.pid(), SIGTERM), 0);
        // The 20 seconds only keep the test from hanging; the time measured since the signal is
        // what gets compared with the real bound.
        EXPECT_EQ(driver.wait_exit(20s), 0) << driver.stderr_text();
        EXPECT_LT(std::chrono::steady_clock::now() - stopped, testing::k_stop_bound);
        // The process has ended, so a wait of 0ms is enough: the answer must have been written
        // before the exit. A waiting request is thus answered with an error and not dropped.
        auto answer = driver.wait_for_answer(waiting, 0ms);
        ASSERT_TRUE(answer);
        EXPECT_EQ((*answer)["error"], "Backend is shutting down") << answer->dump();
    }
    {
        testing::DriverSession driver(interrupted.project.folder());
        auto info = driver.request("get_system_info", Json::object(), 30s);
        ASSERT_TRUE(info && info->contains("ok")) << driver.stderr_text();
        // A synchronous write that waits for the lock does not keep the end of input unread.
        int writing = driver.send("project_write", {{"projectId", interrupted.project.id()},
                                                    {"path", "late.tex"},
                                                    {"bytes", Json::array({120})}});
        EXPECT_FALSE(driver.wait_for_answer(writing, 1s));
        auto ended = std::chrono::steady_clock::now();
        // Ends the input while the write is still waiting. The driver has to notice this from its
        // reader, since the write itself cannot finish.
        driver.close_input();
        EXPECT_EQ(driver.wait_exit(20s), 0) << driver.stderr_text();
        EXPECT_LT(std::chrono::steady_clock::now() - ended, testing::k_stop_bound);
        auto answer = driver.wait_for_answer(writing, 0ms);
        ASSERT_TRUE(answer);
        EXPECT_EQ((*answer)["error"], "Backend is shutting down") << answer->dump();
    }
    // Equal trees show two things: no file of the application was rolled forward without the lock,
    // and the refused write left no "late.tex" behind.
    EXPECT_EQ(testing::read_tree(interrupted.project.root()), applying);
    EXPECT_TRUE(fs::exists(interrupted.journal()));

    // Has to come before the third driver starts, whose recovery needs the lock for its first
    // answer.
    holder.release();
    testing::DriverSession third(interrupted.project.folder());
    auto listed = third.service(interrupted.project.id(), "proposal_list", Json::object());
    EXPECT_EQ(listed["ok"], Json::array()) << listed.dump();
    interrupted.expect_finished();
}

TEST(ProposalRecovery, ExternalEditWaitsUntilUndone) {
    Interrupted interrupted;
    // Four paths change, taken in sorted order: "a.tex", "main.tex", "new.tex", "old.tex". Half of
    // them is two, so the deletion of "old.tex" is still to come.
    ASSERT_EQ(interrupted.apply_killed_at(ApplyStep::HalfFilesWritten), 42);
    auto root = interrupted.project.root();
    // "a.tex" and "main.tex" are written; "old.tex" is still there. The user edits it, and an
    // unrelated file.
    testing::write_bytes(root / "old.tex", "edited\n");
    // The journal does not name this file, so its edit must not block the recovery: the error
    // expected below mentions "old.tex" alone.
    testing::write_bytes(root / "keep.tex", "kept\n");
    auto edited = testing::read_tree(root);
    { testing::TestBackend restarted(interrupted.project.folder()); }
    auto record = interrupted.record();
    EXPECT_EQ(record.state, "applying");
    EXPECT_EQ(record.error, "Interrupted application has an external edit: old.tex");
    // The same text is stored as the history's warning, so the problem shows there as well as in
    // the proposal's record.
    EXPECT_EQ(testing::stored_history_state(root)->warning, record.error);
    EXPECT_EQ(testing::read_tree(root), edited);
    EXPECT_TRUE(fs::exists(interrupted.journal()));
    // Still the project's first commit alone: a blocked recovery commits nothing, not even the
    // files already written.
    EXPECT_EQ(git(root, {"rev-list", "--count", "HEAD"}).output, "1\n");

    // Puts back the exact bytes from before the application, which the recovery accepts as a file
    // not yet handled.
    testing::write_bytes(root / "old.tex", "old\n");
    testing::DriverSession session(interrupted.project.folder());
    auto recovered = session.service(interrupted.project.id(), "proposal_recover", Json::object());
    EXPECT_EQ(recovered["ok"], nullptr) << recovered.dump();
    // The user's edit of the unrelated file must survive the finished application, so the expected
    // tree takes it over.
    interrupted.merged["keep.tex"] = "kept\n";
    interrupted.expect_finished();
}

TEST(ProposalRecovery, MovedBranchIsNotRolledForward) {
    Interrupted interrupted;
    ASSERT_EQ(interrupted.apply_killed_at(ApplyStep::ApplyingSaved), 42);
    auto root = interrupted.project.root();
    // An empty commit moves HEAD without changing a file, so the Git target is the one thing that
    // differs from what the application started on.
    ASSERT_EQ(git(root, {"commit", "-q", "--allow-empty", "-m", "elsewhere"}).exit_code, 0);
    auto before = testing::read_tree(root);
    { testing::TestBackend restarted(interrupted.project.folder()); }
    auto record = interrupted.record();
    EXPECT_EQ(record.state, "applying");
    EXPECT_EQ(record.error, "Interrupted application: return to its original Git branch and "
                            "revision before retrying");
    EXPECT_EQ(testing::read_tree(root), before);
    // The journal stays, so that the application can still be retried once the user is back on the
    // original revision.
    EXPECT_TRUE(fs::exists(interrupted.journal()));
}

// Runs a snapshot of `project` in a child process that ends abruptly once the history has
// captured its operation: the operation stays pending in the history state.
int snapshot_left_pending(const fs::path& project) {
    pid_t pid = testing::fork_when_threads_sleep();
    if (pid == 0) {
        // Leaves with 42 only at the capture. A 0 or 1 from the line after the hook means that the
        // snapshot ended without reaching it.
        set_recording_hook([](RecordingStep step) {
            if (step == RecordingStep::Captured)
                ::_exit(42);
        });
        ::_exit(snapshot_history(project, "docs(history): left pending") ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A history operation left pending before an application is committed by the next start before
// the replay compares the Git target: HEAD moved by the history's own step, so the application
// goes on and finishes. A commit of the user's since the application stopped still stops it.
TEST(ProposalRecovery, AnOperationLeftPendingBeforeTheApplicationDoesNotStopItsReplay) {
    struct Case {
        const char* name;
        bool user_commit; // the user commits once the application has stopped
    };
    const Case cases[] = {{"only the history's own step", false},
                          {"a commit of the user's after it", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Interrupted interrupted;
        auto root = interrupted.project.root();
        ASSERT_EQ(snapshot_left_pending(root), 42);
        auto left = testing::stored_history_state(root);
        ASSERT_TRUE(left) << left.error();
        ASSERT_EQ(left->pending.size(), 1u);
        // Copied now because the next start empties the pending list; the id is needed later to
        // recognise the commit made from it.
        const auto pending_id = left->pending.front().id;
        ASSERT_EQ(interrupted.apply_killed_at(ApplyStep::FirstFileWritten), 42);
        ASSERT_TRUE(fs::exists(interrupted.journal()));
        if (c.user_commit) {
            // Also an empty commit, so this case differs from the other in the history alone and
            // not in any file.
            ASSERT_EQ(git(root, {"commit", "-q", "--allow-empty", "-m", "mine"}).exit_code, 0);
        }
        auto applying = testing::read_tree(root);
        { testing::TestBackend restarted(interrupted.project.folder()); }
        auto record = interrupted.record();
        auto state = testing::stored_history_state(root);
        ASSERT_TRUE(state) << state.error();
        if (c.user_commit) {
            EXPECT_EQ(record.state, "applying");
            EXPECT_EQ(record.error, "Interrupted application: return to its original Git branch "
                                    "and revision before retrying");
            // The files stay as the stop left them: the replay neither goes on nor takes back the
            // file already written.
            EXPECT_EQ(testing::read_tree(root), applying);
            EXPECT_TRUE(fs::exists(interrupted.journal()));
            continue;
        }
        EXPECT_EQ(record.state, "applied");
        EXPECT_FALSE(record.error) << *record.error;
        EXPECT_FALSE(state->warning) << *state->warning;
        EXPECT_TRUE(state->pending.empty());
        EXPECT_EQ(testing::read_tree(root), interrupted.merged);
        EXPECT_FALSE(fs::exists(interrupted.journal()));
        // The operation left pending, then the application, each committed once.
        EXPECT_EQ(git(root, {"rev-list", "--count", "HEAD"}).output, "3\n");
        // The pending operation must sit directly below the application's commit, which shows that
        // it was committed first.
        EXPECT_NE(git(root, {"log", "-1", "--format=%B", "HEAD~1"})
                      .output.find("Orvel-Operation: " + pending_id),
                  std::string::npos);
        EXPECT_NE(git(root, {"log", "-1", "--format=%B"})
                      .output.find("Orvel-Operation: " + interrupted.proposal.id),
                  std::string::npos);
        EXPECT_EQ(git(root, {"show", "HEAD:main.tex"}).output, numbered_lines("one", "ten"));
        EXPECT_EQ(
            git(root, {"status", "--porcelain", "--", "main.tex", "new.tex", "a.tex", "old.tex"})
                .output,
            "");
        testing::expect_repository_sound(root);
    }
}

TEST(ProposalRecovery, BrokenJournalIsRecorded) {
    Interrupted interrupted;
    ASSERT_EQ(interrupted.apply_killed_at(ApplyStep::ApplyingSaved), 42);
    // JSON cut off after its first key, so the journal cannot be parsed and the recovery has no
    // list of files to go by.
    testing::write_text(interrupted.journal(), "{\"proposal\":");
    { testing::TestBackend restarted(interrupted.project.folder()); }
    auto record = interrupted.record();
    EXPECT_EQ(record.state, "applying");
    // Asserted before the comparison, because two empty optionals would compare equal and pass.
    ASSERT_TRUE(record.error);
    EXPECT_EQ(testing::stored_history_state(interrupted.project.root())->warning, record.error);
}

TEST(ProposalRecovery, JournalPathsOutsideTheProjectAreRefused) {
    const std::pair<const char*, const char*> cases[] = {
        {"../x", "Expected a project-relative path"},
        {"/abs", "Expected a project-relative path"},
        {".git/hooks/post-commit", "Refusing a protected path: .git/hooks/post-commit"},
        {"venv/bin/activate", "Refusing a protected path: venv/bin/activate"},
    };
    for (auto [path, message] : cases) {
        SCOPED_TRACE(path);
        Interrupted interrupted;
        ASSERT_EQ(interrupted.apply_killed_at(ApplyStep::ApplyingSaved), 42);
        // Reads the real journal and writes it back with one path added, so that it still parses
        // and the refusal can come only from the check of that path.
        auto read = read_journal_file(interrupted.journal(), ShutdownCheck(), RoomWait::AtOnce);
        ASSERT_TRUE(read) << read.error();
        read->journal.after[path] = testing::bytes_of("#!/bin/sh\n");
        testing::write_text(interrupted.journal(), *serialize_journal(read->journal));
        auto root = interrupted.project.root();
        auto before = testing::read_tree(root);
        { testing::TestBackend restarted(interrupted.project.folder()); }
        EXPECT_EQ(interrupted.record().error, message);
        // One bad path refuses the whole journal: its ordinary files, such as "main.tex", are not
        // written either.
        EXPECT_EQ(testing::read_tree(root), before);
        // `read_tree` leaves out the repository's own folder and anything outside the project, so
        // these two places are looked at separately.
        EXPECT_FALSE(fs::exists(root / ".git/hooks/post-commit"));
        EXPECT_FALSE(fs::exists(interrupted.project.folder() / "x"));
    }
}

// The acceptance of a journal that holds only the changed paths checks the whole project against
// the merge's scan, so a change to any other file, or to the repository, still stops it.
TEST(ProposalAcceptance, ChangesBesideTheJournalStopItBeforeAnythingIsWritten) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
        std::optional<std::string> message; // none: accepted
    };
    const Case cases[] = {
        {"nothing changed", [](const fs::path&) {}, std::nullopt},
        {"untouched file edited",
         [](const fs::path& root) { testing::write_bytes(root / "keep.tex", "kept?\n"); },
         "Main document changed during acceptance; retry"},
        {"file added",
         [](const fs::path& root) { testing::write_bytes(root / "sub/extra.tex", "x\n"); },
         "Main document changed during acceptance; retry"},
        {"untouched file removed", [](const fs::path& root) { fs::remove(root / "keep.tex"); },
         "Main document changed during acceptance; retry"},
        {"commit in the document repository",
         [](const fs::path& root) {
             git(root, {"commit", "-q", "--allow-empty", "-m", "x"});
         },
         "Git target changed during merge; retry"},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        // No child is run here: the fixture only supplies a project with a proposal that is still
        // "ready".
        Interrupted interrupted;
        testing::TestBackend test(interrupted.project.folder());
        auto root = interrupted.project.root();
        auto project = open_project_handle(root);
        ASSERT_TRUE(project) << project.error();
        // The target and the scan are taken before the change and stand for what the merge saw;
        // the acceptance compares the project with them.
        auto target = read_git_target(*project, root);
        ASSERT_TRUE(target) << target.error();
        auto scanned = scan_workspace_files_with_hidden(root);
        ASSERT_TRUE(scanned) << scanned.error();
        // Names "main.tex" alone, before and after. A change to "keep.tex" can therefore be
        // noticed only through the full scan passed beside the journal.
        Journal journal{interrupted.record(),
                        {{"main.tex", scanned->at("main.tex")}},
                        {{"main.tex", testing::bytes_of("merged\n")}},
                        *target};
        test_case.change(root);
        // Read after the change, so that a refused acceptance is compared with the tree including
        // the user's change, which must not be undone.
        auto tree = testing::read_tree(root);
        auto accepted =
            accept_proposal(test.backend, root, *project, *target, journal, {}, *scanned);
        if (!test_case.message) {
            ASSERT_TRUE(accepted) << accepted.error();
            // On success "main.tex" is the single difference; every other file keeps its bytes.
            tree["main.tex"] = "merged\n";
            EXPECT_EQ(testing::read_tree(root), tree);
            continue;
        }
        ASSERT_FALSE(accepted);
        EXPECT_EQ(accepted.error(), *test_case.message);
        EXPECT_EQ(testing::read_tree(root), tree);
        // A refusal comes before the journal is written and the record is changed, so the next
        // start has nothing to replay and the proposal can be accepted again.
        EXPECT_FALSE(fs::exists(interrupted.journal()));
        EXPECT_EQ(interrupted.record().state, "ready");
    }
}

} // namespace
} // namespace quillora
