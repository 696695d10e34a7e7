// A new proposal's workspace and snapshots as they stand on disk after its creation.
#include "core/backend/state_store.hpp"
#include "core/projects/tree_scan.hpp"
#include "core/proposals/application_recovery.hpp"
#include "core/proposals/proposal_operations.hpp"
#include "core/proposals/proposal_store.hpp"
#include "core/proposals/proposal_workspace.hpp"
#include "core/proposals/thread_proposals.hpp"
#include "core/review/project_lock.hpp"
#include "core/review/review_store.hpp"
#include "tests/core/proposals/proposal_fixture.hpp"
#include "tests/support/forked_child.hpp"

#include <gtest/gtest.h>

#include <set>

#include <sys/wait.h>
#include <unistd.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::file_map;

std::set<std::string> entry_names(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

Review load_snapshot(const fs::path& proposal_folder, int generation) {
    auto path = proposal_folder / ("snapshot-" + std::to_string(generation) + ".json");
    auto loaded = load_stored_review(path, false);
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? std::move(*loaded) : Review{};
}

TEST(ProposalStart, NewChatHasBothGenerationsWholeAndApartOnDisk) {
    testing::ProposalProject project({{"main.tex", "\\input{a}\n"},
                                      {"parts/a.tex", "same\n"},
                                      {"parts/b.tex", "same\n"},
                                      {".hidden/notes.txt", "kept\n"}});
    testing::TestBackend test(project.folder());
    auto started = start_proposal(test.backend, project.id(), std::nullopt, "Go", "chat-1");
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->generation, 1u);
    EXPECT_EQ(started->state, "running");

    auto files = scan_workspace_files_with_hidden(project.root());
    ASSERT_TRUE(files) << files.error();
    auto workspace = scan_workspace_files_with_hidden(*proposal_files_dir(test.backend, *started));
    ASSERT_TRUE(workspace) << workspace.error();
    EXPECT_EQ(*workspace, *files);

    auto folder = project.proposal_folder(started->id);
    auto first = load_snapshot(folder, 0);
    auto second = load_snapshot(folder, 1);
    for (const auto* snapshot : {&first, &second}) {
        EXPECT_EQ(snapshot->project_id, project.id());
        EXPECT_EQ(snapshot->history_id, started->id);
        EXPECT_FALSE(snapshot->active);
        EXPECT_EQ(snapshot->before, *files);
        EXPECT_EQ(snapshot->after, *files);
    }
    EXPECT_TRUE(first.history_prompts.empty());

    // One blob per distinct content in each generation's own folder, so that either goes
    // without the other.
    std::set<std::string> contents;
    for (const auto& [path, bytes] : *files)
        contents.insert(std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(entry_names(folder / "snapshot-0.blobs").size(), contents.size());
    EXPECT_EQ(entry_names(folder / "snapshot-1.blobs"), entry_names(folder / "snapshot-0.blobs"));
    fs::remove_all(folder / "snapshot-0.blobs");
    EXPECT_EQ(load_snapshot(folder, 1).after, *files);
    EXPECT_EQ(entry_names(folder),
              (std::set<std::string>{"files", "snapshot-0.json", "snapshot-1.blobs",
                                     "snapshot-1.json", "state.json"}));
}

// The start's records go to disk together, each named after what it names; a start that fails
// as a record is named leaves what was named before it, a new proposal "ready" at generation 0,
// and no temporary.
TEST(ProposalStart, AStartThatFailsAtARecordLeavesTheRecordsBeforeIt) {
    testing::ProposalProject project({{"main.tex", "main\n"}, {"b.tex", "b\n"}});
    testing::TestBackend test(project.folder());
    std::optional<Proposal> made;
    auto started = start_proposal(test.backend, project.id(), std::nullopt, "Go", "chat-1",
                                  std::nullopt, [&](const Proposal& proposal) {
                                      made = proposal;
                                      // Snapshot 1's place holds a folder that is not empty: naming
                                      // it fails.
                                      fs::create_directories(project.proposal_folder(proposal.id) /
                                                             "snapshot-1.json" / "x");
                                  });
    ASSERT_FALSE(started);
    ASSERT_TRUE(made);
    auto folder = project.proposal_folder(made->id);
    auto record = load_proposal_state(test.backend, made->id);
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->state, "ready");
    EXPECT_EQ(record->generation, 0u);
    EXPECT_EQ(load_snapshot(folder, 0).after, *scan_workspace_files_with_hidden(project.root()));
    EXPECT_EQ(entry_names(folder),
              (std::set<std::string>{"files", "snapshot-0.blobs", "snapshot-0.json",
                                     "snapshot-1.blobs", "snapshot-1.json", "state.json"}));
}

TEST(ProposalStart, CopiedWorkspaceKeepsTheWritingRules) {
    testing::TempDir dir;
    testing::TestBackend test(dir.path());
    const std::string project_id = "1c8a3c5e-9f1b-4d2e-8a7b-6c5d4e3f2a1b";
    struct Case {
        FileMap before;
        FileMap after;
        const char* failure;
        std::map<std::string, std::string> workspace;
    };
    const Case cases[] = {
        {file_map({{"a.tex", "1"}, {"b.tex", "2"}}),
         file_map({{"a.tex", "1"}, {"c/d.tex", "3"}, {"c/e.tex", "3"}}),
         nullptr,
         {{"a.tex", "1"}, {"c/d.tex", "3"}, {"c/e.tex", "3"}}},
        {{}, file_map({{"x//y/./z.tex", "z"}}), nullptr, {{"x/y/z.tex", "z"}}},
        {{},
         file_map({{"a.tex", "1"}, {"../out.tex", "x"}}),
         "Expected a project-relative path",
         {}},
        {{},
         file_map({{"a.tex", "1"}, {"sub/.git/config", "x"}}),
         "Refusing a protected path: sub/.git/config",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure ? c.failure : c.after.begin()->first);
        auto copied =
            copy_proposal_workspace(test.backend, project_id, "thread", c.before, c.after, "p");
        if (c.failure) {
            ASSERT_FALSE(copied);
            EXPECT_EQ(copied.error(), c.failure);
            continue;
        }
        ASSERT_TRUE(copied) << copied.error();
        EXPECT_EQ(copied->state, "ready");
        EXPECT_EQ(copied->generation, 0u);
        EXPECT_EQ(copied->parent, "p");
        EXPECT_EQ(testing::read_tree(*proposal_files_dir(test.backend, *copied)), c.workspace);
        auto snapshot = load_proposal_snapshot(test.backend, *copied);
        ASSERT_TRUE(snapshot) << snapshot.error();
        EXPECT_EQ(snapshot->before, c.before);
        EXPECT_EQ(snapshot->after, c.after);
    }
    // Refused maps leave no proposal behind, and nothing outside the data folder.
    auto open = list_proposals(test.backend, project_id);
    ASSERT_TRUE(open) << open.error();
    EXPECT_EQ(open->size(), 2u);
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
        EXPECT_NE(entry.path().filename(), "out.tex");
        EXPECT_NE(entry.path().filename(), "config");
    }
}

// Once the shutdown signal is raised, a workspace copy stops before its next file and leaves no
// folder of the new proposal behind.
TEST(ProposalStart, ACopyStopsAtTheShutdownSignalAndLeavesNothing) {
    testing::TempDir dir;
    testing::TestBackend test(dir.path());
    const std::string project_id = "1c8a3c5e-9f1b-4d2e-8a7b-6c5d4e3f2a1b";
    auto files = file_map({{"a.tex", "1"}, {"b/c.tex", "2"}});
    test.backend->shutdown.send(true); // as the shutdown does before waiting for operations
    for (bool for_turn : {false, true}) {
        SCOPED_TRACE(for_turn);
        std::string failure;
        if (for_turn) {
            RecordBatch records;
            auto copied = copy_proposal_workspace_for_turn(test.backend, project_id, "thread",
                                                           files, records);
            failure = copied ? "copied" : copied.error();
        } else {
            auto copied = copy_proposal_workspace(test.backend, project_id, "thread", files, files,
                                                  std::nullopt);
            failure = copied ? "copied" : copied.error();
        }
        EXPECT_EQ(failure, "Backend is shutting down");
        auto root = proposals_root(test.backend);
        ASSERT_TRUE(root) << root.error();
        EXPECT_TRUE(fs::is_empty(*root));
    }
}

// The start-up recovery ends as "interrupted" only the turns whose process is gone: one that a
// live backend runs (this process's own, or another backend's on the same data folder) stays
// "running", also when the recovery comes right after the proposal was started, and reaches
// "ready" when its turn ends.
TEST(ProposalStart, RecoveryLeavesATurnThatALiveBackendRunsAlone) {
    testing::ProposalProject project({{"main.tex", "main\n"}, {"b.tex", "b\n"}});
    testing::TestBackend owner(project.folder());
    auto started = start_proposal(owner.backend, project.id(), std::nullopt, "Go", "chat-1");
    ASSERT_TRUE(started) << started.error();
    auto recover = [](const Backend& backend) {
        auto guard = lock_projects(backend);
        ASSERT_TRUE(guard) << guard.error();
        (void)recover_interrupted_application(backend, *guard);
    };
    recover(owner.backend);
    EXPECT_EQ(load_proposal_state(owner.backend, started->id)->state, "running");
    {
        testing::TestBackend second(project.folder());
        recover(second.backend);
        EXPECT_EQ(load_proposal_state(second.backend, started->id)->state, "running");
    }
    ASSERT_TRUE(finish_proposal_turn(owner.backend, started->id, ThreadEnd::Completed));
    EXPECT_EQ(load_proposal_state(owner.backend, started->id)->state, "ready");

    // A turn left "running" by a process that is gone is ended.
    pid_t pid = testing::fork_when_threads_sleep();
    if (pid == 0) {
        testing::TestBackend gone(project.folder());
        auto again = start_proposal(gone.backend, project.id(), std::nullopt, "More", "chat-1");
        ::_exit(again && again->id == started->id ? 42 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42);
    EXPECT_EQ(load_proposal_state(owner.backend, started->id)->state, "running");
    recover(owner.backend);
    EXPECT_EQ(load_proposal_state(owner.backend, started->id)->state, "interrupted");
}

// An instance dies while its agent turn runs, another one being up: "proposal_recover" on the
// live instance ends that turn as "interrupted", as the next start would, and the proposal can
// be discarded, which frees the project.
TEST(ProposalStart, RecoverEndsATurnWhoseInstanceIsGone) {
    testing::ProposalProject project({{"main.tex", "main\n"}, {"b.tex", "b\n"}});
    testing::TestBackend live(project.folder());
    ASSERT_NO_FATAL_FAILURE(testing::start_turn_in_gone_instance(project));
    auto listed = list_proposals(live.backend, project.id());
    ASSERT_TRUE(listed && listed->size() == 1u);
    auto proposal = listed->front();
    EXPECT_EQ(proposal.state, "running");

    auto recovered =
        run_proposal_operation(live.backend, project.id(), "proposal_recover", Json::object());
    ASSERT_TRUE(recovered) << recovered.error();
    EXPECT_EQ(*recovered, "null");
    proposal = *load_proposal_state(live.backend, proposal.id);
    EXPECT_EQ(proposal.state, "interrupted");

    Json args = {{"proposalId", proposal.id}, {"generation", proposal.generation}};
    auto discarded = run_proposal_operation(live.backend, project.id(), "proposal_discard", args);
    ASSERT_TRUE(discarded) << discarded.error();
    EXPECT_TRUE(check_project_unlocked(live.backend, project.id()));
}

} // namespace
} // namespace quillora
