#include "core/agent/agent_connection.hpp"
#include "core/agent/prompt_sending.hpp"
#include "core/agent/request_answers.hpp"
#include "core/agent/sessions.hpp"
#include "core/agent/thread_actions.hpp"
#include "core/agent/turn_control.hpp"
#include "core/agent/turn_start.hpp"
#include "core/backend/lifecycle.hpp"
#include "core/projects/registry.hpp"
#include "core/proposals/proposal_store.hpp"
#include "core/review/review_file.hpp"
#include "core/review/review_store.hpp"
#include "core/review/turn_review.hpp"
#include "tests/support/agent_support.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

namespace quillora {
namespace {

using namespace std::chrono_literals;
using testing::FakeAgent;
using testing::TempDir;

// One table covers the policy: each row pairs a request from the agent with the user's answer and
// the exact error text, so a change to a message or to the order of the checks shows up here.
// Where an answer breaks more than one rule, the row fixes which rule speaks first.
TEST(AnswerPolicy, ChecksEachAnswerAgainstTheWorkspace) {
    TempDir dir;
    auto workspace = dir / "proposals/p/files";
    std::filesystem::create_directories(workspace / "sub");
    std::filesystem::create_directories(dir / "outside");
    // The link has to exist on disk, because its path is textually inside the workspace and looks
    // no different from "/sub". The row "through a link" passes or fails on what the file system
    // says about it.
    std::filesystem::create_symlink(dir / "outside", workspace / "link");
    const std::string ws = workspace.string();
    const Json permission = {{"method", "item/permissions/requestApproval"},
                             {"params", {{"threadId", "t"}}}};
    // The requested root lies outside the workspace, yet the "decline outside" row passes: the
    // root counts against an answer that accepts, not against the request itself.
    const Json command = {{"method", "item/commandExecution/requestApproval"},
                          {"params", {{"threadId", "t"}, {"grantRoot", "/etc"}}}};
    // This request names an item and no path. Where the item would write is known from the scope's
    // file_change_paths, which is why the rows using it vary that set.
    const Json file_change = {{"method", "item/fileChange/requestApproval"},
                              {"params", {{"threadId", "t"}, {"itemId", "i"}}}};
    // Passing write(ws) gives a bare JSON string, while write({ws}) gives a list of one string.
    // The two must be kept apart: the first is refused as unscoped and the second is accepted.
    auto write = [](Json paths) {
        return Json{{"scope", "turn"}, {"permissions", {{"fileSystem", {{"write", paths}}}}}};
    };
    // A row that leaves out the last two fields is inside a proposal and has no recorded paths for
    // its item. No recorded paths is different from a set of allowed ones: the "unknown item" row
    // has none and is refused, while "item inside" differs from it just by its set and passes.
    struct Case {
        const char* name;
        Json request;
        Json answer;
        std::string expected; // "" passes
        bool in_proposal = true;
        std::optional<std::set<std::string>> changes = std::nullopt;
    };
    // The workspace ends in "files", so the row adding "X" names the sibling "filesX"; a plain
    // prefix comparison would let it through. A back slash counts as a separator, a relative path
    // is refused even if it would land inside, and ".." is refused for its form before its target
    // matters. One path outside is enough to refuse an item whose other path is inside. In the
    // rows outside a proposal there is no workspace, so a write root or an accepted root is
    // refused wherever it points.
    const std::vector<Case> cases = {
        {"empty permissions", permission, {{"permissions", Json::object()}, {"scope", "turn"}}, ""},
        {"no scope",
         permission,
         {{"permissions", Json::object()}},
         "Proposal permissions must be limited to the current turn"},
        {"no permissions", permission, {{"scope", "turn"}}, "Invalid permissions"},
        {"network only",
         permission,
         {{"scope", "turn"}, {"permissions", {{"network", {{"enabled", true}}}}}},
         ""},
        {"other key",
         permission,
         {{"scope", "turn"}, {"permissions", {{"macos", true}}}},
         "Unsupported permission expansion for an isolated proposal"},
        {"file system null",
         permission,
         {{"scope", "turn"}, {"permissions", {{"file_system", nullptr}}}},
         "Invalid filesystem permissions"},
        {"file system key",
         permission,
         {{"scope", "turn"}, {"permissions", {{"fileSystem", {{"execute", Json::array()}}}}}},
         "Unsupported filesystem permission expansion for an isolated proposal"},
        {"read anywhere",
         permission,
         {{"scope", "turn"},
          {"permissions", {{"fileSystem", {{"read", {"/"}}, {"write", Json::array()}}}}}},
         ""},
        {"single write text", permission, write(ws),
         "Unscoped filesystem permissions are not allowed for proposals"},
        {"number in list", permission, write({7}), "Invalid permission path"},
        {"the workspace", permission, write({ws}), ""},
        {"inside", permission, write({ws + "/sub"}), ""},
        {"inside, back slash", permission, write({ws + "\\sub"}), ""},
        {"relative", permission, write({"sub"}),
         "Proposal agents cannot write outside their workspace"},
        {"climbing out", permission, write({ws + "/../../outside"}),
         "Expected a project-relative path"},
        {"through a link", permission, write({ws + "/link"}),
         "Symlink operations are not supported"},
        {"other case", permission, write({ws + "X"}),
         "Proposal agents cannot write outside their workspace"},
        {"decline outside", command, {{"decision", "decline"}}, ""},
        {"accept outside",
         command,
         {{"decision", "accept"}},
         "Proposal agents cannot write outside their workspace"},
        {"longer accept outside",
         command,
         {{"decision", "acceptWithExecpolicyAmendment"}},
         "Proposal agents cannot write outside their workspace"},
        {"amendment object",
         command,
         {{"decision", {{"acceptWithExecpolicyAmendment", {}}}}},
         "Persistent approval amendments are unavailable in isolated proposals"},
        {"for the session",
         file_change,
         {{"decision", "acceptForSession"}},
         "Persistent approval amendments are unavailable in isolated proposals"},
        {"unknown item",
         file_change,
         {{"decision", "accept"}},
         "Proposal agents cannot write outside their workspace"},
        {"item inside",
         file_change,
         {{"decision", "accept"}},
         "",
         true,
         std::set<std::string>{ws + "/a.tex"}},
        {"item outside",
         file_change,
         {{"decision", "accept"}},
         "Proposal agents cannot write outside their workspace",
         true,
         std::set<std::string>{ws + "/a.tex", "/etc/passwd"}},
        {"user input",
         Json{{"method", "item/tool/requestUserInput"}, {"params", Json::object()}},
         {{"answers", Json::object()}},
         ""},
        {"outside a proposal: object decision",
         command,
         {{"decision", {{"x", 1}}}},
         "Persistent approval amendments are unavailable",
         false},
        {"outside a proposal: decline", command, {{"decision", "decline"}}, "", false},
        {"outside a proposal: accept with a root",
         command,
         {{"decision", "accept"}},
         "Proposal agents cannot write outside their workspace",
         false},
        {"outside a proposal: write root", permission, write({"/tmp"}),
         "Proposal agents cannot write outside their workspace", false},
    };
    for (const auto& c : cases) {
        // A fresh scope for each row keeps the workspace and paths of one row from leaking into
        // the next. Leaving the workspace unset is what tells the check that the answer does not
        // belong to a proposal.
        AnswerScope scope;
        if (c.in_proposal)
            scope.workspace = workspace;
        scope.file_change_paths = c.changes;
        auto checked = check_agent_answer(c.request, c.answer, scope);
        EXPECT_EQ(checked ? "" : checked.error(), c.expected) << c.name;
    }
}

// A backend with a registered project and the fake agent.
struct AgentTurnsTest : ::testing::Test {
    // The members are built from the temporary folder, and the backend finds its agent program
    // through codex-path.txt in its data folder, so that file is written before anything can start
    // an agent. The project is registered last, once its folder exists, and its ID is what the
    // tests pass on.
    AgentTurnsTest() : test(dir.path()), fake(dir / "fake") {
        testing::write_text(dir / "data" / "codex-path.txt", FakeAgent::program().string());
        // Long enough that a slow machine does not turn an ordinary reply into a timeout. The test
        // of a silent agent lowers it for itself.
        test.backend->agent.limits.request_timeout = 30s;
        fake.use();
        std::filesystem::create_directories(dir / "project");
        project_id = register_project(test.backend, dir / "project")->id;
    }
    // The body runs before the members are destroyed, so the backend is stopped while the fake
    // agent and the folder still exist.
    ~AgentTurnsTest() override { shutdown_backend(test.backend); }

    // A started agent first goes through the initialize exchange, so those steps are put in front
    // of the test's own. An empty list therefore still gives an agent that can start but has no
    // further request to expect.
    void script(std::vector<Json> steps) {
        auto all = testing::initialize_steps();
        all.insert(all.end(), steps.begin(), steps.end());
        fake.script(all);
    }
    void list_sessions(const std::vector<Session>& sessions) {
        ASSERT_TRUE(store_sessions(test.backend, sessions));
    }
    std::vector<Session> sessions() { return *load_sessions(test.backend); }
    std::vector<Json> codex_events() const { return testing::codex_events(*test.sink); }
    // The closing event is sent from the connection's reader, at a moment the test does not
    // control, so callers that need it poll this. Events without a method compare as null and are
    // passed over.
    bool connection_closed() const {
        for (const auto& value : codex_events())
            if (value.value("method", Json()) == "connection/closed")
                return true;
        return false;
    }
    // The only proposal of the project.
    Proposal the_proposal() {
        // Throws where a test would assert, since the fatal assertions of GoogleTest can be used
        // only in functions returning void. Zero proposals, two proposals and a failed listing all
        // end here.
        auto listed = list_proposals(test.backend, project_id);
        if (!listed || listed->size() != 1)
            throw std::runtime_error("expected one proposal");
        return listed->front();
    }
    // A running proposal of the project whose thread is `thread_id`.
    Proposal running_proposal(const std::string& thread_id) {
        // Stores the record a started prompt would have left, without running one. The ID is
        // fixed, so a second call in the same test would write over the first proposal and not add
        // another. The files folder is made first, so that the saved record refers to a workspace
        // that exists.
        Proposal proposal;
        proposal.id = "0b6c2f8e-3d1a-4c5e-9f7a-2b8d4e6f1a3c";
        proposal.project_id = project_id;
        proposal.thread_id = thread_id;
        proposal.generation = 1;
        proposal.state = "running";
        std::filesystem::create_directories(*proposal_files_dir(test.backend, proposal));
        EXPECT_TRUE(save_proposal_state(test.backend, proposal));
        return proposal;
    }
    // Writes to the project's one review file, so a second call replaces the pending review. Tests
    // use a new history_id for the replacement to make it a different review and not an edit of
    // the old one.
    void store_pending_review(const std::string& history_id, std::vector<std::string> prompts) {
        Review review;
        review.project_id = project_id;
        review.active = true;
        review.history_id = history_id;
        review.history_prompts = std::move(prompts);
        review.before = {{"a.tex", Bytes{'a'}}};
        ASSERT_TRUE(store_review(*review_file_path(test.backend, project_id), review));
    }
    // Reads from disk each time, so it shows what the backend stored. The result is used
    // unchecked: a review must be there, and the test that removes it looks for the file itself.
    Review pending_review() {
        return *load_stored_review_any(*review_file_path(test.backend, project_id));
    }

    // The order matters: the backend and the fake are constructed from this folder's path, and as
    // members are destroyed in reverse, the folder goes after both of them.
    TempDir dir;
    testing::TestBackend test;
    FakeAgent fake;
    std::string project_id;
};

// A session belongs to a project, and an action works on the list first by that rule. The script
// has no step for a rename, which changes the stored title alone; read, archive and delete each
// take one exchange with the agent, in the order given.
TEST_F(AgentTurnsTest, ThreadActions) {
    list_sessions({{project_id, "t1", "one"}, {"other", "t2", "two"}, {project_id, "t3", "three"}});
    script({{{"expect", "thread/read"}},
            {{"reply", {{"thread", {{"id", "t1"}}}}}},
            {{"expect", "thread/archive"}},
            {{"reply", Json::object()}},
            {{"expect", "thread/delete"}},
            {{"reply_error", {{"code", 1}, {"message", "gone"}}}}});

    // Session t2 is listed, but under another project, so it is as unknown here as one that does
    // not exist. The empty client slot on the next line shows that the refusal came before an
    // agent was started.
    EXPECT_EQ(codex_thread(test.backend, project_id, "t2", "rename", "x").error(),
              "Unknown project session");
    EXPECT_FALSE(*test.backend->agent.client_slot.lock());
    // A missing title falls back to "Chat", while a given one is kept as it is, outer spaces
    // included.
    ASSERT_TRUE(codex_thread(test.backend, project_id, "t1", "rename", std::nullopt));
    EXPECT_EQ(sessions()[0].title, "Chat");
    ASSERT_TRUE(codex_thread(test.backend, project_id, "t1", "rename", " spaced "));
    EXPECT_EQ(sessions()[0].title, " spaced ");

    EXPECT_EQ(codex_thread(test.backend, project_id, "t1", "read", std::nullopt)->value,
              (Json{{"thread", {{"id", "t1"}}}}));
    EXPECT_EQ(fake.received("thread/read").at(0)["params"],
              (Json{{"includeTurns", true}, {"threadId", "t1"}}));
    // Action names are matched by exact case. The session is a listed one, so the error can come
    // only from the name.
    EXPECT_EQ(codex_thread(test.backend, project_id, "t1", "Rename", std::nullopt).error(),
              "Unknown thread action");

    // The agent's agreement is what removes a session: archiving t3 succeeds and takes the list
    // from three to two. The delete that follows gets an error reply, which is handed back as JSON
    // text, and t1 must stay listed because the agent still has it.
    EXPECT_EQ(codex_thread(test.backend, project_id, "t3", "archive", std::nullopt)->value,
              Json::object());
    EXPECT_EQ(sessions().size(), 2u);
    EXPECT_EQ(codex_thread(test.backend, project_id, "t1", "delete", std::nullopt).error(),
              R"({"code":1,"message":"gone"})");
    EXPECT_EQ(sessions().size(), 2u);
}

// The archive request is held open by the script until "go" arrives, and reply_previous then
// answers it. In between, t2 is recorded. Writing back the list as it was read before the request
// would lose t2, so the removal has to work on the list as it stands after the reply.
TEST_F(AgentTurnsTest, ArchiveKeepsASessionRecordedWhileTheAgentWorks) {
    list_sessions({{project_id, "t1", "one"}});
    script({{{"expect", "thread/archive"}},
            {{"expect", "go"}},
            {{"reply", true}},
            {{"reply_previous", Json::object()}}});
    auto client = start_app_server(test.backend);
    ASSERT_TRUE(client);
    // Starts as a failure so that an action that did not run cannot pass for a success. The thread
    // writes it by reference, so it may be read only after the join.
    Result<AgentReply> archived = failure("not run");
    std::thread action(
        [&] { archived = codex_thread(test.backend, project_id, "t1", "archive", std::nullopt); });
    // The list must change after the archive request is under way; changing it sooner would let an
    // early read of the list see t2 and the test would prove nothing.
    while (fake.received("thread/archive").empty())
        std::this_thread::sleep_for(10ms);
    list_sessions({{project_id, "t1", "one"}, {project_id, "t2", "two"}});
    // A non-fatal check on purpose of order: a fatal one would return here with the thread still
    // joinable, and destroying such a std::thread ends the process.
    EXPECT_TRUE(agent_request(**client, "go", Json::object()));
    action.join();
    ASSERT_TRUE(archived) << archived.error();
    auto listed = sessions();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, "t2");
}

// An answer is matched to a kept request by its ID and uses that request up. The thread named in
// the request is not in any session list or proposal, and the user's answer is still passed on.
TEST_F(AgentTurnsTest, AnswersReachTheAgentOnceAndOnlyForKeptRequests) {
    script({{{"send",
              {{"id", 7},
               {"method", "item/tool/requestUserInput"},
               {"params", {{"threadId", "none"}}}}}},
            {{"expect", "sync"}},
            {{"reply", true}}});
    auto client = start_app_server(test.backend);
    ASSERT_TRUE(client);
    // The agent sends its request before it answers "sync", so once this returns the request has
    // been read and is waiting for an answer.
    ASSERT_TRUE(agent_request(**client, "sync", Json::object()));
    // IDs keep their JSON type: the string "7" does not match the number 7. The miss leaves the
    // real request pending, as the next line answers it.
    EXPECT_EQ(codex_respond(test.backend, "7", Json::object()).error(), "Request already resolved");
    ASSERT_TRUE(codex_respond(test.backend, 7, {{"answers", Json::object()}}));
    EXPECT_EQ(codex_respond(test.backend, 7, Json::object()).error(), "Request already resolved");
    // An answer gets no reply, so there is nothing to wait for. The test gives up its own hold on
    // the client and stops the backend before it looks through what the agent received.
    client->reset();
    shutdown_backend(test.backend);
    bool answered = false;
    for (const auto& message : fake.received())
        answered =
            answered || message == Json{{"id", 7}, {"result", {{"answers", Json::object()}}}};
    EXPECT_TRUE(answered);
}

// The optional text decides the action: without it the turn is interrupted, with it the turn is
// steered. Both first require the thread to be listed for this project, and the refused t2 leaves
// the client slot empty.
TEST_F(AgentTurnsTest, ControlInterruptsAndSteersListedThreads) {
    list_sessions({{project_id, "t1", "one"}, {"other", "t2", "two"}});
    script({{{"serve", {{"turn/interrupt", Json::object()}, {"turn/steer", {{"turnId", "u"}}}}}}});
    EXPECT_EQ(codex_control(test.backend, project_id, "t2", "u", std::nullopt).error(),
              "Unknown session");
    EXPECT_FALSE(*test.backend->agent.client_slot.lock());
    EXPECT_EQ(codex_control(test.backend, project_id, "t1", "u", std::nullopt)->value,
              Json::object());
    auto root = (dir / "project").string();
    // The project's absolute path is replaced by "." wherever it occurs in the text, not just the
    // first time: with root R, "see R/a.tex and R/b" is sent as "see ./a.tex and ./b".
    EXPECT_EQ(codex_control(test.backend, project_id, "t1", "u",
                            "see " + root + "/a.tex and " + root + "/b")
                  ->value,
              (Json{{"turnId", "u"}}));
    shutdown_backend(test.backend);
    EXPECT_EQ(fake.received("turn/interrupt").at(0)["params"],
              (Json{{"threadId", "t1"}, {"turnId", "u"}}));
    // Steering names the turn as expectedTurnId, where the interrupt above uses turnId for the
    // same value.
    EXPECT_EQ(fake.received("turn/steer").at(0)["params"],
              (Json{{"expectedTurnId", "u"},
                    {"input", {{{"text", "see ./a.tex and ./b"}, {"type", "text"}}}},
                    {"threadId", "t1"}}));
}

// Marking the proposals comes before the request to the agent. A state.json that cannot be parsed
// makes the marking fail, and the interrupt must then not go out, or the agent would stop a turn
// whose stored state still says otherwise.
TEST_F(AgentTurnsTest, InterruptIsNotSentWhenTheProposalsCannotBeMarked) {
    list_sessions({{project_id, "t1", "one"}});
    script({{{"serve", {{"turn/interrupt", Json::object()}}}}});
    testing::write_text(*proposals_root(test.backend) / "0b6c2f8e-3d1a-4c5e-9f7a-2b8d4e6f1a3c" /
                            "state.json",
                        "damaged");
    EXPECT_FALSE(codex_control(test.backend, project_id, "t1", "u", std::nullopt));
    shutdown_backend(test.backend);
    EXPECT_TRUE(fake.received("turn/interrupt").empty());
}

// Three stored states are tried in turn. A review that already holds prompts gets the steering
// text added, in the shortened form that was sent; a review with no prompts keeps none, since one
// steering text alone would pass for the whole prompt history; and with no review at all, none is
// created.
TEST_F(AgentTurnsTest, SteeringJoinsThePendingReviewThatRecordsPrompts) {
    list_sessions({{project_id, "t1", "one"}});
    script({{{"serve", {{"turn/steer", {{"turnId", "u"}}}}}}});
    const auto root = (dir / "project").string();
    store_pending_review("h1", {"first"});
    ASSERT_TRUE(codex_control(test.backend, project_id, "t1", "u", "see " + root + "/a.tex"));
    EXPECT_EQ(pending_review().history_prompts, (std::vector<std::string>{"first", "see ./a.tex"}));
    EXPECT_EQ(pending_review().history_id, "h1");

    store_pending_review("h2", {});
    ASSERT_TRUE(codex_control(test.backend, project_id, "t1", "u", "more"));
    EXPECT_TRUE(pending_review().history_prompts.empty());

    ASSERT_TRUE(remove_stored_review(*review_file_path(test.backend, project_id)));
    ASSERT_TRUE(codex_control(test.backend, project_id, "t1", "u", "more"));
    EXPECT_FALSE(std::filesystem::exists(*review_file_path(test.backend, project_id)));
}

TEST_F(AgentTurnsTest, SteeringLeavesAReviewReplacedMeanwhile) {
    list_sessions({{project_id, "t1", "one"}});
    // The steer is answered only after the test's own "go", so the review can be replaced while
    // the agent holds the steering text.
    script({{{"expect", "turn/steer"}},
            {{"expect", "go"}},
            {{"reply", true}},
            {{"reply_previous", {{"turnId", "u"}}}}});
    store_pending_review("h1", {"first"});
    auto client = start_app_server(test.backend);
    ASSERT_TRUE(client);
    Result<AgentReply> steered = failure("not run");
    std::thread control(
        [&] { steered = codex_control(test.backend, project_id, "t1", "u", "steer"); });
    while (fake.received("turn/steer").empty())
        std::this_thread::sleep_for(10ms);
    // Stands for another turn's review taking the place of h1 while the steer is unanswered.
    store_pending_review("h2", {"other"});
    EXPECT_TRUE(agent_request(**client, "go", Json::object()));
    control.join();
    ASSERT_TRUE(steered) << steered.error();
    // The text belongs to h1, which is gone. Adding it to whatever review is stored when the reply
    // comes would give "other" and "steer" here.
    EXPECT_EQ(pending_review().history_prompts, std::vector<std::string>{"other"});
}

// A refusal by the policy must not use up the request, or the agent would wait for an answer that
// could no longer be given. The request has ID 0, which has to count as a real ID and not as a
// missing one.
TEST_F(AgentTurnsTest, RefusedAnswerStaysPendingUntilAnAllowedOne) {
    list_sessions({{project_id, "t1", "one"}});
    // This record is what makes t1 a proposal's thread, and so brings the stricter rules of an
    // isolated proposal to the answers below.
    running_proposal("t1");
    script({{{"send",
              {{"id", 0},
               {"method", "item/fileChange/requestApproval"},
               {"params", {{"threadId", "t1"}, {"itemId", "unknown"}, {"grantRoot", nullptr}}}}}},
            {{"expect", "sync"}},
            {{"reply", true}}});
    auto client = start_app_server(test.backend);
    ASSERT_TRUE(client);
    ASSERT_TRUE(agent_request(**client, "sync", Json::object()));
    // The null grantRoot names no place, and no paths are recorded for the item "unknown", so
    // nothing shows that the change stays inside the workspace.
    EXPECT_EQ(codex_respond(test.backend, 0, {{"decision", "accept"}}).error(),
              "Proposal agents cannot write outside their workspace");
    EXPECT_EQ(codex_respond(test.backend, 0, {{"decision", "acceptForSession"}}).error(),
              "Persistent approval amendments are unavailable in isolated proposals");
    ASSERT_TRUE(codex_respond(test.backend, 0, {{"decision", "decline"}}));
    EXPECT_EQ(codex_respond(test.backend, 0, {{"decision", "decline"}}).error(),
              "Request already resolved");
    client->reset();
    shutdown_backend(test.backend);
    // Messages with a result and no method are answers to the agent's requests; the backend's own
    // requests carry a method. Comparing the whole list shows that neither refused answer and no
    // second decline reached the agent.
    std::vector<Json> answers;
    for (const auto& message : fake.received())
        if (message.contains("result") && !message.contains("method"))
            answers.push_back(message);
    const std::vector<Json> declined = {{{"id", 0}, {"result", {{"decision", "decline"}}}}};
    EXPECT_EQ(answers, declined);
}

// Each way a new chat can fail at its start must leave the proposal as "interrupted", not
// "running", whether the connection is lost or the agent merely gives a bad reply. The cases share
// one backend, so each one has to clear up for the next.
TEST_F(AgentTurnsTest, FailedTurnStartEndsTheProposalInterrupted) {
    testing::write_text(dir / "project/main.tex", "x");
    const std::vector<Json> thread_started = {{{"expect", "thread/start"}},
                                              {{"reply", {{"thread", {{"id", "t"}}}}}},
                                              {{"expect", "turn/start"}}};
    // Builds on the exchange up to turn/start, so that the failure strikes after the thread
    // exists. The numeric thread case does not use it, as it fails one reply earlier.
    auto then = [&](std::vector<Json> more) {
        auto steps = thread_started;
        steps.insert(steps.end(), more.begin(), more.end());
        return steps;
    };
    // The last field says whether the failure itself brings the connection down. A dead process
    // and a timeout do; an error reply and an unusable thread ID leave it open.
    struct Case {
        const char* name;
        std::vector<Json> steps;
        std::string message;
        bool closes;
    };
    const std::vector<Case> cases = {
        {"dies", then({{{"exit", 1}}}), "Codex process exited", true},
        {"silent", then({{{"hang", true}}}),
         "Codex request timed out; check the session before retrying", true},
        {"numeric thread",
         {{{"expect", "thread/start"}}, {{"reply", {{"thread", {{"id", 5}}}}}}},
         "Missing thread ID",
         false},
        {"error reply", then({{{"reply_error", {{"code", -32600}, {"message", "bad"}}}}}),
         R"({"code":-32600,"message":"bad"})", false},
    };
    // The silent case waits this long in full, so it is kept short. It applies to the other cases
    // too, which must get their replies within it.
    test.backend->agent.limits.request_timeout = 2s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script(c.steps);
        // No thread is given, so this opens a new chat and, with it, a new proposal.
        auto sent = codex_send(test.backend, {project_id, std::nullopt, "Do it"});
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error(), c.message);
        EXPECT_EQ(the_proposal().state, "interrupted");
        // A closed connection is retired by its reader; an open one stays in the slot, and the
        // test closes it before the next case.
        if (!c.closes) {
            EXPECT_FALSE(connection_closed());
            EXPECT_TRUE(*test.backend->agent.client_slot.lock());
            // Hands back the client already in the slot, so closing it ends the very connection
            // the failed send used. Left open, it would serve the next case with the old script.
            auto client = start_app_server(test.backend);
            ASSERT_TRUE(client);
            (void)close_agent_client(**client);
        }
        while (!connection_closed())
            std::this_thread::sleep_for(10ms);
        // The next case starts from a fresh agent and a free chat.
        auto proposal = the_proposal();
        // A discarded proposal no longer holds the project, and the_proposal() then finds just the
        // one made by the next case; otherwise it would throw on seeing two.
        proposal.state = "discarded";
        ASSERT_TRUE(save_proposal_state(test.backend, proposal));
        ASSERT_TRUE(store_sessions(test.backend, {}));
        // Without this, the closing event of this case would satisfy connection_closed() in the
        // next one at once.
        test.sink->clear();
    }
}

// The byte 0xFF cannot occur in UTF-8, and a path holding it cannot be put into a JSON request.
// Proposal workspaces lie under the backend's folder, so a backend rooted at such a name gives its
// workspaces the same fault, while the project itself has a plain path.
TEST_F(AgentTurnsTest, NonUtf8WorkspaceIsRefusedBeforeAnyRequest) {
    testing::TestBackend odd(dir / "odd\xff");
    testing::write_text(dir / "odd\xff" / "data" / "codex-path.txt", FakeAgent::program().string());
    auto project = register_project(odd.backend, dir / "project");
    ASSERT_TRUE(project);
    script({});
    auto sent = codex_send(odd.backend, {project->id, std::nullopt, "Do it"});
    EXPECT_EQ(sent.error(), "Non-UTF-8 workspace path");
    auto proposals = list_proposals(odd.backend, project->id);
    ASSERT_TRUE(proposals && proposals->size() == 1u);
    // The proposal was already recorded when the path was refused, so it has to be moved out of
    // its running state as after any other failed start.
    EXPECT_EQ(proposals->front().state, "interrupted");
    // The fixture stops just its own backend, so this one is stopped here, before the agent's
    // messages are read.
    shutdown_backend(odd.backend);
    EXPECT_TRUE(fake.received("thread/start").empty());
}

// The history step scans the project before every turn, even with a history in place: a project
// it cannot read is reported as the history warning, and a new chat then fails with the same text.
TEST_F(AgentTurnsTest, UnreadableProjectIsTheHistoryWarningOfEveryTurn) {
    testing::write_text(dir / "project/main.tex", "x");
    // Puts a history in place first, so the warning below cannot come from creating one.
    ASSERT_TRUE(ensure_history_for_turn(test.backend, project_id));
    std::filesystem::create_symlink("main.tex", dir / "project/link.tex");
    script({});
    auto sent = codex_send(test.backend, {project_id, std::nullopt, "Do it"});
    ASSERT_FALSE(sent);
    // Collects the warning of each history event, null ones included, so the size check shows that
    // one event was sent and the next check that it carried a warning.
    std::vector<std::optional<std::string>> warnings;
    for (const auto& event : test.sink->events())
        if (auto* history = std::get_if<events::History>(&event))
            warnings.push_back(history->warning);
    ASSERT_EQ(warnings.size(), 1u);
    ASSERT_TRUE(warnings.front());
    EXPECT_NE(warnings.front()->find("link.tex"), std::string::npos) << *warnings.front();
    EXPECT_EQ(sent.error(), *warnings.front());
    EXPECT_TRUE(fake.received("thread/start").empty());
}

// The blobs of a prompt's snapshots are the only copy of the project's files as the turn found
// them: each, with its folder, is on disk before a snapshot file names it and before the turn
// starts.
TEST_F(AgentTurnsTest, SnapshotBlobsAreOnDiskBeforeTheyAreNamedAndBeforeTheTurnStarts) {
    // Each file has its own text, so no two can be served by one blob and the count of at least 12
    // further down holds.
    for (int i = 0; i < 12; ++i)
        testing::write_text(dir / "project" / ("s" + std::to_string(i) + ".tex"),
                            "section " + std::to_string(i) + "\n");
    script({{{"expect", "thread/start"}},
            {{"reply", {{"thread", {{"id", "new"}}}}}},
            {{"expect", "turn/start"}},
            {{"reply", {{"turn", {{"id", "turn-1"}}}}}}});
    // The hook may run on a thread other than the test's, so all it gathers is guarded by this
    // lock, and the test takes it too before reading.
    std::mutex lock;
    std::set<std::string> flushed_blobs;
    std::set<std::filesystem::path> flushed_folders;
    std::vector<std::filesystem::path> written;
    std::vector<std::string> problems;
    set_review_write_hook([&](ReviewWriteStep step, const std::filesystem::path& path) {
        std::lock_guard held(lock);
        // Checked at every step and not just for snapshot files: a blob written once the turn runs
        // could hold what the agent has already changed.
        if (!fake.received("turn/start").empty())
            problems.push_back("after the turn started: " + path.string());
        // The blob's file name is its ID, which is the same value a snapshot uses to refer to it,
        // so the two can be compared directly below.
        if (step == ReviewWriteStep::BlobFlushed)
            flushed_blobs.insert(path.filename().string());
        if (step == ReviewWriteStep::BlobFolderFlushed)
            flushed_folders.insert(path);
        if (step != ReviewWriteStep::ReviewFileWritten)
            return;
        written.push_back(path);
        auto folder = review_blob_folder(path);
        // Flushing a file does not by itself make its name in the folder durable, so the folder's
        // own flush is required as well before a snapshot relies on the blob.
        if (!flushed_folders.contains(folder))
            problems.push_back("folder not on disk: " + folder.string());
        auto stored = Json::parse(testing::read_text(path));
        // Both sides map a project file to a blob ID. Problems are gathered as text, so one run
        // reports all the blobs that were named too soon.
        for (const char* side : {"before", "after"})
            for (const auto& [name, id] : stored[side].items())
                if (!flushed_blobs.contains(id.get<std::string>()))
                    problems.push_back("blob of " + name + " not on disk, named by " +
                                       path.filename().string());
    });
    // The hook holds references to the locals above, so it must be taken off on every way out, a
    // failed assertion included. Being declared after them, this is destroyed before them. The
    // lock taken below is declared later still and is released first.
    struct Unhook {
        ~Unhook() { set_review_write_hook(nullptr); }
    } unhook;
    auto sent = codex_send(test.backend, {project_id, std::nullopt, "Do it"});
    ASSERT_TRUE(sent) << sent.error();
    std::lock_guard held(lock);
    EXPECT_EQ(problems, std::vector<std::string>{});
    // Snapshot 0 as the proposal is made, snapshot 1 as its turn begins.
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].filename(), "snapshot-0.json");
    EXPECT_EQ(written[1].filename(), "snapshot-1.json");
    // Every file of the project (and the history's .gitignore) has its blob.
    EXPECT_GE(flushed_blobs.size(), 12u);
    EXPECT_EQ(fake.received("turn/start").size(), 1u);
}

// A new chat's records go to disk in two flushes before the turn starts, not one each: the
// snapshots' blobs, both snapshots and the proposal's records together; then the proposal's
// record naming the thread and the sessions file together. Each record's content is on disk
// before its name, each snapshot is named before the record at its generation, and every name
// is on disk (its folder flushed) before the send answers.
TEST_F(AgentTurnsTest, ASendsRecordsAreFlushedTogetherEachNamedAfterWhatItNames) {
    for (int i = 0; i < 6; ++i)
        testing::write_text(dir / "project" / ("s" + std::to_string(i) + ".tex"),
                            "section " + std::to_string(i) + "\n");
    script({{{"expect", "thread/start"}},
            {{"reply", {{"thread", {{"id", "new"}}}}}},
            {{"expect", "turn/start"}},
            {{"reply", {{"turn", {{"id", "turn-1"}}}}}}});
    // Whether the turn had started is noted at the time of the step, since by the end of the send
    // it is true for all of them.
    struct Step {
        RecordBatchStep step;
        std::filesystem::path path;
        bool turn_started;
    };
    std::mutex lock;
    std::vector<Step> steps;
    set_record_batch_hook([&](RecordBatchStep step, const std::filesystem::path& path) {
        std::lock_guard held(lock);
        steps.push_back({step, path, !fake.received("turn/start").empty()});
    });
    struct Unhook {
        ~Unhook() { set_record_batch_hook(nullptr); }
    } unhook;
    auto sent = codex_send(test.backend, {project_id, std::nullopt, "Do it"});
    ASSERT_TRUE(sent) << sent.error();
    std::lock_guard held(lock);

    // The records, by flush: a flush begins with the first record flushed after a naming.
    std::vector<std::vector<std::string>> flushes;
    // Starts as true so that the first flushed record opens the first group. Four records flushed
    // and then named, followed by two more flushed, give groups of four and two; a flush for each
    // record would give six groups of one.
    bool naming = true;
    std::size_t blobs_flushed = 0;
    for (const auto& step : steps) {
        if (step.step == RecordBatchStep::FileFlushed)
            ++blobs_flushed;
        if (step.step == RecordBatchStep::RecordFlushed) {
            EXPECT_FALSE(step.turn_started) << step.path;
            if (naming)
                flushes.emplace_back();
            naming = false;
            flushes.back().push_back(step.path.filename().string());
        }
        if (step.step == RecordBatchStep::RecordNamed)
            naming = true;
    }
    // Both lists are exact, so an extra record or a split flush fails here. The second group has
    // to be a flush of its own because its records name the thread, which is not known until the
    // agent has answered thread/start.
    EXPECT_EQ(flushes, (std::vector<std::vector<std::string>>{
                           {"snapshot-0.json", "state.json", "snapshot-1.json", "state.json"},
                           {"state.json", "sessions.json"},
                       }));
    EXPECT_GE(blobs_flushed, 6u);
    // Each record named after its content and every blob reached the disk, in the order staged;
    // each folder it was named in flushed after it.
    for (std::size_t at = 0; at < steps.size(); ++at) {
        if (steps[at].step != RecordBatchStep::RecordNamed)
            continue;
        const auto& named = steps[at].path;
        // The steps are split around the naming in hand: its own content flush must be found
        // before it, and a flush of its parent folder after it.
        auto before = std::vector<Step>(steps.begin(), steps.begin() + static_cast<long>(at));
        auto after = std::vector<Step>(steps.begin() + static_cast<long>(at) + 1, steps.end());
        EXPECT_TRUE(std::any_of(before.begin(), before.end(), [&](const Step& step) {
            return step.step == RecordBatchStep::RecordFlushed && step.path == named;
        })) << named;
        EXPECT_TRUE(std::any_of(after.begin(), after.end(), [&](const Step& step) {
            return step.step == RecordBatchStep::NamesFlushed && step.path == named.parent_path();
        })) << named;
        // If this snapshot is named after as many blob flushes as the whole send made, none was
        // still outstanding when the name appeared.
        if (named.filename() == "snapshot-1.json") {
            EXPECT_EQ(std::count_if(before.begin(), before.end(),
                                    [](const Step& step) {
                                        return step.step == RecordBatchStep::FileFlushed;
                                    }),
                      static_cast<long>(blobs_flushed));
        }
    }
    // Named in the order they were made: a snapshot before the record at its generation.
    std::vector<std::string> named;
    for (const auto& step : steps)
        if (step.step == RecordBatchStep::RecordNamed)
            named.push_back(step.path.filename().string());
    EXPECT_EQ(named, (std::vector<std::string>{"snapshot-0.json", "state.json", "snapshot-1.json",
                                               "state.json", "state.json", "sessions.json"}));
    auto listed = sessions();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, "new");
    // Read back through the ID given in the reply. The turn ID comes from the agent's reply to
    // turn/start, so the state loaded here is later than any of the records grouped above.
    auto proposal = load_proposal_state(test.backend, sent->value["proposalId"].get<std::string>());
    ASSERT_TRUE(proposal) << proposal.error();
    EXPECT_EQ(proposal->generation, 1u);
    EXPECT_EQ(proposal->state, "running");
    EXPECT_EQ(proposal->thread_id, "new");
    EXPECT_EQ(proposal->turn_id, "turn-1");
}

TEST_F(AgentTurnsTest, TurnStartRecordsTheSessionAndSendsTheSandbox) {
    // Three spaces and 80 letters make 83 characters. The session title is the first 70 of them,
    // that is three spaces and 67 letters, so it is cut but not trimmed.
    const std::string prompt = std::string(3, ' ') + std::string(80, 'a');
    // Serves three calls in a row: a new thread that succeeds, a resume answered with a number as
    // thread ID, and a second new thread.
    script({{{"expect", "thread/start"}},
            {{"reply", {{"thread", {{"id", "new"}}}}}},
            {{"expect", "turn/start"}},
            {{"reply", {{"turn", {{"id", "turn-1"}}}}}},
            {{"expect", "thread/resume"}},
            {{"reply", {{"thread", {{"id", 5}}}}}},
            {{"expect", "thread/start"}},
            {{"reply", {{"thread", {{"id", "in-tmp"}}}}}},
            {{"expect", "turn/start"}},
            {{"reply", {{"turn", {{"id", "turn-2"}}}}}}});
    auto client = start_app_server(test.backend);
    ASSERT_TRUE(client);
    // A running proposal of the project, as the prompt's start leaves it.
    Proposal proposal;
    proposal.id = "0b6c2f8e-3d1a-4c5e-9f7a-2b8d4e6f1a3c";
    proposal.project_id = project_id;
    proposal.generation = 1;
    proposal.state = "running";
    // Starting the turn saves the proposal's record, and here no prompt has made its folder
    // beforehand.
    std::filesystem::create_directories(proposal_dir(test.backend, proposal.id).value());
    TurnRequest request;
    request.project_id = project_id;
    request.prompt = prompt;
    request.workspace = dir / "ws";
    // An empty model means no choice: the key is left out of the request altogether and not sent
    // as an empty string.
    request.model = "";
    request.effort = "high";
    request.images = {"data:a", "data:b"};
    auto started = start_agent_turn(test.backend, **client, proposal, request);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->value, (Json{{"proposalId", "0b6c2f8e-3d1a-4c5e-9f7a-2b8d4e6f1a3c"},
                                    {"threadId", "new"},
                                    {"turn", {{"id", "turn-1"}}}}));
    auto listed = sessions();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].title, prompt.substr(0, 70));
    // The proposal passed in is updated in place, so the caller's copy knows the thread too.
    EXPECT_EQ(proposal.thread_id, "new");

    auto thread_start = fake.received("thread/start").at(0)["params"];
    EXPECT_FALSE(thread_start.contains("model"));
    EXPECT_EQ(thread_start["cwd"], (dir / "ws").string());
    EXPECT_EQ(thread_start["sandbox"], "workspace-write");
    // The thread is opened with no extra writable roots; the workspace is its cwd here, and is
    // listed as a root in the policy sent with the turn further down.
    EXPECT_EQ(thread_start["config"]["sandbox_workspace_write.writable_roots"], Json::array());
    EXPECT_EQ(thread_start["config"]["sandbox_workspace_write.exclude_slash_tmp"], false);
    EXPECT_EQ(thread_start["config"]["sandbox_workspace_write.exclude_tmpdir_env_var"], false);
    auto turn_start = fake.received("turn/start").at(0)["params"];
    EXPECT_EQ(turn_start["effort"], "high");
    // One text entry and two images, so index 2 is the second image. Its address is sent under
    // both imageUrl and url.
    ASSERT_EQ(turn_start["input"].size(), 3u);
    EXPECT_EQ(turn_start["input"][2],
              (Json{{"imageUrl", "data:b"}, {"type", "image"}, {"url", "data:b"}}));
    EXPECT_EQ(turn_start["sandboxPolicy"],
              (Json{{"excludeSlashTmp", false},
                    {"excludeTmpdirEnvVar", false},
                    {"networkAccess", false},
                    {"type", "workspaceWrite"},
                    {"writableRoots", Json::array({(dir / "ws").string()})}}));
    auto session_events = codex_events();
    // Looks for the event anywhere among those sent, as its place among the agent's other events
    // is not part of the rule. The chat ID is null because the request gave none.
    bool announced = false;
    for (const auto& value : session_events)
        announced =
            announced || value == Json{{"method", "orvel/session"},
                                       {"params",
                                        {{"chatId", nullptr},
                                         {"projectId", project_id},
                                         {"proposalId", "0b6c2f8e-3d1a-4c5e-9f7a-2b8d4e6f1a3c"},
                                         {"threadId", "new"}}}};
    EXPECT_TRUE(announced);

    // A thread ID in the request leads to thread/resume in place of thread/start. The reply's ID
    // is the number 5, and it is refused just as in a new thread, without falling back to the ID
    // that was asked for.
    request.thread_id = "new";
    EXPECT_EQ(start_agent_turn(test.backend, **client, proposal, request).error(),
              "Missing thread ID");

    // A project that meets the temporary folders: they leave the writable roots, the workspace
    // stays.
    request.thread_id.reset();
    request.temporary = TemporaryFolders::Excluded;
    ASSERT_TRUE(start_agent_turn(test.backend, **client, proposal, request));
    auto excluded_thread = fake.received("thread/start").at(1)["params"]["config"];
    EXPECT_EQ(excluded_thread["sandbox_workspace_write.exclude_slash_tmp"], true);
    EXPECT_EQ(excluded_thread["sandbox_workspace_write.exclude_tmpdir_env_var"], true);
    EXPECT_EQ(fake.received("turn/start").at(1)["params"]["sandboxPolicy"],
              (Json{{"excludeSlashTmp", true},
                    {"excludeTmpdirEnvVar", true},
                    {"networkAccess", false},
                    {"type", "workspaceWrite"},
                    {"writableRoots", Json::array({(dir / "ws").string()})}}));
}

} // namespace
} // namespace quillora
