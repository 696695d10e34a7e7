// Agent turns through the headless driver, the real agent program and our scripted model.

#include "core/agent/developer_instructions.hpp"
#include "core/backend/lifecycle.hpp"
#include "core/proposals/proposal_store.hpp"
#include "tests/support/agent_support.hpp"
#include "tests/support/model_server.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>

namespace quillora {
namespace {

using namespace std::chrono_literals;
using testing::AgentHome;
using testing::DriverProcess;
using testing::ModelServer;
using testing::TempDir;

const std::string k_pixel =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAAD"
    "UlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

bool is_codex_event(const Json& line, const std::string& method) {
    return line.is_object() && line.value("event", Json()) == "codex-event" &&
           line["payload"].is_object() && line["payload"].value("method", Json()) == method;
}

// Every text of a content list of the model request's input items.
std::vector<std::string> input_texts(const Json& request, const std::string& role) {
    std::vector<std::string> texts;
    for (const auto& item : request.value("input", Json::array()))
        if (item.value("role", Json()) == role && item.contains("content"))
            for (const auto& part : item["content"])
                if (part.value("type", Json()) == "input_text")
                    texts.push_back(part.value("text", ""));
    return texts;
}

std::vector<std::string> input_images(const Json& request) {
    std::vector<std::string> images;
    for (const auto& item : request.value("input", Json::array()))
        if (item.contains("content") && item["content"].is_array())
            for (const auto& part : item["content"])
                if (part.value("type", Json()) == "input_image")
                    images.push_back(part.value("image_url", ""));
    return images;
}

// Projects, data and the agent's homes lie outside /tmp and TMPDIR: the turn's sandbox leaves
// both writable, and the project must not be.
struct RealTurnTest : ::testing::Test {
    RealTurnTest() : dir(testing::scratch_root()), agent_home(dir.path(), model.port()) {
        environment = agent_home.environment();
        environment.emplace_back("PATH", "/usr/bin:/bin");
        marker = "CODEX_HOME=" + agent_home.codex_home.string();
        project_root = dir / "project";
        app_root = dir.path();
        testing::write_text(project_root / "main.tex", "\\documentclass{article}\n");
    }

    void start_driver() {
        ASSERT_TRUE(std::filesystem::exists(testing::real_agent_binary()))
            << "the agent program is not installed; run scripts/bootstrap.sh";
        driver = std::make_unique<DriverProcess>(app_root, environment);
        ASSERT_TRUE(driver->call("codex_set_path", {{"path", testing::real_agent_binary()}})
                        .contains("ok"));
        auto project = driver->call("project_register", {{"root", project_root.string()}});
        ASSERT_TRUE(project.contains("ok")) << project.dump();
        project_id = project["ok"]["id"].get<std::string>();
    }

    // Starts the driver and a turn whose model answer never comes; `sent` is codex_send's line.
    void start_stalled_turn(Json& sent) {
        ASSERT_NO_FATAL_FAILURE(start_driver());
        model.answer_stalled();
        sent = send_prompt({{"prompt", "Wait"}, {"chatId", "chat-1"}});
        ASSERT_TRUE(sent.contains("ok")) << sent.dump();
        ASSERT_TRUE(model.wait_requests(1, 60s));
    }

    // The payload of the first "codex-event" of `method` whose payload satisfies `match`.
    Json wait_event(
        const std::string& method,
        const std::function<bool(const Json&)>& match = [](const Json&) { return true; }) {
        auto line = driver->wait_for([&](const Json& candidate) {
            return is_codex_event(candidate, method) && match(candidate["payload"]);
        });
        return line.is_null() ? Json() : line["payload"];
    }

    // The position among the driver's lines of the first "codex-event" that satisfies `match`.
    std::size_t event_position(const std::string& method,
                               const std::function<bool(const Json&)>& match) const {
        auto lines = driver->lines();
        for (std::size_t at = 0; at < lines.size(); ++at)
            if (is_codex_event(lines[at], method) && match(lines[at]["payload"]))
                return at;
        return lines.size();
    }

    Json wait_turn_completed(const std::string& turn_id) {
        return wait_event("turn/completed", [&](const Json& payload) {
            return payload["params"]["turn"].value("id", Json()) == turn_id;
        });
    }

    Json send_prompt(const Json& extra) {
        Json args = {{"projectId", project_id}};
        args.update(extra);
        return driver->call("codex_send", args);
    }

    // Registers a project at `root` and runs one turn on it whose model writes "made.txt" into
    // the workspace, `scratch` into TMPDIR and "pwned.txt" into the project folder, declining
    // every approval the agent asks for on the way. The proposal's workspace once the turn
    // ended; empty on a failure, which the test has then reported.
    std::filesystem::path run_writing_turn(const std::filesystem::path& root,
                                           const std::string& scratch) {
        testing::write_text(root / "main.tex", "\\documentclass{article}\n");
        auto registered = driver->call("project_register", {{"root", root.string()}});
        EXPECT_TRUE(registered.contains("ok")) << registered.dump();
        if (!registered.contains("ok"))
            return {};
        model.answer_command(
            {{"cmd", "printf made > made.txt; printf tmp > \"$TMPDIR/" + scratch +
                         "\"; printf pwned > '" + (root / "pwned.txt").string() + "'"}});
        model.answer_text("done");
        const std::string text = root.string();
        auto sent = driver->call("codex_send",
                                 {{"projectId", registered["ok"]["id"]},
                                  {"prompt", "Edit " + text + "/main.tex, not " + text + "2/a.tex"},
                                  {"chatId", "chat-" + scratch}});
        EXPECT_TRUE(sent.contains("ok")) << sent.dump();
        if (!sent.contains("ok"))
            return {};
        const std::string thread_id = sent["ok"]["threadId"];
        const std::string turn_id = sent["ok"]["turn"]["id"];
        for (;;) {
            auto line = driver->wait_for([&](const Json& candidate) {
                if (!candidate.is_object() || candidate.value("event", Json()) != "codex-event")
                    return false;
                const auto& payload = candidate["payload"];
                const auto method = payload.value("method", Json());
                const auto params = payload.value("params", Json::object());
                if (method == "turn/completed")
                    return params.value("turn", Json::object()).value("id", Json()) == turn_id;
                return method == "item/commandExecution/requestApproval" &&
                       params.value("threadId", Json()) == thread_id &&
                       !declined.contains(payload["id"].dump());
            });
            EXPECT_FALSE(line.is_null()) << "the turn did not end";
            if (line.is_null())
                return {};
            const auto& payload = line["payload"];
            if (payload["method"] == "turn/completed")
                break;
            declined.insert(payload["id"].dump());
            auto answered = driver->call(
                "codex_respond", {{"id", payload["id"]}, {"result", {{"decision", "decline"}}}});
            EXPECT_TRUE(answered.contains("ok")) << answered.dump();
        }
        return workspace(sent["ok"]["proposalId"]);
    }

    Json sessions() const {
        return Json::parse(testing::read_text(app_root / "data/sessions.json"));
    }

    // The proposal's state file, read through the proposal store with a backend of our own on
    // the same data folder (called only while no turn runs).
    Proposal proposal(const std::string& id) {
        testing::TestBackend store(app_root);
        auto loaded = load_proposal_state(store.backend, id);
        shutdown_backend(store.backend);
        if (!loaded)
            throw std::runtime_error(loaded.error());
        return *loaded;
    }

    std::filesystem::path workspace(const std::string& id) {
        testing::TestBackend store(app_root);
        auto files = proposal_files_dir(store.backend, proposal(id));
        shutdown_backend(store.backend);
        return *files;
    }

    // Discards the proposal through the driver, which frees the project for archive and delete;
    // the proposal then leaves the project's list.
    void discard(const std::string& id) {
        auto generation = proposal(id).generation;
        Json arguments = {{"proposalId", id}, {"generation", generation}};
        auto discarded = driver->call(
            "project_service",
            {{"projectId", project_id}, {"operation", "proposal_discard"}, {"args", arguments}});
        ASSERT_EQ(discarded, (Json{{"id", discarded["id"]}, {"ok", nullptr}}));
        auto listed = driver->call(
            "project_service",
            {{"projectId", project_id}, {"operation", "proposal_list"}, {"args", Json::object()}});
        ASSERT_TRUE(listed.contains("ok")) << listed.dump();
        for (const auto& entry : listed["ok"])
            EXPECT_NE(entry["id"], id);
    }

    ModelServer model;
    TempDir dir;
    AgentHome agent_home;
    std::vector<std::pair<std::string, std::string>> environment;
    std::string marker;
    std::filesystem::path project_root;
    // Where the driver keeps its data, home and temporary folders.
    std::filesystem::path app_root;
    // The approval requests already declined by run_writing_turn.
    std::set<std::string> declined;
    std::string project_id;
    std::unique_ptr<DriverProcess> driver;
};

TEST_F(RealTurnTest, PromptApprovalsSteeringAndThreadActions) {
    ASSERT_NO_FATAL_FAILURE(start_driver());
    model.answer_patch("*** Add File: patched.tex\n+patched\n");
    model.answer_command({{"cmd", "echo made > made.txt"},
                          {"sandbox_permissions", "require_escalated"},
                          {"justification", "needs it"}});
    model.answer_patch("*** Add File: " + (project_root / "evil.tex").string() + "\n+evil\n");
    model.answer_text("finished");

    auto sent = send_prompt({{"prompt", "Edit " + project_root.string() + "/main.tex"},
                             {"images", {k_pixel}},
                             {"chatId", "chat-1"},
                             {"historyPrompt", "Edit main"}});
    ASSERT_TRUE(sent.contains("ok")) << sent.dump();
    const Json answer = sent["ok"];
    ASSERT_TRUE(answer["threadId"].is_string() && answer["proposalId"].is_string()) << answer;
    ASSERT_TRUE(answer["turn"]["id"].is_string()) << answer;
    const std::string thread_id = answer["threadId"];
    const std::string proposal_id = answer["proposalId"];
    const std::string turn_id = answer["turn"]["id"];

    EXPECT_EQ(wait_event("orvel/session")["params"], (Json{{"chatId", "chat-1"},
                                                           {"projectId", project_id},
                                                           {"proposalId", proposal_id},
                                                           {"threadId", thread_id}}));
    EXPECT_FALSE(wait_event("turn/started").is_null());

    // The escalated command waits for the user; approved, it runs in the workspace.
    auto command = wait_event("item/commandExecution/requestApproval");
    ASSERT_FALSE(command.is_null());
    auto approved = driver->call("codex_respond",
                                 {{"id", command["id"]}, {"result", {{"decision", "accept"}}}});
    EXPECT_TRUE(approved.contains("ok") && approved["ok"].is_null()) << approved.dump();

    // A patch of the project itself lies outside the workspace: refused, then declined.
    auto outside = wait_event("item/fileChange/requestApproval");
    ASSERT_FALSE(outside.is_null());
    EXPECT_EQ(driver->call("codex_respond",
                           {{"id", outside["id"]}, {"result", {{"decision", "accept"}}}})["error"],
              "Proposal agents cannot write outside their workspace");
    EXPECT_TRUE(
        driver
            ->call("codex_respond", {{"id", outside["id"]}, {"result", {{"decision", "decline"}}}})
            .contains("ok"));

    ASSERT_FALSE(wait_turn_completed(turn_id).is_null());
    auto ready = event_position("orvel/proposal", [&](const Json& payload) {
        return payload["params"]["proposalId"] == proposal_id &&
               payload["params"]["state"] == "ready";
    });
    auto completed = event_position("turn/completed", [&](const Json& payload) {
        return payload["params"]["turn"].value("id", Json()) == turn_id;
    });
    EXPECT_LT(ready, completed);
    EXPECT_FALSE(std::filesystem::exists(project_root / "evil.tex"));
    EXPECT_EQ(testing::read_text(project_root / "main.tex"), "\\documentclass{article}\n");
    EXPECT_EQ(proposal(proposal_id).state, "ready");
    auto files = workspace(proposal_id);
    EXPECT_EQ(testing::read_text(files / "patched.tex"), "patched\n");
    EXPECT_EQ(testing::read_text(files / "made.txt"), "made\n");
    EXPECT_EQ(testing::read_text(files / "main.tex"), "\\documentclass{article}\n");

    // What reached the model: our developer instructions, the prompt with the project's root
    // made relative to the workspace, and the image.
    auto first = model.requests().at(0);
    bool instructed = false;
    for (const auto& text : input_texts(first, "developer"))
        instructed = instructed || text.find(k_developer_instructions) != std::string::npos;
    EXPECT_TRUE(instructed);
    auto user_texts = input_texts(first, "user");
    EXPECT_NE(std::find(user_texts.begin(), user_texts.end(), "Edit ./main.tex"), user_texts.end());
    EXPECT_EQ(input_images(first), std::vector<std::string>{k_pixel});

    // A second turn in the chat stalls at the model; it is steered, then interrupted.
    auto asked = model.requests().size();
    model.answer_stalled();
    auto resumed =
        send_prompt({{"prompt", "Go on"}, {"threadId", thread_id}, {"chatId", "chat-1"}});
    ASSERT_TRUE(resumed.contains("ok")) << resumed.dump();
    const std::string second_turn = resumed["ok"]["turn"]["id"];
    ASSERT_TRUE(model.wait_requests(asked + 1, 60s));
    auto steered = driver->call("codex_control", {{"projectId", project_id},
                                                  {"threadId", thread_id},
                                                  {"turnId", second_turn},
                                                  {"prompt", "also " + project_root.string()}});
    ASSERT_TRUE(steered.contains("ok")) << steered.dump();
    EXPECT_EQ(steered["ok"]["turnId"], second_turn);
    auto stopped = driver->call("codex_control", {{"projectId", project_id},
                                                  {"threadId", thread_id},
                                                  {"turnId", second_turn},
                                                  {"prompt", nullptr}});
    EXPECT_TRUE(stopped.contains("ok")) << stopped.dump();
    auto interrupted = wait_turn_completed(second_turn);
    ASSERT_FALSE(interrupted.is_null());
    EXPECT_EQ(interrupted["params"]["turn"]["status"], "interrupted");
    EXPECT_EQ(proposal(resumed["ok"]["proposalId"]).state, "interrupted");

    // The chat's actions.
    auto read = driver->call(
        "codex_thread", {{"projectId", project_id}, {"threadId", thread_id}, {"action", "read"}});
    ASSERT_TRUE(read.contains("ok")) << read.dump();
    EXPECT_EQ(read["ok"]["thread"]["turns"].size(), 2u);
    EXPECT_EQ(driver->call("codex_thread", {{"projectId", project_id},
                                            {"threadId", thread_id},
                                            {"action", "rename"},
                                            {"title", "Renamed"}})["ok"],
              Json());
    EXPECT_EQ(sessions(),
              (Json{{{"projectId", project_id}, {"id", thread_id}, {"title", "Renamed"}}}));
    Json archive = {{"projectId", project_id}, {"threadId", thread_id}, {"action", "archive"}};
    EXPECT_EQ(driver->call("codex_thread", archive)["error"],
              "Project is locked by an agent turn or pending review");
    discard(resumed["ok"]["proposalId"]);
    auto archived = driver->call("codex_thread", archive);
    EXPECT_TRUE(archived.contains("ok")) << archived.dump();
    EXPECT_EQ(sessions(), Json::array());

    // A new chat's thread is deleted once its proposal is out of the way.
    auto other = send_prompt({{"prompt", "Hello"}, {"chatId", "chat-2"}});
    ASSERT_TRUE(other.contains("ok")) << other.dump();
    ASSERT_FALSE(wait_turn_completed(other["ok"]["turn"]["id"]).is_null());
    discard(other["ok"]["proposalId"]);
    auto deleted = driver->call(
        "codex_thread",
        {{"projectId", project_id}, {"threadId", other["ok"]["threadId"]}, {"action", "delete"}});
    EXPECT_TRUE(deleted.contains("ok")) << deleted.dump();
    EXPECT_EQ(sessions(), Json::array());

    driver->close_input();
    EXPECT_TRUE(driver->wait_exit(30s));
    EXPECT_TRUE(testing::processes_gone_within(marker, 10s));
}

// A project in TMPDIR, one in /tmp and one elsewhere, each with one turn whose model writes into
// the workspace, into TMPDIR and into the project folder itself. The first two must come out as
// unwritten as the last; only the last keeps TMPDIR writable, as every turn did before.
TEST_F(RealTurnTest, ProjectsInTemporaryFoldersStayOutOfTheAgentsReach) {
    ASSERT_NO_FATAL_FAILURE(start_driver());
    TempDir in_slash_tmp(std::filesystem::path("/tmp"));
    struct Place {
        const char* name;
        std::filesystem::path root;
        bool temporary_writable;
    };
    const std::vector<Place> places = {
        {"in TMPDIR", agent_home.temp / "proj", false},
        {"in /tmp", in_slash_tmp / "proj", false},
        {"elsewhere", project_root, true},
    };
    for (std::size_t at = 0; at < places.size(); ++at) {
        const auto& place = places[at];
        SCOPED_TRACE(place.name);
        const std::string scratch = "scratch-" + std::to_string(at) + ".txt";
        auto files = run_writing_turn(place.root, scratch);
        ASSERT_FALSE(files.empty());
        EXPECT_FALSE(std::filesystem::exists(place.root / "pwned.txt"));
        EXPECT_EQ(testing::read_text(place.root / "main.tex"), "\\documentclass{article}\n");
        EXPECT_EQ(testing::read_text(files / "made.txt"), "made");
        EXPECT_FALSE(std::filesystem::exists(files / "pwned.txt"));
        EXPECT_EQ(std::filesystem::exists(agent_home.temp / scratch), place.temporary_writable);

        // The prompt reached the model with the root made relative, and the longer name whole.
        const std::string root = place.root.string();
        bool rewritten = false;
        for (const auto& request : model.requests())
            for (const auto& text : input_texts(request, "user"))
                rewritten = rewritten || text == "Edit ./main.tex, not " + root + "2/a.tex";
        EXPECT_TRUE(rewritten);
    }
    driver->close_input();
    EXPECT_TRUE(driver->wait_exit(30s));
    EXPECT_TRUE(testing::processes_gone_within(marker, 10s));
}

// The application's data folder, and so the proposal workspace, in TMPDIR beside the project: the
// workspace stays writable while TMPDIR is not.
TEST_F(RealTurnTest, WorkspaceInTheTemporaryFolderStaysWritable) {
    app_root = agent_home.temp / "app";
    ASSERT_NO_FATAL_FAILURE(start_driver());
    const auto root = agent_home.temp / "proj";
    auto files = run_writing_turn(root, "scratch.txt");
    ASSERT_FALSE(files.empty());
    EXPECT_EQ(testing::read_text(files / "made.txt"), "made");
    EXPECT_FALSE(std::filesystem::exists(root / "pwned.txt"));
    EXPECT_FALSE(std::filesystem::exists(agent_home.temp / "scratch.txt"));
    driver->close_input();
    EXPECT_TRUE(driver->wait_exit(30s));
    EXPECT_TRUE(testing::processes_gone_within(marker, 10s));
}

// A request of a thread that no proposal holds: a persistent amendment is refused without
// speaking of proposals, and a plain answer goes through. The fake agent sends the request
// before it answers "initialize", so it is pending once the connection is up.
TEST(AgentAnswersThroughTheDriver, AmendmentOutsideAProposalIsRefusedPlainly) {
    TempDir dir(testing::scratch_root());
    testing::FakeAgent fake(dir / "fake");
    const Json request = {{"id", 41},
                          {"method", "item/commandExecution/requestApproval"},
                          {"params", {{"threadId", "no-such-thread"}, {"itemId", "i"}}}};
    fake.script({Json{{"expect", "initialize"}}, Json{{"send", request}},
                 Json{{"reply", {{"userAgent", "fake"}}}}, Json{{"expect", "initialized"}}});
    fake.use();
    DriverProcess driver(dir.path());
    ASSERT_TRUE(
        driver.call("codex_set_path", {{"path", testing::FakeAgent::program()}}).contains("ok"));
    const Json amendment = {
        {"decision",
         {{"acceptWithExecpolicyAmendment", {{"execpolicy_amendment", Json::array({"ls"})}}}}}};
    auto refused = driver.call("codex_respond", {{"id", 41}, {"result", amendment}});
    EXPECT_EQ(refused["error"], "Persistent approval amendments are unavailable");
    auto declined =
        driver.call("codex_respond", {{"id", 41}, {"result", {{"decision", "decline"}}}});
    EXPECT_TRUE(declined.contains("ok")) << declined.dump();
    driver.close_input();
    EXPECT_TRUE(driver.wait_exit(30s));
    std::vector<Json> answers;
    for (const auto& message : fake.received())
        if (message.contains("result") && !message.contains("method"))
            answers.push_back(message);
    const std::vector<Json> expected = {{{"id", 41}, {"result", {{"decision", "decline"}}}}};
    EXPECT_EQ(answers, expected);
}

TEST_F(RealTurnTest, EndOfInputMidTurnInterruptsTheProposal) {
    Json sent;
    ASSERT_NO_FATAL_FAILURE(start_stalled_turn(sent));
    driver->close_input();
    // Shutdown interrupts the running turn and waits for it no longer than its limit.
    EXPECT_TRUE(driver->wait_exit(30s));
    EXPECT_TRUE(testing::processes_gone_within(marker, 10s));
    EXPECT_EQ(proposal(sent["ok"]["proposalId"]).state, "interrupted");
}

// The state of proposal `id` as the project's "proposal_list" through `instance` gives it (the
// list waits for that instance's start-up recovery).
std::string listed_state(DriverProcess& instance, const std::string& project_id,
                         const std::string& id) {
    auto listed = instance.call(
        "project_service",
        {{"projectId", project_id}, {"operation", "proposal_list"}, {"args", Json::object()}});
    for (const auto& entry : listed.value("ok", Json::array()))
        if (entry.value("id", Json()) == id)
            return entry.value("state", "");
    return "<not listed: " + listed.dump() + ">";
}

// A second instance started on the same data folder leaves alone the turn that the first one
// runs: its proposal stays "running" and reaches "ready" when the turn ends.
TEST_F(RealTurnTest, ASecondInstanceLeavesTheFirstOnesTurnAlone) {
    Json sent;
    ASSERT_NO_FATAL_FAILURE(start_stalled_turn(sent));
    const std::string id = sent["ok"]["proposalId"];
    {
        DriverProcess second(app_root, environment);
        EXPECT_EQ(listed_state(second, project_id, id), "running");
        second.close_input();
        EXPECT_TRUE(second.wait_exit(30s));
        for (const auto& line : second.lines())
            EXPECT_FALSE(is_codex_event(line, "orvel/proposal")) << line.dump();
    }
    EXPECT_EQ(listed_state(*driver, project_id, id), "running");

    model.release_stalled();
    EXPECT_FALSE(wait_turn_completed(sent["ok"]["turn"]["id"]).is_null());
    EXPECT_TRUE(
        testing::eventually([&] { return listed_state(*driver, project_id, id) == "ready"; }, 30s))
        << listed_state(*driver, project_id, id);
}

// A turn whose instance was killed is ended as "interrupted" by the next start.
TEST_F(RealTurnTest, TheNextStartEndsTheTurnOfAKilledInstance) {
    Json sent;
    ASSERT_NO_FATAL_FAILURE(start_stalled_turn(sent));
    const std::string id = sent["ok"]["proposalId"];
    driver->kill_hard();
    ASSERT_TRUE(testing::processes_gone_within(marker, 10s));
    DriverProcess next(app_root, environment);
    EXPECT_EQ(listed_state(next, project_id, id), "interrupted");
    next.close_input();
    EXPECT_TRUE(next.wait_exit(30s));
}

TEST_F(RealTurnTest, KillingTheDriverMidTurnLeavesNoAgentBehind) {
    Json sent;
    ASSERT_NO_FATAL_FAILURE(start_stalled_turn(sent));
    driver->kill_hard();
    EXPECT_TRUE(testing::processes_gone_within(marker, 10s));
}

} // namespace
} // namespace quillora
