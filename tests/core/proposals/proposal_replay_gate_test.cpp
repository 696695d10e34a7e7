// The start-up's replay of an interrupted application holds only its own project: held mid-way
// through its files, it holds up that project's commands at the project's start-up gate, while
// other projects' commands (which take the projects lock) answer; a stop during the held replay
// ends the backend (the driver by the stop's deadline), and the next start finishes the
// application.
#include "core/backend/command_facade.hpp"
#include "core/backend/lifecycle.hpp"
#include "core/backend/start_up_waits.hpp"
#include "core/proposals/proposal_application.hpp"
#include "core/proposals/proposal_operations.hpp"
#include "core/proposals/proposal_store.hpp"
#include "core/services/project_service.hpp"
#include "shell/host_messages.hpp"
#include "tests/core/proposals/many_file_proposal.hpp"
#include "tests/support/driver_session.hpp"
#include "tests/support/gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <optional>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ManyFileProposal;

constexpr int k_count = 4;

// A project with an interrupted application (the one under test), another registered project
// with a history, and a folder not registered yet.
struct TwoProjects {
    TwoProjects() : made(k_count) {
        testing::write_text(folder() / "near" / "main.tex", "near\n");
        testing::write_text(folder() / "third" / "main.tex", "third\n");
        {
            testing::TestBackend test(folder());
            auto near = backend_project_register(test.backend, folder() / "near");
            EXPECT_TRUE(near) << near.error();
            near_id = near ? near->id : std::string();
            auto init =
                backend_project_service(test.backend, near_id, "history_init", Json::object());
            EXPECT_TRUE(init) << init.error();
        }
        made.interrupt();
    }

    fs::path folder() const { return made.project.folder(); }

    // The command of the project under test whose answer shows how far the application got.
    Result<std::string> own_command(const Backend& backend) const {
        auto read = TRY(backend_project_read(backend, made.project.id(), last_file()));
        return std::string(read.bytes.begin(), read.bytes.end());
    }
    std::string last_file() const { return "d3/" + testing::file_name(k_count - 1); }

    ManyFileProposal made;
    std::string near_id;
};

// Holds the start-up's replay once it has written its first file, until released; only the first
// replay (the next start's goes on).
class HeldReplay {
  public:
    HeldReplay() {
        set_apply_step_hook([this](ApplyStep step) {
            if (step == ApplyStep::ReplayFirstFileWritten)
                m_hold.hold_first();
        });
    }
    ~HeldReplay() {
        m_hold.release();
        set_apply_step_hook(nullptr);
    }
    HeldReplay(const HeldReplay&) = delete;
    HeldReplay& operator=(const HeldReplay&) = delete;

    bool reached() { return m_hold.reached(); }
    void release() { m_hold.release(); }

  private:
    testing::FirstHold m_hold;
};

Backend start(const TwoProjects& projects) {
    auto made = create_backend(
        {projects.folder() / "data", projects.folder() / "home", projects.folder() / "temp"},
        std::make_shared<testing::RecordingSink>(), std::make_shared<ShellHostMessages>());
    EXPECT_TRUE(made) << made.error();
    return *made;
}

// Another project's listing and history status and a registration, each answered: the failures.
std::vector<std::string> other_projects_commands(const Backend& backend,
                                                 const TwoProjects& projects) {
    std::vector<std::string> failures;
    auto note = [&](const std::string& command, const std::string& error) {
        failures.push_back(command + ": " + error);
    };
    if (auto listed = backend_project_list(backend, projects.near_id); !listed)
        note("project_list", listed.error());
    if (auto status =
            backend_project_service(backend, projects.near_id, "history_status", Json::object());
        !status)
        note("history_status", status.error());
    if (auto registered = backend_project_register(backend, projects.folder() / "third");
        !registered)
        note("project_register", registered.error());
    return failures;
}

// While the replay is held mid-way through its files, the other projects' commands answer and
// the project's own command waits at its gate; once the replay ends, it answers the finished
// application's bytes, and the application is whole with one commit.
TEST(ProposalReplayGate, AHeldReplayHoldsUpOnlyItsOwnProjectsCommands) {
    TwoProjects projects;
    HeldReplay held;
    auto backend = start(projects);
    ASSERT_TRUE(held.reached());

    auto others =
        std::async(std::launch::async, [&] { return other_projects_commands(backend, projects); });
    bool answered = others.wait_for(60s) == std::future_status::ready;
    // Let a held command go, so that the test ends either way.
    if (!answered)
        held.release();
    EXPECT_TRUE(answered) << "another project's commands wait for the held replay";
    EXPECT_EQ(others.get(), std::vector<std::string>{});

    auto own = std::async(std::launch::async, [&] { return projects.own_command(backend); });
    EXPECT_TRUE(testing::eventually([&] {
        return start_up_gate_waiters(projects.made.project.id()) == 1;
    })) << "the project's own command does not wait for its replay";
    EXPECT_EQ(projects.made.written(), 1u);
    held.release();
    auto read = own.get();
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, "new " + std::to_string(k_count - 1) + "\n");
    EXPECT_TRUE(backend->start_up.jobs.wait_until(std::chrono::steady_clock::now() + 60s));
    shutdown_backend(backend);
    projects.made.expect_finished(k_count);
}

// While the replay is held (its application claimed), a recovery asked for through another
// project skips the application and a discard of it is refused; once released, the replay
// finishes it with one commit.
TEST(ProposalReplayGate, AHeldReplaysApplicationIsSkippedByARecoveryAndRefusedADiscard) {
    TwoProjects projects;
    HeldReplay held;
    auto backend = start(projects);
    ASSERT_TRUE(held.reached());
    const auto& made = projects.made;

    auto recovered =
        run_proposal_operation(backend, projects.near_id, "proposal_recover", Json::object());
    EXPECT_TRUE(recovered) << recovered.error();
    EXPECT_EQ(made.written(), 1u);
    EXPECT_EQ(made.commits(), 1u);
    // Asked with the record's own generation, so that only the claim refuses it.
    auto record = load_proposal_state(backend, made.proposal.id);
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->state, "applying");
    auto discarded = run_proposal_operation(
        backend, made.project.id(), "proposal_discard",
        {{"proposalId", made.proposal.id}, {"generation", record->generation}});
    EXPECT_EQ(testing::error_text(discarded), "Proposal is busy or changed");
    EXPECT_EQ(made.written(), 1u);

    held.release();
    EXPECT_TRUE(backend->start_up.jobs.wait_until(std::chrono::steady_clock::now() + 60s));
    shutdown_backend(backend);
    made.expect_finished(k_count);
}

// A stop while the replay is held ends the backend without waiting for it: the project's own
// waiting command answers "Backend is shutting down", the released replay hears the stop before
// its next file and leaves the rest to the journal, and the next start finishes the application
// with one commit.
TEST(ProposalReplayGate, AStopDuringAHeldReplayEndsTheBackendAndTheNextStartFinishes) {
    TwoProjects projects;
    std::optional<Backend> backend;
    {
        HeldReplay held;
        backend = start(projects);
        ASSERT_TRUE(held.reached());
        auto own = std::async(std::launch::async, [&] { return projects.own_command(*backend); });
        EXPECT_TRUE(testing::eventually(
            [&] { return start_up_gate_waiters(projects.made.project.id()) == 1; }));
        // The shutdown returns while the replay is still held: it waits for the start-up's jobs
        // only a short while.
        shutdown_backend(*backend);
        EXPECT_EQ(testing::error_text(own.get()), k_shutting_down);
        EXPECT_EQ(projects.made.written(), 1u);
        held.release();
        EXPECT_TRUE((*backend)->start_up.jobs.wait_until(std::chrono::steady_clock::now() + 60s));
    }
    EXPECT_EQ(projects.made.written(), 1u);
    projects.made.expect_left_for_the_next_start(*backend);
    backend.reset();
    { testing::TestBackend restarted(projects.folder()); }
    projects.made.expect_finished(k_count);
}

// Through the driver: SIGTERM while the start-up's replay is held mid-way through its files (held
// far longer than the stop's deadline) ends the driver with exit status 0; the project's own
// command, waiting at its gate, answers "Backend is shutting down", and the next start finishes
// the application with one commit.
TEST(ProposalReplayGate, TerminationDuringAHeldReplayEndsTheDriverAndTheNextStartFinishes) {
    TwoProjects projects;
    auto pause = projects.folder() / "pause";
    fs::create_directories(pause);
    {
        testing::DriverOptions options;
        options.flags = {"--pause-at", "replay-first-file-written", "--pause-folder",
                         pause.string()};
        testing::DriverSession driver(projects.folder(), options);
        ASSERT_TRUE(testing::eventually([&] { return fs::exists(pause / "paused"); }, 60s))
            << driver.stderr_text();
        int own = driver.send("project_read", {{"projectId", projects.made.project.id()},
                                               {"path", projects.last_file()}});
        auto listed = driver.request("project_list", {{"projectId", projects.near_id}}, 30s);
        ASSERT_TRUE(listed) << "another project's listing waits for the held replay";
        EXPECT_TRUE(listed->contains("ok")) << listed->dump();
        ASSERT_EQ(::kill(driver.pid(), SIGTERM), 0);
        EXPECT_EQ(driver.wait_exit(30s), 0) << driver.stderr_text();
        auto answer = driver.wait_for_answer(own, 10s);
        ASSERT_TRUE(answer) << driver.stderr_text();
        EXPECT_EQ((*answer)["error"], k_shutting_down) << answer->dump();
    }
    EXPECT_EQ(projects.made.written(), 1u);
    EXPECT_EQ(projects.made.commits(), 1u);
    { testing::TestBackend restarted(projects.folder()); }
    projects.made.expect_finished(k_count);
}

} // namespace
} // namespace quillora
