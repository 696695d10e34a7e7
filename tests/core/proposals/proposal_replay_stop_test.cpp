// An application of a proposal, and the replay of an interrupted one, hear the shutdown: they
// stop between two files or while the history commit is built, the journal keeps the rest, and
// the next start finishes the application with one commit.
#include "core/backend/command_facade.hpp"
#include "core/backend/lifecycle.hpp"
#include "core/backend/shutdown_check.hpp"
#include "core/history/history_state.hpp"
#include "core/history/recording.hpp"
#include "core/proposals/proposal_application.hpp"
#include "core/proposals/proposal_operations.hpp"
#include "core/proposals/proposal_store.hpp"
#include "core/services/project_service.hpp"
#include "shell/host_messages.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/core/proposals/many_file_proposal.hpp"
#include "tests/core/proposals/proposal_fixture.hpp"
#include "tests/support/driver_pause.hpp"
#include "tests/support/driver_session.hpp"
#include "tests/support/flagless_rename_mount.hpp"
#include "tests/support/forked_child.hpp"
#include "tests/support/pausable_mount.hpp"
#include "tools/driver/step_pause.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <optional>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::file_name;
using testing::git;
using testing::ManyFileProposal;
using testing::read_tree;
using testing::record_of;

// A point of an application at which it waits until the backend's shutdown has begun, so that
// the shutdown comes exactly there; the backend may be named after the work has started.
class ShutdownAt {
  public:
    void watch(const Backend& backend) { m_backend.set_value(backend); }

    // Called by the work at the point (the first time only): waits, 60 s at most, for the shutdown.
    void pause() {
        if (m_paused.exchange(true))
            return;
        auto signal = m_backend_made.get().subscribe_shutdown();
        m_reached.set_value();
        if (!signal.current())
            (void)signal.wait_for_change(std::chrono::steady_clock::now() + 60s);
    }

    // Whether the work has come to the point (waits for it).
    bool reached() { return m_reached_future.wait_for(60s) == std::future_status::ready; }

    // Pauses the work at the application step `step`, or, without one, once the history commit
    // has captured its operation and is being built.
    void install(std::optional<ApplyStep> step) {
        if (step)
            set_apply_step_hook([this, step](ApplyStep at) {
                if (at == *step)
                    pause();
            });
        else
            set_recording_hook([this](RecordingStep at) {
                if (at == RecordingStep::Captured)
                    pause();
            });
    }
    static void remove() {
        set_apply_step_hook(nullptr);
        set_recording_hook(nullptr);
    }

  private:
    std::promise<Backend> m_backend;
    std::shared_future<Backend> m_backend_made = m_backend.get_future().share();
    std::promise<void> m_reached;
    std::future<void> m_reached_future = m_reached.get_future();
    std::atomic<bool> m_paused{false};
};

// Runs the proposal operation as the driver does: inside an operation of the backend, which
// the shutdown waits for.
Result<std::string> run_within_operation(const Backend& backend, const ManyFileProposal& made,
                                         const std::string& operation) {
    Json args = {{"proposalId", made.proposal.id}, {"generation", made.proposal.generation}};
    return within_operation(backend, [&] {
        return run_proposal_operation(backend, made.project.id(), operation, args);
    });
}

// A direct application hears the shutdown at each of its steps: before "applying" is saved it
// changes nothing; after it, between two files and while the commit is built, it stops there,
// answers "Backend is shutting down", and the next start writes the rest and commits once.
TEST(ProposalApplyStop, TheShutdownStopsAnApplicationAndTheNextStartFinishesIt) {
    constexpr int count = 20;
    struct Case {
        std::string name;
        std::optional<ApplyStep> step; // none: while the commit is built
        std::size_t written;           // the files holding their new bytes after the stop
        bool journal_kept;
    };
    const std::vector<Case> cases = {
        {"journal written", ApplyStep::JournalWritten, 0, false},
        {"applying saved", ApplyStep::ApplyingSaved, 0, true},
        {"first file written", ApplyStep::FirstFileWritten, 1, true},
        {"half the files written", ApplyStep::HalfFilesWritten, count / 2, true},
        {"commit being built", std::nullopt, count, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManyFileProposal made(count);
        ShutdownAt at;
        at.install(c.step);
        {
            testing::TestBackend test(made.project.folder());
            at.watch(test.backend);
            auto applying = std::async(std::launch::async, [&] {
                return run_within_operation(test.backend, made, "proposal_apply");
            });
            ASSERT_TRUE(at.reached());
            shutdown_backend(test.backend);
            auto answer = applying.get();
            ShutdownAt::remove();
            EXPECT_EQ(testing::error_text(answer), k_shutting_down);
            EXPECT_EQ(made.written(), c.written);
            if (c.journal_kept) {
                made.expect_left_for_the_next_start(test.backend);
            } else {
                EXPECT_FALSE(fs::exists(made.journal()));
                EXPECT_EQ(made.commits(), 1u);
            }
        }
        if (c.journal_kept) {
            { testing::TestBackend restarted(made.project.folder()); }
            made.expect_finished(count);
        } else {
            auto record = record_of(made.project, made.proposal);
            EXPECT_EQ(record.state, "ready");
            EXPECT_FALSE(record.error) << *record.error;
            EXPECT_EQ(read_tree(made.project.root()), ManyFileProposal::files(count, "old"));
        }
    }
}

// The replay of an interrupted application, at the start or on "proposal_recover", hears the
// shutdown between two files and while its commit is built: it stops there, nothing is recorded
// as a failure ("proposal_recover" answers "Backend is shutting down"), and the next start writes
// the rest and commits once.
TEST(ProposalReplayStop, AShutdownStopsTheReplayAndTheNextStartFinishesIt) {
    constexpr int count = 20;
    struct Case {
        std::string name;
        std::optional<ApplyStep> step; // none: while the commit is built
        std::size_t written;
        bool on_request; // through "proposal_recover" rather than at the start
    };
    const std::vector<Case> cases = {
        {"start, first file", ApplyStep::ReplayFirstFileWritten, 1, false},
        {"start, commit", std::nullopt, count, false},
        {"proposal_recover, first file", ApplyStep::ReplayFirstFileWritten, 1, true},
        {"proposal_recover, commit", std::nullopt, count, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManyFileProposal made(count);
        auto folder = made.project.folder();
        std::optional<testing::TestBackend> running;
        // Started before the interruption, the backend finds nothing at its start; the
        // interrupted application is then another instance's, which died.
        if (c.on_request)
            running.emplace(folder);
        made.interrupt();
        ASSERT_EQ(made.written(), 0u);
        ShutdownAt at;
        at.install(c.step);
        std::optional<Backend> backend;
        std::future<Result<std::string>> recovering;
        if (c.on_request) {
            backend = running->backend;
            recovering = std::async(std::launch::async, [&] {
                return run_within_operation(*backend, made, "proposal_recover");
            });
        } else {
            auto made_backend = create_backend({folder / "data", folder / "home", folder / "temp"},
                                               std::make_shared<testing::RecordingSink>(),
                                               std::make_shared<ShellHostMessages>());
            ASSERT_TRUE(made_backend) << made_backend.error();
            backend = *made_backend;
        }
        at.watch(*backend);
        ASSERT_TRUE(at.reached());
        shutdown_backend(*backend);
        if (c.on_request) {
            EXPECT_EQ(testing::error_text(recovering.get()), k_shutting_down);
        }
        ShutdownAt::remove();

        EXPECT_EQ(made.written(), c.written);
        made.expect_left_for_the_next_start(*backend);
        backend.reset();
        running.reset();
        { testing::TestBackend restarted(folder); }
        made.expect_finished(count);
    }
}

// The start-up's replay of an interrupted application of a project on a mount whose server
// stopped answering, before the start or once the replay has written its first file: it waits
// for the mount without holding the projects lock, so another project's listing and history
// status and a registration answer meanwhile. Once the mount answers again, the next start
// finishes the application with one commit.
TEST(ProposalReplayStall, AProjectOnAStalledMountHoldsUpNoOtherProjectsCommands) {
    if (auto why = testing::flagless_rename_mount_unavailable())
        GTEST_SKIP() << *why;
    enum class Stall { BeforeTheStart, AfterTheFirstFile };
    for (auto stall : {Stall::BeforeTheStart, Stall::AfterTheFirstFile}) {
        SCOPED_TRACE(stall == Stall::BeforeTheStart ? "before the start" : "after the first file");
        constexpr int count = 4;
        ManyFileProposal made(count);
        auto folder = made.project.folder();
        testing::write_text(folder / "near" / "main.tex", "near\n");
        testing::write_text(folder / "third" / "main.tex", "third\n");
        std::string near_id;
        {
            testing::TestBackend test(folder);
            auto near = backend_project_register(test.backend, folder / "near");
            ASSERT_TRUE(near) << near.error();
            near_id = near->id;
            auto made =
                backend_project_service(test.backend, near_id, "history_init", Json::object());
            ASSERT_TRUE(made) << made.error();
        }
        made.interrupt();
        // The project's folder goes onto a mount, at the path the registry names.
        auto root = made.project.root();
        fs::rename(root, folder / "far-source");
        auto mount = testing::PausableMount::mount(folder / "far-source", root);
        if (!mount)
            GTEST_SKIP() << mount.error();
        // The stall begins before the start, or inside the replay once it has reached the folder
        // and written a file (only this start's: the next start's replay goes on).
        std::promise<void> paused;
        std::atomic<bool> pausing{stall == Stall::AfterTheFirstFile};
        if (stall == Stall::BeforeTheStart) {
            mount->pause();
            paused.set_value();
        }
        set_apply_step_hook([&](ApplyStep step) {
            if (step != ApplyStep::ReplayFirstFileWritten || !pausing.exchange(false))
                return;
            mount->pause();
            paused.set_value();
        });
        struct RemoveHook {
            ~RemoveHook() { set_apply_step_hook(nullptr); }
        } remove_hook;

        auto made_backend = create_backend({folder / "data", folder / "home", folder / "temp"},
                                           std::make_shared<testing::RecordingSink>(),
                                           std::make_shared<ShellHostMessages>());
        ASSERT_TRUE(made_backend) << made_backend.error();
        std::optional<Backend> backend = *made_backend;
        made_backend = std::unexpected(std::string());
        ASSERT_EQ(paused.get_future().wait_for(60s), std::future_status::ready);
        auto others = std::async(std::launch::async, [&] {
            std::vector<std::string> failures;
            auto note = [&](const std::string& command, const std::string& error) {
                failures.push_back(command + ": " + error);
            };
            if (auto listed = backend_project_list(*backend, near_id); !listed)
                note("project_list", listed.error());
            if (auto status =
                    backend_project_service(*backend, near_id, "history_status", Json::object());
                !status)
                note("history_status", status.error());
            if (auto registered = backend_project_register(*backend, folder / "third"); !registered)
                note("project_register", registered.error());
            return failures;
        });
        bool answered = others.wait_for(30s) == std::future_status::ready;
        // Let a held command go, so that the test ends either way.
        if (!answered)
            mount->resume();
        EXPECT_TRUE(answered) << "another project's commands wait for the stalled project's replay";
        EXPECT_EQ(others.get(), std::vector<std::string>{});

        shutdown_backend(*backend);
        mount->resume();
        EXPECT_TRUE((*backend)->start_up.jobs.wait_until(std::chrono::steady_clock::now() + 60s));
        backend.reset();
        { testing::TestBackend restarted(folder); }
        made.expect_finished(count);
    }
}

// Through the driver: SIGTERM, or the end of the input, while a direct application writes its
// files stops it between two files: the driver holds the application once its first file is
// written until the stop has begun, so that the application hears the stop at its next file. It
// answers "Backend is shutting down" unless the stop's deadline cut it first (a busy machine),
// and the driver exits 0 within the stop's bound; the journal
// is kept, nothing is committed, and the next start finishes the application with one commit.
TEST(ProposalApplyStop, AStopEndsTheDriverDuringAnApplicationAndTheNextStartFinishes) {
    using Stop = testing::DriverSession::Stop;
    constexpr int count = 20;
    for (auto how : {Stop::Term, Stop::InputEnd}) {
        SCOPED_TRACE(testing::DriverSession::stop_name(how));
        ManyFileProposal made(count);
        testing::DriverPause pause(made.project.folder() / "pause",
                                   std::string(k_apply_first_file_step));
        {
            testing::DriverSession driver(made.project.folder(), pause.options());
            Json args = {{"proposalId", made.proposal.id},
                         {"generation", made.proposal.generation}};
            int id = driver.send("project_service", {{"projectId", made.project.id()},
                                                     {"operation", "proposal_apply"},
                                                     {"args", args}});
            ASSERT_TRUE(pause.reached()) << driver.stderr_text();
            auto stopped = pause.stop_then_resume(driver, how);
            EXPECT_EQ(driver.wait_exit(testing::k_stop_bound), 0) << driver.stderr_text();
            EXPECT_LT(std::chrono::steady_clock::now() - stopped, testing::k_stop_bound);
            // On a busy machine the stop's deadline may pass before the resumed application
            // runs again; it is then cut as a kill would cut it, with no answer. What holds
            // either way is checked below: one file written, the journal kept, no commit.
            if (auto answer = driver.wait_for_answer(id, 0ms)) {
                EXPECT_EQ((*answer)["error"], k_shutting_down) << answer->dump();
            }
        }
        EXPECT_EQ(made.written(), 1u) << "not stopped at the file after the first";
        EXPECT_TRUE(fs::exists(made.journal()));
        EXPECT_EQ(made.commits(), 1u);
        {
            testing::DriverSession next(made.project.folder());
            auto listed = next.request("project_service",
                                       {{"projectId", made.project.id()},
                                        {"operation", "proposal_list"},
                                        {"args", Json::object()}},
                                       300s);
            ASSERT_TRUE(listed) << "no answer: " << next.stderr_text();
            EXPECT_EQ((*listed)["ok"], Json::array()) << listed->dump();
        }
        made.expect_finished(count);
    }
}

// Through the driver: SIGTERM soon after the start, while the replay of a journal writes its
// files (held once it has written the first until the stop has begun), ends the driver within
// the stop's bound; the journal is kept, and the next start finishes the application.
TEST(ProposalReplayStop, TerminationEndsTheDriverDuringTheReplayAndTheNextStartFinishes) {
    constexpr int count = 20;
    ManyFileProposal interrupted(count);
    interrupted.interrupt();
    testing::DriverPause pause(interrupted.project.folder() / "pause",
                               std::string(k_replay_first_file_step));
    {
        testing::DriverSession driver(interrupted.project.folder(), pause.options());
        ASSERT_TRUE(pause.reached()) << driver.stderr_text();
        auto signalled = pause.stop_then_resume(driver, testing::DriverSession::Stop::Term);
        EXPECT_EQ(driver.wait_exit(testing::k_stop_bound), 0) << driver.stderr_text();
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, testing::k_stop_bound);
    }
    EXPECT_EQ(interrupted.written(), 1u) << "not stopped at the file after the first";
    EXPECT_TRUE(fs::exists(interrupted.journal()));
    EXPECT_EQ(git(interrupted.project.root(), {"rev-list", "--count", "HEAD"}).output, "1\n");
    testing::DriverSession next(interrupted.project.folder());
    auto listed = next.service(interrupted.project.id(), "proposal_list", Json::object());
    EXPECT_EQ(listed["ok"], Json::array()) << listed.dump();
    next.close_input();
    EXPECT_EQ(next.wait_exit(), 0);
    interrupted.expect_finished(count);
}

} // namespace
} // namespace quillora
