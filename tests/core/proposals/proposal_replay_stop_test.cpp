// The start-up replay of an interrupted application hears the shutdown: it stops between two
// files, the journal keeps the rest, and the next start finishes the application with one commit.
#include "core/backend/lifecycle.hpp"
#include "core/history/history_state.hpp"
#include "core/proposals/proposal_application.hpp"
#include "core/proposals/proposal_operations.hpp"
#include "core/proposals/proposal_store.hpp"
#include "shell/host_messages.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/core/proposals/proposal_fixture.hpp"
#include "tests/support/driver_session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::git;
using testing::read_tree;
using testing::record_of;

std::string file_name(int i) {
    std::string number = std::to_string(i);
    return "f" + std::string(4 - number.size(), '0') + number + ".tex";
}

// A project of `count` files whose proposal rewrites each one, applied by a process that ended
// (as in a crash) once the journal was written and the proposal saved "applying", before any
// file was changed.
struct InterruptedApplication {
    explicit InterruptedApplication(int count) : project(files(count, "old")) {
        testing::TextChanges changes;
        for (const auto& [path, text] : files(count, "new"))
            changes[path] = text;
        proposal = project.make_proposal(changes);
        pid_t pid = ::fork();
        if (pid == 0) {
            set_apply_step_hook([](ApplyStep step) {
                if (step == ApplyStep::ApplyingSaved)
                    ::_exit(42);
            });
            ::_exit(testing::run_operation(project, proposal, "proposal_apply") ? 0 : 1);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42);
        EXPECT_TRUE(fs::exists(journal()));
    }

    static std::map<std::string, std::string> files(int count, const std::string& text) {
        std::map<std::string, std::string> made;
        for (int i = 0; i < count; ++i)
            made["d" + std::to_string(i % 10) + "/" + file_name(i)] =
                text + " " + std::to_string(i) + "\n";
        return made;
    }

    fs::path journal() const { return project.proposal_folder(proposal.id) / "application.json"; }

    // Whether the first file the replay writes holds its new bytes.
    bool replay_begun() const {
        return testing::read_text(project.root() / "d0" / file_name(0)).starts_with("new ");
    }

    // How many of the project's files hold the proposal's bytes.
    std::size_t written() const {
        std::size_t count = 0;
        for (const auto& [path, text] : read_tree(project.root()))
            count += text.starts_with("new ");
        return count;
    }

    void expect_finished(int count) const {
        EXPECT_EQ(read_tree(project.root()), files(count, "new"));
        EXPECT_EQ(git(project.root(), {"rev-list", "--count", "HEAD"}).output, "2\n");
        EXPECT_EQ(git(project.root(), {"status", "--porcelain"}).output, "");
        testing::expect_repository_sound(project.root());
        auto record = record_of(project, proposal);
        EXPECT_EQ(record.state, "applied");
        EXPECT_FALSE(record.error) << *record.error;
        EXPECT_FALSE(fs::exists(journal()));
    }

    testing::ProposalProject project;
    Proposal proposal;
};

// The shutdown comes while the replay has written one file: the replay stops there, nothing is
// recorded as a failure, and the next start writes the rest and commits once.
TEST(ProposalReplayStop, AShutdownStopsTheReplayBetweenFilesAndTheNextStartFinishesIt) {
    constexpr int count = 20;
    InterruptedApplication interrupted(count);
    ASSERT_EQ(interrupted.written(), 0u);

    std::promise<void> first_written;
    auto reached = first_written.get_future();
    std::promise<Backend> made;
    auto backend_made = made.get_future().share();
    set_apply_step_hook([&](ApplyStep step) {
        if (step != ApplyStep::ReplayFirstFileWritten)
            return;
        // The replay pauses here until the shutdown has begun.
        auto signal = backend_made.get().subscribe_shutdown();
        first_written.set_value();
        if (!signal.current())
            (void)signal.wait_for_change(std::chrono::steady_clock::now() + 60s);
    });
    auto folder = interrupted.project.folder();
    auto backend = create_backend({folder / "data", folder / "home", folder / "temp"},
                                  std::make_shared<testing::RecordingSink>(),
                                  std::make_shared<ShellHostMessages>());
    ASSERT_TRUE(backend) << backend.error();
    made.set_value(*backend);
    ASSERT_EQ(reached.wait_for(60s), std::future_status::ready);
    shutdown_backend(*backend);
    set_apply_step_hook(nullptr);

    EXPECT_EQ(interrupted.written(), 1u);
    EXPECT_TRUE(fs::exists(interrupted.journal()));
    EXPECT_EQ(git(interrupted.project.root(), {"rev-list", "--count", "HEAD"}).output, "1\n");
    {
        // Read without a start of its own, which would finish the application.
        auto record = load_proposal_state(*backend, interrupted.proposal.id);
        ASSERT_TRUE(record) << record.error();
        EXPECT_EQ(record->state, "applying");
        EXPECT_FALSE(record->error) << *record->error;
    }
    EXPECT_FALSE(load_history_state(interrupted.project.root())->warning);
    { testing::TestBackend restarted(folder); }
    interrupted.expect_finished(count);
}

// Through the driver: SIGTERM soon after the start, while the replay of a journal of thousands
// of files runs, ends the driver within 2 seconds; the next start finishes the application.
TEST(ProposalReplayStop, TerminationEndsTheDriverDuringTheReplayAndTheNextStartFinishes) {
    constexpr int count = 2000;
    InterruptedApplication interrupted(count);
    std::size_t stopped_at = 0;
    {
        testing::DriverSession driver(interrupted.project.folder());
        // The replay has begun once the first file holds its new bytes.
        ASSERT_TRUE(testing::eventually([&] { return interrupted.replay_begun(); }, 60s))
            << driver.stderr_text();
        auto signalled = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(driver.pid(), SIGTERM), 0);
        EXPECT_EQ(driver.wait_exit(30s), 0) << driver.stderr_text();
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, 2s);
        stopped_at = interrupted.written();
    }
    EXPECT_GT(stopped_at, 0u);
    if (stopped_at < count) {
        EXPECT_TRUE(fs::exists(interrupted.journal()));
        EXPECT_EQ(git(interrupted.project.root(), {"rev-list", "--count", "HEAD"}).output, "1\n");
    }
    testing::DriverSession next(interrupted.project.folder());
    auto listed = next.service(interrupted.project.id(), "proposal_list", Json::object());
    EXPECT_EQ(listed["ok"], Json::array()) << listed.dump();
    next.close_input();
    EXPECT_EQ(next.wait_exit(), 0);
    interrupted.expect_finished(count);
}

// "proposal_recover" stopped by the shutdown between two files answers that it was stopped, not
// as if it had finished: the journal keeps the rest and the proposal stays "applying".
TEST(ProposalReplayStop, ARecoveryStoppedByTheShutdownSaysSo) {
    constexpr int count = 20;
    InterruptedApplication interrupted(count);
    auto folder = interrupted.project.folder();
    // Put aside while the backend starts, so that its start-up leaves the journal to the request.
    auto aside = folder / "application.json.aside";
    fs::rename(interrupted.journal(), aside);
    auto backend = create_backend({folder / "data", folder / "home", folder / "temp"},
                                  std::make_shared<testing::RecordingSink>(),
                                  std::make_shared<ShellHostMessages>());
    ASSERT_TRUE(backend) << backend.error();
    ASSERT_TRUE(testing::eventually([&] { return (*backend)->start_up.recovered.is_open(); }));
    fs::rename(aside, interrupted.journal());
    auto record = load_proposal_state(*backend, interrupted.proposal.id);
    ASSERT_TRUE(record) << record.error();
    record->state = "applying";
    ASSERT_TRUE(save_proposal_state(*backend, *record));

    std::thread shutdown;
    set_apply_step_hook([&](ApplyStep step) {
        if (step != ApplyStep::ReplayFirstFileWritten || shutdown.joinable())
            return;
        auto signal = backend->subscribe_shutdown();
        shutdown = std::thread([&] { shutdown_backend(*backend); });
        if (!signal.current())
            (void)signal.wait_for_change(std::chrono::steady_clock::now() + 60s);
    });
    auto recovered = run_proposal_operation(*backend, interrupted.project.id(), "proposal_recover",
                                            Json::object());
    set_apply_step_hook(nullptr);
    ASSERT_TRUE(shutdown.joinable()) << "the replay never wrote a file";
    shutdown.join();
    ASSERT_FALSE(recovered) << *recovered;
    EXPECT_EQ(recovered.error(), "Backend is shutting down");
    EXPECT_EQ(interrupted.written(), 1u);
    EXPECT_TRUE(fs::exists(interrupted.journal()));
    auto kept = load_proposal_state(*backend, interrupted.proposal.id);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->state, "applying");
}

} // namespace
} // namespace quillora
