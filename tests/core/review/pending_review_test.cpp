// The pending review against a real project and its real git history: reading, keeping,
// undoing, refreshing, the turn's end, settling an earlier chain, and the replay at start.
#include "core/backend/lifecycle.hpp"
#include "core/history/recording.hpp"
#include "core/projects/registry.hpp"
#include "core/review/history_acceptance.hpp"
#include "core/review/pending_review.hpp"
#include "core/review/project_lock.hpp"
#include "core/review/review_commands.hpp"
#include "core/review/review_store.hpp"
#include "core/review/turn_review.hpp"
#include "platform/runtime/memory_account.hpp"
#include "platform/runtime/thread_pool.hpp"
#include "shell/host_messages.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/core/review/review_fixture.hpp"
#include "tests/support/forked_child.hpp"
#include "tests/support/stated_whole.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::git;
using testing::ReviewLevel;

using testing::revision_of;

// Runs the review commands, the turn's end, the settling of a chain and the start-up replay
// against files on disk, and checks the stored review, the project, git's output and the answers'
// JSON. SetUp records the project in its before state and then edits it as a turn would; the tests
// write the review file themselves. Interrupted work comes from a forked child that exits inside a
// step hook, or from an intent file written by hand, and a second backend on the same data folder
// plays the next start. An intent file still present means a keep that is not yet finished.
class PendingReview : public ::testing::Test {
  protected:
    void SetUp() override {
        m_root = m_dir / "project";
        testing::write_text(m_root / "main.tex", "v1\n");
        testing::write_text(m_root / "sub/old.tex", "old\n");
        auto project = register_project(m_backend.backend, m_root);
        ASSERT_TRUE(project) << project.error();
        m_id = project->id;
        // The history is made while the files hold their before contents. Moved below the edits,
        // it would start from the turn's result, and a keep would have nothing to record.
        ASSERT_TRUE(ensure_history_for_turn(m_backend.backend, m_id));
        // The turn: main.tex changed, new.tex added, sub/old.tex deleted.
        testing::write_text(m_root / "main.tex", "v2\n");
        testing::write_text(m_root / "new.tex", "new\n");
        // The folder goes too, so an undo has to make it again, and a test can put a plain file at
        // `sub`.
        fs::remove_all(m_root / "sub");
    }
    // The review that matches SetUp's edits. A path on both sides is a modification (main.tex), on
    // the before side alone a deletion (sub/old.tex), on the after side alone an addition
    // (new.tex).
    ReviewLevel turn() const {
        return ReviewLevel{{{"main.tex", "v1\n"}, {"sub/old.tex", "old\n"}},
                           {{"main.tex", "v2\n"}, {"new.tex", "new\n"}}};
    }
    fs::path data() const { return m_dir / "backend" / "data"; }
    // The history adds its block to ".gitignore", which the project's scans keep.
    std::string gitignore() const { return testing::read_text(m_root / ".gitignore"); }
    fs::path review_file() const { return data() / ("review-" + m_id + ".json"); }
    fs::path intent_file() const { return data() / ("history-accept-" + m_id + ".json"); }
    // The first level is the newest review; a level after it is the earlier one it chains to as
    // `previous`.
    fs::path write_review(const std::vector<ReviewLevel>& levels) {
        return testing::write_stored_review(data(), m_id, levels);
    }
    // Without a revision the command takes the stored review as it finds it; with one, it refuses
    // unless the review still has that revision.
    Result<Json> batch(std::vector<std::string> paths, bool undo,
                       std::optional<std::string> revision = std::nullopt) {
        return backend_resolve_review_batch(m_backend.backend, m_id, std::move(paths), undo,
                                            revision);
    }
    std::size_t review_events() const {
        std::size_t count = 0;
        for (const auto& event : m_backend.sink->events())
            count += std::holds_alternative<events::Review>(event);
        return count;
    }

    testing::TempDir m_dir;
    // Built from `m_dir`, so it must stay declared below it. It keeps running while a test opens a
    // second backend on the same folder.
    testing::TestBackend m_backend{m_dir / "backend"};
    fs::path m_root;
    std::string m_id;
};

TEST_F(PendingReview, ListsTheChangesAndKeepsThemIntoTheHistory) {
    // Asked before a review file exists: the list is empty and the answer carries no revision.
    auto empty = backend_project_review(m_backend.backend, m_id);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(*empty, Json::parse(R"({"active": false, "changes": []})"));

    write_review({turn()});
    EXPECT_EQ(check_project_unlocked(m_backend.backend, m_id).error(), k_project_locked_message);
    auto answer = backend_project_review(m_backend.backend, m_id);
    ASSERT_TRUE(answer) << answer.error();
    auto revision = revision_of(m_id, turn());
    // The changes come in path order. The side a file lacks is null rather than an empty text, so
    // an added file is not mistaken for one that was empty before.
    EXPECT_EQ(*answer, Json::parse(R"({"active": false, "revision": ")" + revision +
                                   R"(", "changes": [
        {"binary": false, "kind": "modified", "newContent": "v2\n", "oldContent": "v1\n",
         "path": "main.tex"},
        {"binary": false, "kind": "added", "newContent": "new\n", "oldContent": null,
         "path": "new.tex"},
        {"binary": false, "kind": "deleted", "newContent": null, "oldContent": "old\n",
         "path": "sub/old.tex"}]})"));

    // Another revision than the review's is refused with nothing kept; the keep below then
    // succeeds on the same review with the right one.
    auto stale = batch({"main.tex"}, false, std::string(40, '0'));
    EXPECT_EQ(stale.error(), "Review changed. Refresh before accepting.");

    auto kept = batch({"main.tex", "new.tex"}, false, revision);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(*kept, Json::parse(R"({"accepted": true, "historyWarning": null})"));
    auto message = git(m_root, {"log", "-1", "--format=%B"}).output;
    // The trailer's revision is computed over the two kept paths, not over the whole review, so it
    // names this keep and not the later one of sub/old.tex.
    auto trailer = "Orvel-Operation: " + revision_of(m_id, turn(), {"main.tex", "new.tex"});
    EXPECT_NE(message.find(trailer), std::string::npos) << message;
    EXPECT_EQ(git(m_root, {"show", "HEAD:main.tex"}).output, "v2\n");
    EXPECT_EQ(git(m_root, {"show", "HEAD:new.tex"}).output, "new\n");
    testing::expect_repository_sound(m_root);
    EXPECT_FALSE(fs::exists(intent_file()));

    // One path left: the project stays locked until it is resolved too.
    auto left = backend_project_review(m_backend.backend, m_id);
    ASSERT_TRUE(left) << left.error();
    ASSERT_EQ((*left)["changes"].size(), 1u);
    EXPECT_EQ((*left)["changes"][0]["path"], "sub/old.tex");
    EXPECT_FALSE(check_project_unlocked(m_backend.backend, m_id));
    // This is the last pending path: resolving it deletes the review file, and with it the
    // project's lock.
    ASSERT_TRUE(backend_resolve_review(m_backend.backend, m_id, "sub/old.tex", false));
    EXPECT_FALSE(fs::exists(review_file()));
    EXPECT_TRUE(check_project_unlocked(m_backend.backend, m_id));
    // `git show` exits with 128 for a path the commit does not have, so the kept deletion has
    // reached HEAD as well.
    EXPECT_EQ(git(m_root, {"show", "HEAD:sub/old.tex"}).exit_code, 128);
    // A lower bound, since the background visual report may announce the review beside the two
    // resolutions.
    EXPECT_GE(review_events(), 2u);
}

TEST_F(PendingReview, UndoPutsTheTurnBack) {
    write_review({turn()});
    // The three paths need three kinds of work: main.tex is rewritten, new.tex has no before side
    // and is removed, and sub/old.tex needs its folder made again.
    auto undone = batch({"main.tex", "new.tex", "sub/old.tex"}, true);
    ASSERT_TRUE(undone) << undone.error();
    EXPECT_EQ(*undone, Json::parse(R"({"accepted": false, "historyWarning": null})"));
    EXPECT_EQ(testing::read_text(m_root / "main.tex"), "v1\n");
    EXPECT_EQ(testing::read_text(m_root / "sub/old.tex"), "old\n");
    EXPECT_FALSE(fs::exists(m_root / "new.tex"));
    EXPECT_FALSE(fs::exists(review_file()));
    EXPECT_FALSE(fs::exists(intent_file()));
}

TEST_F(PendingReview, RefusalsChangeNothing) {
    write_review({turn()});
    testing::write_text(m_root / "main.tex", "edited by hand\n");
    // The hand edit blocks both directions: main.tex no longer holds the after side's v2, so a
    // keep would accept contents the review does not show and an undo would overwrite them.
    const std::tuple<std::vector<std::string>, bool, std::string> cases[] = {
        {{}, false, "No changes selected"},
        {{"other.tex"}, false, "No pending change for this file"},
        {{"main.tex"},
         false,
         "File changed on disk: main.tex. Refresh the review before accepting."},
        {{"main.tex"},
         true,
         "File changed on disk: main.tex. Refresh the review before accepting."},
    };
    auto before = testing::read_text(review_file());
    for (const auto& [paths, undo, message] : cases) {
        auto result = batch(paths, undo);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), message);
    }
    EXPECT_EQ(testing::read_text(review_file()), before);
    EXPECT_EQ(testing::read_text(m_root / "main.tex"), "edited by hand\n");

    // An active level stands for a turn still running. Resolving and refreshing are refused, while
    // reading still answers, with `active` true and the changes held back.
    ReviewLevel active = turn();
    active.active = true;
    write_review({active});
    EXPECT_EQ(batch({"main.tex"}, false).error(), "Wait for the agent to finish");
    auto answer = backend_project_review(m_backend.backend, m_id);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["active"], true);
    EXPECT_EQ((*answer)["changes"], Json::array());
    EXPECT_EQ(refresh_review(m_backend.backend, m_id).error(), "Wait for the agent to finish");
}

TEST_F(PendingReview, HostileReviewPathsAreRefusedBeforeWriting) {
    fs::create_directories(m_dir / "outside");
    fs::create_directory_symlink(m_dir / "outside", m_root / "link");
    // The paths leave the project's own files in different ways: a parent step, an absolute path,
    // git's folder and a linked folder.
    for (const char* path : {"../x", "/abs", ".git/config", "link/x.tex"}) {
        SCOPED_TRACE(path);
        // With the path on the before side alone, the review reads as a deletion, so an undo would
        // have to create the file with the given contents.
        write_review({ReviewLevel{{{path, "evil\n"}}, {}}});
        auto config = testing::read_text(m_root / ".git/config");
        auto undone = batch({path}, true);
        ASSERT_FALSE(undone);
        auto refreshed = refresh_review(m_backend.backend, m_id);
        ASSERT_FALSE(refreshed);
        EXPECT_EQ(testing::read_text(m_root / ".git/config"), config);
        EXPECT_TRUE(fs::exists(review_file()));
    }
    // `link/x.tex` would have landed in `outside`, and `../x` one step above the project, at `x`
    // in `m_dir`.
    EXPECT_TRUE(fs::is_empty(m_dir / "outside"));
    EXPECT_FALSE(fs::exists(m_dir / "x"));
    // The first two ids are errors. The third has a UUID's form in capitals and no review, so it
    // answers like a project without one; `value_or` turns an error into a null Json, which would
    // fail the comparison.
    for (const char* id : {"../a", "", "1C8A3C5E-9F1B-4D2E-8A7B-6C5D4E3F2A1B"}) {
        auto answer = backend_project_review(m_backend.backend, id);
        if (std::string(id).empty() || std::string(id) == "../a")
            EXPECT_FALSE(answer) << id;
        else
            EXPECT_EQ(answer.value_or(Json()), Json::parse(R"({"active":false,"changes":[]})"));
    }
}

TEST_F(PendingReview, RefreshFollowsTheDisk) {
    write_review({turn()});
    auto first = backend_project_review(m_backend.backend, m_id);
    ASSERT_TRUE(first);
    // Three edits with three results: main.tex equals its before side again and drops out, new.tex
    // stays with its newer contents, and untracked.tex stays out because neither side of the
    // review names it.
    testing::write_text(m_root / "main.tex", "v1\n"); // restored by hand
    testing::write_text(m_root / "new.tex", "newer\n");
    testing::write_text(m_root / "untracked.tex", "not in the review\n");
    auto refreshed = refresh_review(m_backend.backend, m_id);
    ASSERT_TRUE(refreshed) << refreshed.error();
    ASSERT_EQ((*refreshed)["changes"].size(), 2u);
    EXPECT_EQ((*refreshed)["changes"][0]["newContent"], "newer\n");
    EXPECT_EQ((*refreshed)["changes"][1]["path"], "sub/old.tex");
    // The refresh stored other contents for new.tex, so the revision read before it no longer
    // fits, although the path is still pending.
    EXPECT_EQ(batch({"new.tex"}, false, (*first)["revision"].get<std::string>()).error(),
              "Review changed. Refresh before accepting.");

    // With the added file gone and the deleted one back, the two sides are equal, and a review
    // without changes is removed rather than stored empty.
    fs::remove(m_root / "new.tex");
    testing::write_text(m_root / "sub/old.tex", "old\n");
    auto last = refresh_review(m_backend.backend, m_id);
    ASSERT_TRUE(last) << last.error();
    EXPECT_EQ(*last, Json::parse(R"({"active": false, "changes": []})"));
    EXPECT_FALSE(fs::exists(review_file()));
}

// A file standing where a reviewed file's folder was: the reviewed file is gone, not a failure.
TEST_F(PendingReview, RefreshTakesAFileInAFoldersPlaceAsTheFileGone) {
    write_review({turn()});
    // A lookup of sub/old.tex now fails because `sub` is not a directory, which the system reports
    // with a different error than a missing file. Both have to count as the file being gone.
    testing::write_text(m_root / "sub", "a file now\n");
    auto refreshed = refresh_review(m_backend.backend, m_id);
    ASSERT_TRUE(refreshed) << refreshed.error();
    // Still three changes: the file now at `sub` was not in the review, so the refresh does not
    // add it.
    ASSERT_EQ((*refreshed)["changes"].size(), 3u);
    EXPECT_EQ((*refreshed)["changes"][2]["path"], "sub/old.tex");
    EXPECT_EQ((*refreshed)["changes"][2]["kind"], "deleted");
}

TEST_F(PendingReview, ResolutionsAreSerialised) {
    write_review({turn()});
    std::optional<Result<Json>> batch_result;
    std::thread waiting;
    {
        // With the project operation lock held elsewhere, the two commands differ: the single
        // resolution refuses at once, the batch waits for its turn.
        auto held = m_backend.backend->agent.project_operation_lock.lock();
        EXPECT_EQ(backend_resolve_review(m_backend.backend, m_id, "main.tex", false).error(),
                  "Project operation in progress. Retry accepting changes.");
        waiting = std::thread([&] { batch_result = batch({"main.tex"}, false); });
        // Time in which a batch that did not wait for the lock could finish, so that the missing
        // result below means something.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(batch_result.has_value());
    }
    // Joined once `held` has left its scope; inside it, this thread would wait for a batch that
    // waits for this thread's lock.
    waiting.join();
    ASSERT_TRUE(batch_result && *batch_result) << batch_result->error();

    // Shutdown waits for a batch that is still waiting for the lock. Work the first batch left
    // running in the background (its visual report) ends first, so that the operation seen
    // below is the batch's own.
    while (m_backend.backend->lifecycle.lock_ignoring_poison()->active != 0)
        std::this_thread::yield();
    std::atomic<bool> shut_down = false;
    std::thread stopper;
    {
        auto held = m_backend.backend->agent.project_operation_lock.lock();
        waiting = std::thread([&] { batch_result = batch({"new.tex"}, false); });
        // The batch counts as active before it gets the lock. Shutdown has to start after that
        // point; earlier, it could refuse the batch instead of waiting for it.
        while (m_backend.backend->lifecycle.lock_ignoring_poison()->active == 0)
            std::this_thread::yield();
        stopper = std::thread([&] {
            shutdown_backend(m_backend.backend);
            shut_down = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(shut_down);
    }
    waiting.join();
    stopper.join();
    EXPECT_TRUE(shut_down);
    // The batch that was under way ends normally, while the call made after the shutdown is
    // refused.
    ASSERT_TRUE(*batch_result) << batch_result->error();
    EXPECT_EQ(backend_project_review(m_backend.backend, m_id).error(), "Backend is shutting down");
}

TEST_F(PendingReview, TurnEndGivesTheReviewItsAfterSide) {
    // A running turn's level has an empty after side: it is filled from the disk when the turn
    // ends.
    ReviewLevel active{{{"main.tex", "v1\n"}, {"sub/old.tex", "old\n"}}, {}, true};
    // The report has its before side and lacks its after side, which leaves the turn's end
    // something to complete.
    active.visual = Json{{"generation", "g"}, {"main", "main.tex"},
                         {"state", "ready"},  {"before", std::string(40, 'a')},
                         {"after", nullptr},  {"error", nullptr}};
    write_review({active});
    ASSERT_TRUE(update_turn_review(m_backend.backend, m_id));
    // The background report builds the captured after side (it does not compile here) and
    // announces the review again.
    std::vector<Task<void>> background;
    {
        // The tasks are moved out under the lock and joined once it is released, so a task that
        // needs the list itself is not blocked by this thread.
        auto tasks = m_backend.backend->agent.background_tasks.lock_ignoring_poison();
        background = std::exchange(*tasks, {});
    }
    ASSERT_EQ(background.size(), 1u);
    for (auto& task : background)
        (void)task.join();
    auto review = load_stored_review(review_file(), false);
    ASSERT_TRUE(review) << review.error();
    EXPECT_FALSE(review->active);
    EXPECT_EQ(review->after.count("new.tex"), 1u);
    EXPECT_EQ(review->before.count("new.tex"), 0u);
    EXPECT_EQ(review->after.count("sub/old.tex"), 0u);
    ASSERT_TRUE(review->visual);
    ASSERT_TRUE(review->visual->after);
    // The after side gets its 40-character id even though the report fails; the failure shows in
    // `state` and `error`.
    EXPECT_EQ(review->visual->after->size(), 40u);
    EXPECT_EQ(review->visual->state, "unavailable");
    EXPECT_TRUE(review->visual->error);
    auto events = review_events();
    // One announcement from the turn's end and one from the report. The exact count holds because
    // the report was joined first.
    EXPECT_EQ(events, 2u);
    // A second call finds nothing active and announces nothing.
    auto text = testing::read_text(review_file());
    ASSERT_TRUE(update_turn_review(m_backend.backend, m_id));
    EXPECT_EQ(testing::read_text(review_file()), text);
    EXPECT_EQ(review_events(), events);

    // A turn that changed nothing ends with the review removed, and says so.
    ReviewLevel unchanged{
        {{"main.tex", "v2\n"}, {"new.tex", "new\n"}, {".gitignore", gitignore()}}, {}, true};
    // The before side has to list the project as it stands, `.gitignore` included: the after side
    // is read from the disk, and a file missing here would show as added.
    write_review({unchanged});
    ASSERT_TRUE(update_turn_review(m_backend.backend, m_id));
    EXPECT_FALSE(fs::exists(review_file()));
    EXPECT_EQ(review_events(), events + 1);
}

TEST_F(PendingReview, TurnEndOverAChainRestoresOrFoldsIt) {
    ReviewLevel earlier{{{"main.tex", "v0\n"}}, {{"main.tex", "v1\n"}, {"added.tex", "a\n"}}};
    ReviewLevel active{
        {{"main.tex", "v2\n"}, {"new.tex", "new\n"}, {".gitignore", gitignore()}}, {}, true};
    write_review({active, earlier});
    ASSERT_TRUE(update_turn_review(m_backend.backend, m_id));
    auto same = load_stored_review(review_file(), false);
    ASSERT_TRUE(same) << same.error();
    // The active level's before side equals the disk, so that turn changed nothing and the earlier
    // review takes its place. The v1 comes from `earlier`; the disk holds v2.
    EXPECT_EQ(same->after.at("main.tex"), Bytes({'v', '1', '\n'}));

    EXPECT_FALSE(same->previous);

    // This turn did change something: it began at v1, where the earlier review ended, and the disk
    // now has v2 and another added.tex.
    ReviewLevel running{{{"main.tex", "v1\n"}, {"added.tex", "a\n"}}, {}, true};
    write_review({running, earlier});
    testing::write_text(m_root / "added.tex", "changed again\n");
    ASSERT_TRUE(update_turn_review(m_backend.backend, m_id));
    auto folded = load_stored_review(review_file(), false);
    ASSERT_TRUE(folded) << folded.error();
    // Folding takes the before side from the oldest level: main.tex starts at v0, not at the v1
    // this turn began with. added.tex did not exist at that point, so it gets no before side
    // although the running level has one.
    EXPECT_EQ(folded->before.at("main.tex"), Bytes({'v', '0', '\n'}));
    EXPECT_EQ(folded->before.count("added.tex"), 0u); // shown as added
    EXPECT_FALSE(folded->previous);
}

TEST_F(PendingReview, SettlingAnEarlierChainRecordsIt) {
    testing::write_text(m_root / "main.tex", "v3\n");
    ReviewLevel earlier{{{"main.tex", "v1\n"}}, {{"main.tex", "v3\n"}}};
    ReviewLevel active{{{"main.tex", "v3\n"}}, {}, true};
    write_review({active, earlier});
    {
        // Without the runtime the intent is finished before the call returns, so its file can be
        // checked at once. The scope ends this state before the second half, which needs the
        // runtime.
        WithoutRuntime start_up;
        ASSERT_TRUE(settle_previous_review(m_backend.backend, m_id));
    }
    auto stored = Json::parse(testing::read_text(review_file()));
    // The active review stays and is cut from its chain; the earlier changes now belong to the
    // history, under a trailer computed from the earlier level.
    EXPECT_EQ(stored["previous"], nullptr);
    EXPECT_FALSE(fs::exists(intent_file()));
    auto message = git(m_root, {"log", "-1", "--format=%B"}).output;
    EXPECT_NE(message.find("Orvel-Operation: " + revision_of(m_id, earlier, {"main.tex"})),
              std::string::npos)
        << message;

    // On the runtime the intent is finished by a background task.
    write_review({active, earlier});
    ASSERT_TRUE(settle_previous_review(m_backend.backend, m_id));
    // The shutdown serves as the wait for the background task: once it returns, the intent must be
    // gone.
    shutdown_backend(m_backend.backend);
    EXPECT_FALSE(fs::exists(intent_file()));

    // Without a stored review nothing happens.
    fs::remove(review_file());
    ASSERT_TRUE(settle_previous_review(m_backend.backend, m_id));
}

// Keeps two paths in a child process that ends abruptly at `stop`.
int keep_killed_at(const Backend& backend, const std::string& id, std::optional<AcceptStep> stop,
                   std::optional<RecordingStep> stop_recording) {
    // A fork carries over the calling thread alone, so a lock held by another thread at that
    // moment would stay locked in the child.
    pid_t pid = testing::fork_when_threads_sleep();
    if (pid == 0) {
        // The hooks are set after the fork, so the parent does not get them. `_exit` runs no
        // destructors or exit handlers, which leaves on disk just what was written up to that
        // step.
        set_accept_step_hook([stop](AcceptStep step) {
            if (stop && step == *stop)
                ::_exit(42);
        });
        set_recording_hook([stop_recording](RecordingStep step) {
            if (stop_recording && step == *stop_recording)
                ::_exit(42);
        });
        // The exit codes tell the endings apart: 42 for a stop at a hook, 0 for a keep that ran
        // through, 1 for one that failed.
        auto kept =
            accept_review_changes(backend, id, {"main.tex", "new.tex"}, false, std::nullopt);
        ::_exit(kept ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal gives -1, so a crash cannot pass for the planned stop.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An undo killed at any of its steps (the n-th time the step is reached) is finished by the next
// start: every file is back as it was before the turn, the review is gone, its record too, and
// the project is no longer locked.
TEST_F(PendingReview, AnUndoCutShortIsFinishedAtTheNextStart) {
    struct Stop {
        AcceptStep step;
        int nth;
    };
    // `nth` counts arrivals at the step: with three paths to undo, {UndoFileRestored, 2} stops
    // with two files put back and one still to do.
    const Stop stops[] = {{AcceptStep::UndoFileChecked, 1},
                          {AcceptStep::UndoFileRestored, 1},
                          {AcceptStep::UndoFileRestored, 2},
                          {AcceptStep::UndoFileChecked, 3},
                          {AcceptStep::ReviewStored, 1}};
    for (const auto& stop : stops) {
        SCOPED_TRACE(::testing::Message() << "step " << int(stop.step) << " #" << stop.nth);
        // The round before ended with the project put back, so the turn's files are made again; in
        // the first round this repeats SetUp.
        testing::write_text(m_root / "main.tex", "v2\n");
        testing::write_text(m_root / "new.tex", "new\n");
        fs::remove_all(m_root / "sub");
        write_review({turn()});
        pid_t pid = testing::fork_when_threads_sleep();
        if (pid == 0) {
            int reached = 0;
            // If the undo runs through without reaching the stop, the child ends with 1 and the
            // check for 42 fails, so a round cannot pass on an undo that was not cut short.
            set_accept_step_hook([stop, &reached](AcceptStep step) {
                if (step == stop.step && ++reached == stop.nth)
                    ::_exit(42);
            });
            (void)accept_review_changes(m_backend.backend, m_id,
                                        {"main.tex", "new.tex", "sub/old.tex"}, true, std::nullopt);
            ::_exit(1);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42);
        { testing::TestBackend restarted(m_dir / "backend"); }
        EXPECT_EQ(testing::read_text(m_root / "main.tex"), "v1\n");
        EXPECT_FALSE(fs::exists(m_root / "new.tex"));
        EXPECT_EQ(testing::read_text(m_root / "sub/old.tex"), "old\n");
        EXPECT_FALSE(fs::exists(review_file()));
        // The undo's own record has to go as well, since it is what tells a later start or
        // resolution that an undo is unfinished.
        EXPECT_FALSE(fs::exists(data() / ("undo-review-" + m_id + ".json")));
        EXPECT_TRUE(check_project_unlocked(m_backend.backend, m_id));
    }
}

// The project's next resolution finishes an undo cut short before it resolves anything, also
// without a restart; a file changed since by someone else stays as it is, and in the review.
TEST_F(PendingReview, AnUndoCutShortIsFinishedByTheNextResolution) {
    write_review({turn()});
    pid_t pid = testing::fork_when_threads_sleep();
    if (pid == 0) {
        // No count is needed: the child ends at the first restored file, with main.tex back at v1
        // and new.tex not yet touched.
        set_accept_step_hook([](AcceptStep step) {
            if (step == AcceptStep::UndoFileRestored)
                ::_exit(42);
        });
        (void)accept_review_changes(m_backend.backend, m_id, {"main.tex", "new.tex"}, true,
                                    std::nullopt);
        ::_exit(1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42);
    EXPECT_EQ(testing::read_text(m_root / "main.tex"), "v1\n");
    // Edited between the cut and the continuation, new.tex matches neither side of the review: it
    // is not absent, and it no longer holds the turn's contents.
    testing::write_text(m_root / "new.tex", "edited since\n");
    auto kept = batch({"sub/old.tex"}, false);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(testing::read_text(m_root / "new.tex"), "edited since\n");
    auto left = backend_project_review(m_backend.backend, m_id);
    ASSERT_TRUE(left) << left.error();
    // main.tex was already undone and sub/old.tex has just been kept, so new.tex alone is left to
    // decide, with the edit it received.
    ASSERT_EQ((*left)["changes"].size(), 1u) << left->dump();
    EXPECT_EQ((*left)["changes"][0]["path"], "new.tex");
    EXPECT_FALSE(fs::exists(data() / ("undo-review-" + m_id + ".json")));
}

TEST_F(PendingReview, AKeepCutShortIsFinishedAtTheNextStart) {
    // A round sets one of the two: a step of the acceptance, or a step of the recording that runs
    // inside it.
    struct Stop {
        std::optional<AcceptStep> step;
        std::optional<RecordingStep> recording;
    };
    const Stop stops[] = {{AcceptStep::IntentWritten, {}},
                          {{}, RecordingStep::BranchMoved},
                          {AcceptStep::HistoryRecorded, {}},
                          {AcceptStep::ReviewStored, {}},
                          {AcceptStep::BeforeIntentDeleted, {}}};
    auto trailer = "Orvel-Operation: " + revision_of(m_id, turn(), {"main.tex", "new.tex"});
    for (const auto& stop : stops) {
        SCOPED_TRACE(::testing::Message()
                     << "step " << (stop.step ? int(*stop.step) : -1) << " recording "
                     << (stop.recording ? int(*stop.recording) : -1));
        write_review({turn()});
        ASSERT_EQ(keep_killed_at(m_backend.backend, m_id, stop.step, stop.recording), 42);
        testing::TestBackend restarted(m_dir / "backend");
        auto review = load_stored_review(review_file(), false);
        ASSERT_TRUE(review) << review.error();
        // The two kept paths have left the review, while sub/old.tex, which the child did not
        // name, is still pending.
        EXPECT_EQ(review->after.count("main.tex") + review->after.count("new.tex"), 0u);
        EXPECT_EQ(review->before.count("sub/old.tex"), 1u);
        auto log = git(m_root, {"log", "--format=%B"}).output;
        std::size_t commits = 0;
        for (auto at = log.find(trailer); at != std::string::npos; at = log.find(trailer, at + 1))
            ++commits;
        // Zero would mean that the keep was lost, two that the replay recorded it again although a
        // commit had been made before the stop.
        EXPECT_EQ(commits, 1u) << log;
        EXPECT_FALSE(fs::exists(intent_file()));
        testing::expect_repository_sound(m_root);
        // Next round starts from the same history with a fresh review.
        ASSERT_EQ(git(m_root, {"reset", "-q", "--hard", "HEAD~1"}).exit_code, 0);
        // The hard reset wrote the earlier commit's files back, sub/old.tex among them, so the
        // turn's deletion and edits are repeated.
        fs::remove_all(m_root / "sub");
        testing::write_text(m_root / "main.tex", "v2\n");
        testing::write_text(m_root / "new.tex", "new\n");
        // The reset went past the history code, so the state it keeps in this file may no longer
        // fit the branch; the next round starts without it.
        fs::remove(m_root / ".codexorvel/history-state.json");
    }
}

// Two instances on one data folder: while one finishes an intent left by an earlier keep, the
// other keeps another file and cannot record it (a detached HEAD), so its newer intent stays for
// a retry. The finish deletes only the intent it recorded; the newer one is recorded later as a
// commit of its own.
TEST_F(PendingReview, FinishingAnIntentLeavesANewerOneOfAnotherInstance) {
    write_review({turn()});
    // Opened before the intent below is written: a backend started afterwards would replay that
    // intent at its start and leave nothing to finish.
    testing::TestBackend other(m_dir / "backend");
    OrderedJson older = {{"review", testing::plain_review_json(m_id, {turn()})},
                         {"paths", {"main.tex"}},
                         {"implicit", false}};
    testing::write_text(intent_file(), older.dump(2));
    auto branch = git(m_root, {"symbolic-ref", "--short", "HEAD"}).output;
    // git ends the name with a newline, which the checkout below would take as part of the
    // branch's name.
    branch.pop_back();

    std::optional<Result<Json>> newer_keep;
    // At this step the older intent is recorded but its file not yet deleted, so the other
    // instance's keep replaces the file in between. The detached HEAD makes that keep's recording
    // fail; returning to the branch lets the later retry succeed.
    set_accept_step_hook([&](AcceptStep step) {
        if (step != AcceptStep::IntentFileRecorded || newer_keep)
            return;
        ASSERT_EQ(git(m_root, {"checkout", "-q", "--detach"}).exit_code, 0);
        newer_keep = accept_review_changes(other.backend, m_id, {"new.tex"}, false, std::nullopt);
        ASSERT_EQ(git(m_root, {"checkout", "-q", branch}).exit_code, 0);
    });
    auto finished = finish_accept_intent(m_backend.backend, m_id);
    set_accept_step_hook(nullptr);
    ASSERT_TRUE(finished) << finished.error();
    ASSERT_TRUE(newer_keep);
    ASSERT_TRUE(*newer_keep) << newer_keep->error();
    EXPECT_FALSE((**newer_keep)["historyWarning"].is_null());
    ASSERT_TRUE(fs::exists(intent_file()));
    // Both instances use the same file name, so the path cannot tell whose intent this is; its
    // `paths` show that the newer one survived.
    EXPECT_EQ(Json::parse(testing::read_text(intent_file()))["paths"], Json::array({"new.tex"}));

    ASSERT_TRUE(finish_accept_intent(m_backend.backend, m_id));
    EXPECT_FALSE(fs::exists(intent_file()));
    auto log = git(m_root, {"log", "--format=%B"}).output;
    // The two paths are looked up under separate revisions; one commit for both would carry the
    // revision of the pair and fail here.
    for (const auto& paths : {std::vector<std::string>{"main.tex"}, {"new.tex"}}) {
        auto trailer = "Orvel-Operation: " + revision_of(m_id, turn(), paths);
        EXPECT_NE(log.find(trailer), std::string::npos) << paths[0] << "\n" << log;
    }
    EXPECT_EQ(git(m_root, {"show", "HEAD:new.tex"}).output, "new\n");
    testing::expect_repository_sound(m_root);
}

TEST_F(PendingReview, TheStartReplaysIntentsAsLeft) {
    // Builds an intent to keep main.tex. Its `review` may differ from the stored one, and
    // `implicit` tells a keep that was asked for (false) from the settling of an earlier chain
    // (true); the cases below turn on these two.
    auto intent_text = [&](const ReviewLevel& level, bool implicit) {
        OrderedJson intent = {{"review", testing::plain_review_json(m_id, {level})},
                              {"paths", {"main.tex"}},
                              {"implicit", implicit}};
        return intent.dump(2);
    };
    // Explicit, review unchanged: the keep is repeated.
    write_review({turn()});
    testing::write_text(intent_file(), intent_text(turn(), false));
    {
        testing::TestBackend restarted(m_dir / "backend");
        EXPECT_FALSE(fs::exists(intent_file()));
        auto review = load_stored_review(review_file(), false);
        ASSERT_TRUE(review) << review.error();
        EXPECT_EQ(review->after.count("main.tex"), 0u);
    }
    // Explicit, review changed since: the intent stays.
    ReviewLevel other = turn();
    // The intent now names after contents the stored review does not have, so repeating the keep
    // would accept a change that is not the one under review. Both files must be left as they are.
    other.after["main.tex"] = "something else\n";
    testing::write_text(intent_file(), intent_text(other, false));
    auto review_text = testing::read_text(review_file());
    {
        testing::TestBackend restarted(m_dir / "backend");
        EXPECT_TRUE(fs::exists(intent_file()));
        EXPECT_EQ(testing::read_text(review_file()), review_text);
    }
    // Implicit: the active review's chain is detached and the intent recorded.
    testing::write_text(m_root / "main.tex", "v1\n");
    // With main.tex at v1 and new.tex gone, the disk equals the active level's before side. The
    // start can then end that turn as one without changes and remove the review.
    fs::remove(m_root / "new.tex");
    ReviewLevel earlier{{{"main.tex", "v0\n"}}, {{"main.tex", "v1\n"}}};
    ReviewLevel active{{{"main.tex", "v1\n"}, {".gitignore", gitignore()}}, {}, true};
    write_review({active, earlier});
    testing::write_text(intent_file(), intent_text(earlier, true));
    {
        testing::TestBackend restarted(m_dir / "backend");
        EXPECT_FALSE(fs::exists(intent_file()));
        EXPECT_FALSE(fs::exists(review_file())); // the turn changed nothing
    }
    // Unreadable intents and ids that are not UUIDs stay where they are.
    testing::write_text(intent_file(), "{not json");
    // These names begin and end like an intent's but hold no UUID between, so they are left alone
    // although their contents are well formed.
    testing::write_text(data() / "history-accept-NOT-A-UUID.json", intent_text(turn(), true));
    testing::write_text(data() / "history-accept-.json", intent_text(turn(), true));
    {
        testing::TestBackend restarted(m_dir / "backend");
        EXPECT_EQ(testing::read_text(intent_file()), "{not json");
        EXPECT_TRUE(fs::exists(data() / "history-accept-.json"));
        EXPECT_TRUE(fs::exists(data() / "history-accept-NOT-A-UUID.json"));
    }
}

// The start-up replays an intent holding no lock: while other work holds the room the process
// may hold, it waits for room for the intent rather than hold it past the whole beside it.
TEST_F(PendingReview, TheStartsReplayWaitsForRoomForAnIntent) {
    write_review({turn()});
    OrderedJson intent = {{"review", testing::plain_review_json(m_id, {turn()})},
                          {"paths", {"main.tex"}},
                          {"implicit", false}};
    testing::write_text(intent_file(), intent.dump(2));
    auto& account = MemoryAccount::process();
    constexpr std::size_t k_whole = 1 << 20;
    testing::StatedWhole whole(k_whole);
    std::atomic<bool> never{false};
    // Takes what is left of the 1 MiB: with 200 KiB already counted, for example, it reserves 824
    // KiB. The account is then full, and the replay finds no room for its intent.
    auto held = account.reserve(k_whole - account.counted(), never);
    ASSERT_TRUE(held);
    auto root = m_dir / "backend";
    // `create_backend` returns while the replay is still waiting, which the checks below need; the
    // wait for the start-up comes after the room is freed.
    auto created = create_backend({root / "data", root / "home", root / "temp"},
                                  std::make_shared<testing::RecordingSink>(),
                                  std::make_shared<ShellHostMessages>());
    ASSERT_TRUE(created) << created.error();
    // Frees the room before shutting down, also when an ASSERT leaves the test early, as a replay
    // still waiting for room could hold up the shutdown. It refers to the test's own `held`, so
    // releasing that earlier does no harm.
    struct Ends {
        std::optional<MemoryAccount::Charge>& held;
        Backend backend;
        ~Ends() {
            held.reset();
            shutdown_backend(backend);
        }
    } ends{held, *created};
    auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60); // a hang guard only
    while (account.waiting() == 0 && std::chrono::steady_clock::now() < guard)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // One waiter, the replay, and its intent is still on disk: lack of room delays the work and
    // does not drop it.
    ASSERT_EQ(account.waiting(), 1u);
    EXPECT_TRUE(fs::exists(intent_file()));
    // Freeing the room lets the waiting replay go on in the same start, without another restart.
    held.reset();
    testing::wait_for_start_up(*created);
    EXPECT_FALSE(fs::exists(intent_file()));
}

} // namespace
} // namespace quillora
