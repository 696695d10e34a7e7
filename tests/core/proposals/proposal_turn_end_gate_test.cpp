// The start-up's end of a turn whose process is gone holds only its own project: held once it has
// read the turn's workspace (outside the projects lock), another project's commands answer, a
// second instance's recovery skips the claimed proposal, and that instance's history step on
// the project is refused busy. Once released, the turn ends "interrupted" as before.
#include "core/backend/command_facade.hpp"
#include "core/backend/lifecycle.hpp"
#include "core/backend/start_up_waits.hpp"
#include "core/projects/registry.hpp"
#include "core/proposals/proposal_application.hpp"
#include "core/proposals/proposal_operations.hpp"
#include "core/proposals/proposal_store.hpp"
#include "core/proposals/thread_proposals.hpp"
#include "core/review/project_lock.hpp"
#include "core/services/project_service.hpp"
#include "shell/host_messages.hpp"
#include "tests/core/proposals/proposal_fixture.hpp"
#include "tests/support/forked_child.hpp"
#include "tests/support/gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Holds the first end of an interrupted turn once its workspace is read, until released.
class HeldTurnEnd {
  public:
    HeldTurnEnd() {
        set_apply_step_hook([this](ApplyStep step) {
            if (step == ApplyStep::ReplayTurnWorkspaceScanned)
                m_hold.hold_first();
        });
    }
    ~HeldTurnEnd() {
        m_hold.release();
        set_apply_step_hook(nullptr);
    }
    HeldTurnEnd(const HeldTurnEnd&) = delete;
    HeldTurnEnd& operator=(const HeldTurnEnd&) = delete;

    bool reached() { return m_hold.reached(); }
    void release() { m_hold.release(); }

  private:
    testing::FirstHold m_hold;
};

Backend start_gated_backend(const testing::ProposalProject& project) {
    auto made = create_backend(
        {project.data(), project.folder() / "home", project.folder() / "temp"},
        std::make_shared<testing::RecordingSink>(), std::make_shared<ShellHostMessages>());
    EXPECT_TRUE(made) << made.error();
    return *made;
}

// Runs `commands` on a thread of its own and waits for it a long while; the held end is let go
// when they do not answer, so that the test ends either way.
template <class Commands> auto answered(HeldTurnEnd& held, Commands commands) {
    auto running = std::async(std::launch::async, std::move(commands));
    if (running.wait_for(60s) != std::future_status::ready) {
        held.release();
        ADD_FAILURE() << "the commands wait for the held end of the turn";
    }
    return running.get();
}

TEST(ProposalTurnEndGate, AHeldTurnEndHoldsUpOnlyItsProjectAndItsProposalIsClaimed) {
    testing::ProposalProject project({{"main.tex", "main\n"}, {"b.tex", "b\n"}});
    testing::write_text(project.folder() / "near" / "main.tex", "near\n");
    std::string near_id;
    {
        testing::TestBackend setup(project.folder());
        auto near = backend_project_register(setup.backend, project.folder() / "near");
        ASSERT_TRUE(near) << near.error();
        near_id = near->id;
        ASSERT_TRUE(
            backend_project_service(setup.backend, near_id, "history_init", Json::object()));
    }
    // A turn left "running" by a process that is gone.
    ASSERT_NO_FATAL_FAILURE(testing::start_turn_in_gone_instance(project));

    HeldTurnEnd held;
    auto first = start_gated_backend(project);
    ASSERT_TRUE(held.reached());
    auto listed = list_proposals(first, project.id());
    ASSERT_TRUE(listed && listed->size() == 1u);
    const auto proposal_id = listed->front().id;

    auto others = [&](const Backend& backend) {
        std::vector<std::string> failures;
        auto note = [&](const std::string& command, const auto& result) {
            if (!result)
                failures.push_back(command + ": " + result.error());
        };
        note("project_list", backend_project_list(backend, near_id));
        note("history_snapshot",
             backend_project_service(backend, near_id, "history_snapshot", {{"message", "n"}}));
        note("projects", load_projects_registry(backend));
        return failures;
    };
    EXPECT_EQ(answered(held, [&] { return others(first); }), std::vector<std::string>{});

    auto second = start_gated_backend(project);
    EXPECT_TRUE(second->start_up.jobs.wait_until(std::chrono::steady_clock::now() + 60s));
    auto refusals = answered(held, [&] {
        std::vector<std::string> errors;
        // A recovery asked for through another project skips the claimed proposal.
        errors.push_back(testing::error_text(
            run_proposal_operation(second, near_id, "proposal_recover", Json::object())));
        errors.push_back(testing::error_text(
            backend_project_service(second, project.id(), "history_snapshot", {{"message", "x"}})));
        return errors;
    });
    EXPECT_EQ(refusals, (std::vector<std::string>{"", k_project_locked_message}));
    EXPECT_EQ(load_proposal_state(second, proposal_id)->state, "running");
    EXPECT_EQ(answered(held, [&] { return others(second); }), std::vector<std::string>{});

    auto own = std::async(std::launch::async, [&] {
        return backend_project_service(first, project.id(), "history_status", Json::object());
    });
    EXPECT_TRUE(testing::eventually([&] { return start_up_gate_waiters(project.id()) == 1; }));
    held.release();
    auto answer = own.get();
    EXPECT_TRUE(answer) << answer.error();
    EXPECT_TRUE(first->start_up.jobs.wait_until(std::chrono::steady_clock::now() + 60s));
    shutdown_backend(second);
    shutdown_backend(first);
    testing::TestBackend after(project.folder());
    auto ended = load_proposal_state(after.backend, proposal_id);
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(ended->state, "interrupted");
}

} // namespace
} // namespace quillora
