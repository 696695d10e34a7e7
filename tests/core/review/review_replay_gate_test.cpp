// The start-up's replays of a review's undo and keep hold only their own project: held in the
// middle of their work in the project's folder, they hold no projects lock, so another project's
// commands and registrations answer; a second instance sharing the data folder skips the claimed
// record at its own start, and its commands that would act on the project's review or history
// are refused busy. Once released, the replay finishes as before.
#include "core/backend/command_facade.hpp"
#include "core/backend/lifecycle.hpp"
#include "core/backend/start_up_waits.hpp"
#include "core/backend/state_store.hpp"
#include "core/projects/registry.hpp"
#include "core/review/pending_review.hpp"
#include "core/review/project_lock.hpp"
#include "core/review/review_commands.hpp"
#include "core/review/review_store.hpp"
#include "core/review/turn_review.hpp"
#include "core/services/project_service.hpp"
#include "shell/host_messages.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/core/review/review_fixture.hpp"
#include "tests/support/gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReviewLevel;

constexpr const char* k_resolution_busy = "Project operation in progress. Retry accepting changes.";

// Holds the first replay that reaches `held_at` until released.
class HeldStep {
  public:
    explicit HeldStep(AcceptStep held_at) {
        set_accept_step_hook([this, held_at](AcceptStep step) {
            if (step == held_at)
                m_hold.hold_first();
        });
    }
    ~HeldStep() {
        m_hold.release();
        set_accept_step_hook(nullptr);
    }
    HeldStep(const HeldStep&) = delete;
    HeldStep& operator=(const HeldStep&) = delete;

    bool reached() { return m_hold.reached(); }
    void release() { m_hold.release(); }

  private:
    testing::FirstHold m_hold;
};

// Project A with a stored review of a turn and what a cut undo or keep left of it; project B
// registered beside it with a history; a folder not registered yet.
struct LeftReplay {
    enum class Kind { Undo, Keep };

    explicit LeftReplay(Kind left) : kind(left) {
        testing::write_text(a() / "main.tex", "v1\n");
        testing::write_text(a() / "sub/old.tex", "old\n");
        testing::write_text(dir / "b" / "main.tex", "b\n");
        testing::write_text(dir / "third" / "main.tex", "third\n");
        testing::write_text(dir / "fourth" / "main.tex", "fourth\n");
        {
            testing::TestBackend setup(dir.path());
            auto project = register_project(setup.backend, a());
            EXPECT_TRUE(project) << project.error();
            a_id = project ? project->id : std::string();
            EXPECT_TRUE(ensure_history_for_turn(setup.backend, a_id));
            auto near = register_project(setup.backend, dir / "b");
            EXPECT_TRUE(near) << near.error();
            b_id = near ? near->id : std::string();
            EXPECT_TRUE(ensure_history_for_turn(setup.backend, b_id));
        }
        // The turn: main.tex changed, new.tex added, sub/old.tex deleted.
        testing::write_text(a() / "main.tex", "v2\n");
        testing::write_text(a() / "new.tex", "new\n");
        fs::remove_all(a() / "sub");
        testing::write_stored_review(data(), a_id, {turn()});
        if (kind == Kind::Undo) {
            OrderedJson record = {{"revision", testing::revision_of(a_id, turn())},
                                  {"paths", {"main.tex", "new.tex", "sub/old.tex"}}};
            testing::write_text(record_file(), record.dump());
        } else {
            OrderedJson intent = {{"review", testing::plain_review_json(a_id, {turn()})},
                                  {"paths", {"main.tex"}},
                                  {"implicit", false}};
            testing::write_text(record_file(), intent.dump(2));
        }
    }

    static ReviewLevel turn() {
        return ReviewLevel{{{"main.tex", "v1\n"}, {"sub/old.tex", "old\n"}},
                           {{"main.tex", "v2\n"}, {"new.tex", "new\n"}}};
    }
    fs::path a() const { return dir / "a"; }
    fs::path data() const { return dir / "data"; }
    fs::path review_file() const { return data() / ("review-" + a_id + ".json"); }
    fs::path record_file() const {
        return data() /
               ((kind == Kind::Undo ? "undo-review-" : "history-accept-") + a_id + ".json");
    }
    AcceptStep held_at() const {
        return kind == Kind::Undo ? AcceptStep::UndoFileChecked : AcceptStep::HistoryRecorded;
    }

    Backend start() const {
        auto made = create_backend({data(), dir / "home", dir / "temp"},
                                   std::make_shared<testing::RecordingSink>(),
                                   std::make_shared<ShellHostMessages>());
        EXPECT_TRUE(made) << made.error();
        return *made;
    }

    // What the finished replay leaves: the undo's files back and the review gone; the keep in
    // the history and out of the review. The record is gone either way.
    void expect_finished() const {
        EXPECT_FALSE(fs::exists(record_file()));
        if (kind == Kind::Undo) {
            EXPECT_EQ(testing::read_text(a() / "main.tex"), "v1\n");
            EXPECT_FALSE(fs::exists(a() / "new.tex"));
            EXPECT_EQ(testing::read_text(a() / "sub/old.tex"), "old\n");
            EXPECT_FALSE(fs::exists(review_file()));
            return;
        }
        auto trailer = "Orvel-Operation: " + testing::revision_of(a_id, turn(), {"main.tex"});
        auto log = testing::git(a(), {"log", "--format=%B"}).output;
        EXPECT_EQ(log.find(trailer), log.rfind(trailer)) << log;
        EXPECT_NE(log.find(trailer), std::string::npos) << log;
        auto review = load_stored_review(review_file(), false);
        ASSERT_TRUE(review) << review.error();
        EXPECT_EQ(review->after.count("main.tex"), 0u);
        EXPECT_EQ(review->after.count("new.tex"), 1u);
    }

    testing::TempDir dir;
    Kind kind;
    std::string a_id;
    std::string b_id;
};

// Project B's listing, history status and snapshot, the registration of a new folder and the
// registry's list, each answered: the failures.
std::vector<std::string> other_projects_commands(const Backend& backend, const LeftReplay& left,
                                                 const fs::path& new_folder) {
    std::vector<std::string> failures;
    auto note = [&](const std::string& command, const auto& result) {
        if (!result)
            failures.push_back(command + ": " + result.error());
    };
    note("project_list", backend_project_list(backend, left.b_id));
    note("history_status",
         backend_project_service(backend, left.b_id, "history_status", Json::object()));
    note("history_snapshot",
         backend_project_service(backend, left.b_id, "history_snapshot", {{"message", "b"}}));
    note("project_register", backend_project_register(backend, new_folder));
    note("projects", load_projects_registry(backend));
    return failures;
}

// Runs `commands` on a thread of its own and waits for it a long while; a held replay is let go
// when they do not answer, so that the test ends either way.
template <class Commands> std::vector<std::string> answered(HeldStep& held, Commands commands) {
    auto running = std::async(std::launch::async, std::move(commands));
    if (running.wait_for(60s) != std::future_status::ready) {
        held.release();
        ADD_FAILURE() << "the commands wait for the held replay";
    }
    return running.get();
}

// While a replay is held in the middle of its work in project A: another project's commands
// answer, in this instance and in a second one; the second instance skips A's claimed record at
// its start (the record and the review stay as they were) and refuses its own history steps
// that commit, its review batch and its refresh on A, busy; A's own command waits at its gate.
// Once released, the replay finishes as it would have.
TEST(ReviewReplayGate, AHeldReplayHoldsUpOnlyItsProjectAndItsRecordIsClaimed) {
    for (auto kind : {LeftReplay::Kind::Undo, LeftReplay::Kind::Keep}) {
        SCOPED_TRACE(kind == LeftReplay::Kind::Undo ? "undo" : "keep");
        LeftReplay left(kind);
        HeldStep held(left.held_at());
        auto first = left.start();
        ASSERT_TRUE(held.reached());
        auto review_text = testing::read_text(left.review_file());
        auto record_text = testing::read_text(left.record_file());

        EXPECT_EQ(
            answered(held,
                     [&] { return other_projects_commands(first, left, left.dir / "third"); }),
            std::vector<std::string>{});

        auto second = left.start();
        EXPECT_TRUE(second->start_up.jobs.wait_until(std::chrono::steady_clock::now() + 60s))
            << "the second instance's start waits for the claimed record";
        EXPECT_EQ(testing::read_text(left.review_file()), review_text);
        EXPECT_EQ(testing::read_text(left.record_file()), record_text);
        auto refusals = answered(held, [&] {
            std::vector<std::string> errors;
            errors.push_back(testing::error_text(backend_project_service(
                second, left.a_id, "history_snapshot", {{"message", "x"}})));
            errors.push_back(testing::error_text(
                backend_project_service(second, left.a_id, "history_init", Json::object())));
            errors.push_back(testing::error_text(
                backend_resolve_review_batch(second, left.a_id, {"new.tex"}, false, std::nullopt)));
            errors.push_back(testing::error_text(
                backend_project_service(second, left.a_id, "review_refresh", Json::object())));
            return errors;
        });
        EXPECT_EQ(refusals,
                  (std::vector<std::string>{k_project_locked_message, k_project_locked_message,
                                            k_resolution_busy, k_project_locked_message}));
        auto others = answered(
            held, [&] { return other_projects_commands(second, left, left.dir / "fourth"); });
        EXPECT_EQ(others, std::vector<std::string>{});
        EXPECT_EQ(testing::read_text(left.review_file()), review_text);

        auto own = std::async(std::launch::async,
                              [&] { return backend_project_review(first, left.a_id); });
        EXPECT_TRUE(testing::eventually([&] { return start_up_gate_waiters(left.a_id) == 1; }))
            << "A's own command does not wait for its replay";
        held.release();
        auto review = own.get();
        EXPECT_TRUE(review) << review.error();
        EXPECT_TRUE(first->start_up.jobs.wait_until(std::chrono::steady_clock::now() + 60s));
        shutdown_backend(second);
        shutdown_backend(first);
        left.expect_finished();
    }
}

// What the claim does not keep off the review while the undo's files are put back (a steering
// prompt of another instance's turn here) stays in the review the replay stores.
TEST(ReviewReplayGate, AnUndoReplayKeepsWhatChangedInTheReviewMeanwhile) {
    LeftReplay left(LeftReplay::Kind::Undo);
    OrderedJson record = {{"revision", testing::revision_of(left.a_id, LeftReplay::turn())},
                          {"paths", {"main.tex"}}};
    testing::write_text(left.record_file(), record.dump());
    HeldStep held(left.held_at());
    auto first = left.start();
    ASSERT_TRUE(held.reached());
    {
        auto guard = lock_projects(first);
        ASSERT_TRUE(guard) << guard.error();
        auto review = load_stored_review(left.review_file(), false);
        ASSERT_TRUE(review) << review.error();
        review->history_prompts.push_back("steer");
        auto stored = store_review(left.review_file(), *review);
        ASSERT_TRUE(stored) << stored.error();
    }
    held.release();
    EXPECT_TRUE(first->start_up.jobs.wait_until(std::chrono::steady_clock::now() + 60s));
    shutdown_backend(first);
    EXPECT_FALSE(fs::exists(left.record_file()));
    EXPECT_EQ(testing::read_text(left.a() / "main.tex"), "v1\n");
    auto review = load_stored_review(left.review_file(), false);
    ASSERT_TRUE(review) << review.error();
    EXPECT_EQ(review->after.count("main.tex"), 0u);
    EXPECT_EQ(review->after.count("new.tex"), 1u);
    EXPECT_EQ(review->history_prompts, std::vector<std::string>{"steer"});
}

} // namespace
} // namespace quillora
