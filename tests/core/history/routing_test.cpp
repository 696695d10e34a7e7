/*
 * Drives the history operations of one small project by name and checks the outcome from several
 * sides: the reply, the events in the sink, the state stored with the project, and what git itself
 * says of the repository. The tests start from a project whose main.tex holds "hello", and mostly
 * begin with history_init, so the oldest commit holds that text. Some leave an acceptance intent
 * on disk and watch when a snapshot, a backend start or finish_accept_intent clears it. Others
 * lower the process-wide memory account or pause a read on a second thread, and must undo both
 * before they end.
 */
#include "core/backend/lifecycle.hpp"
#include "core/history/history_state.hpp"
#include "core/projects/project_steps.hpp"
#include "core/projects/registry.hpp"
#include "core/review/history_acceptance.hpp"
#include "core/services/history_routing.hpp"
#include "core/services/project_service.hpp"
#include "platform/runtime/memory_account.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/support/stored_history_state.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <optional>
#include <thread>
#include <tuple>

namespace quillora {
namespace {

using testing::write_bytes;

// GoogleTest builds a new fixture object per test, so the folder, backend and project are not
// shared. The process memory account and the history answer hook are outside it, and a test that
// changes them has to put them back.
class HistoryRouting : public ::testing::Test {
  protected:
    // The file is written before the project is registered, so the commit made by history_init
    // holds "hello\n". A failed assertion here keeps the test body from running with an empty
    // m_project.
    void SetUp() override {
        write_bytes(m_dir / "p" / "main.tex", "hello\n");
        auto project = register_project(m_backend.backend, m_dir / "p");
        ASSERT_TRUE(project) << project.error();
        m_project = *project;
    }
    // Passes the root as it was at registration. m_project is a copy that a rename does not touch,
    // so after one this still names the old folder, which the rename test relies on.
    Result<OrderedJson> run(const std::string& operation, Json args = Json::object()) {
        return run_history_operation(m_backend.backend, m_project.id, m_project.root, operation,
                                     args);
    }
    // Reaches the intent file only as its "implicit" flag; the two kinds are otherwise written
    // alike.
    enum class Intent { Implicit, Explicit };
    // Leaves the acceptance of an agent's "main.tex" ("hello" before, "a" after) as an intent
    // file in the data folder and returns its path.
    std::filesystem::path write_intent(Intent kind, Json prompts) {
        // The file texts are arrays of byte numbers, not JSON strings. The tests put "agent
        // text\n" in main.tex on disk, so the accepted text and the working file differ.
        OrderedJson review = {
            {"projectId", m_project.id},
            {"active", false},
            {"historyPrompts", std::move(prompts)},
            {"historyId", ""},
            {"visual", nullptr},
            {"before", {{"main.tex", Json::array({104, 101, 108, 108, 111, 10})}}},
            {"after", {{"main.tex", Json::array({97, 10})}}}};
        OrderedJson intent = {
            {"review", review}, {"paths", {"main.tex"}}, {"implicit", kind == Intent::Implicit}};
        // The project id is part of the file name: this is how the code that finishes intents
        // finds the one of a project. With another folder or name the intent would simply lie
        // unread.
        auto path = m_dir / "backend" / "data" / ("history-accept-" + m_project.id + ".json");
        write_bytes(path, intent.dump());
        return path;
    }
    // Events of other types give a null pointer from get_if and are skipped. The result is a copy
    // in the sink's order, so back() is the latest history event and sizes taken before and after
    // a call can be subtracted.
    std::vector<events::History> history_events() const {
        std::vector<events::History> found;
        for (const auto& event : m_backend.sink->events())
            if (auto history = std::get_if<events::History>(&event))
                found.push_back(*history);
        return found;
    }
    testing::TempDir m_dir;
    // Must stay below m_dir, whose path its initializer uses. Members are destroyed in reverse
    // order, so the backend also ends before the folder object does.
    testing::TestBackend m_backend{m_dir / "backend"};
    Project m_project;
};

// The steps build on each other: init makes the first commit, the snapshot makes the second, and
// the diff, label and restore calls use their ids. The event count at the end depends on the calls
// made here, so a new call to a changing operation alters it.
TEST_F(HistoryRouting, ElevenOperations) {
    // Operations with nothing to tell answer JSON null. The fallback given to value_or differs
    // from null, so a failure shows as a mismatch.
    ASSERT_EQ(run("history_init").value_or(OrderedJson("failed")), OrderedJson(nullptr));
    auto status = run("history_status");
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ((*status)["pending"], 0);
    EXPECT_EQ((*status)["warning"], nullptr);
    EXPECT_EQ((*status)["blockedReason"], nullptr);
    EXPECT_EQ(run("history_set_prompt", {{"enabled", true}}).value_or("x"), OrderedJson(nullptr));
    EXPECT_EQ((*run("history_status"))["includePrompt"], true);

    write_bytes(m_project.root / "main.tex", "changed\n");
    auto snapshot = run("history_snapshot", {{"message", "docs(history): mine"}});
    ASSERT_TRUE(snapshot) << snapshot.error();
    std::string second = (*snapshot)["id"];
    // A limit that is not a number does not refuse the call; both commits are still listed.
    auto list = run("history_list", {{"limit", "ten"}});
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    // The list runs from newest to oldest, so entry 1 is the commit of history_init and entry 0
    // the snapshot.
    std::string first = (*list)[1]["id"];
    EXPECT_EQ((*list)[0].dump().find("\"changed_files\""),
              (*list)[0].dump().find("\"changed_files\""))
        << "snake_case keys";
    auto diff = run("history_diff", {{"fromId", first}, {"toId", second}});
    ASSERT_TRUE(diff) << diff.error();
    ASSERT_EQ(diff->size(), 1u);
    // The records keep their declared key order.
    EXPECT_EQ((*diff)[0].dump(), R"({"file_path":"main.tex","status":"modified",)"
                                 R"("old_content":"hello\n","new_content":"changed\n"})");
    std::string listed = (*list)[0].dump();
    std::vector<std::size_t> at;
    for (const char* key :
         {"\"id\"", "\"message\"", "\"timestamp\"", "\"labels\"", "\"changed_files\""})
        at.push_back(listed.find(key));
    // npos is the largest size_t, so a key missing in front of a present one breaks the sorting.
    // Only a missing last key could pass as sorted, which the second condition catches.
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end()) && at.back() != std::string::npos) << listed;
    // The seven characters are the opening brace, the quoted key id, the colon and the opening
    // quote of its value, so id comes first and is a string.
    EXPECT_EQ(snapshot->dump().substr(0, 7), R"({"id":")");
    // An abbreviated id parses, then names no commit.
    for (const char* key : {"fromId", "toId"}) {
        // Rebuilt on each pass, so only one of the two ids is abbreviated at a time and the
        // refusal is known to come from that one.
        Json args = {{"fromId", first}, {"toId", second}};
        args[key] = first.substr(0, 7);
        EXPECT_TRUE(testing::error_of(run("history_diff", args)).starts_with("Commit not found: "))
            << key;
    }
    EXPECT_TRUE(testing::error_of(run("history_file_at", {{"filePath", "main.tex"},
                                                          {"snapshotId", first.substr(0, 7)}}))
                    .starts_with("Commit not found: "));
    EXPECT_EQ(
        run("history_file_at", {{"filePath", "main.tex"}, {"snapshotId", first}}).value_or("?"),
        "hello\n");
    EXPECT_EQ(run("history_add_label", {{"snapshotId", first}, {"label", "v1"}}).value_or("x"),
              OrderedJson(nullptr));
    EXPECT_EQ(run("history_remove_label", {{"label", "v1"}}).value_or("x"), OrderedJson(nullptr));
    auto restored = run("history_restore", {{"snapshotId", first}});
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(testing::read_text(m_project.root / "main.tex"), "hello\n");
    EXPECT_EQ(run("history_retry").value_or("x"), OrderedJson(nullptr));
    testing::expect_repository_sound(m_project.root);

    // Reading operations announce nothing; the others announce success with a null warning.
    auto announced = history_events();
    // Seven comes from init, set_prompt, snapshot, add_label, remove_label, restore and retry. The
    // status, list, diff and file_at calls add nothing, not even the three refused for an
    // abbreviated id.
    EXPECT_EQ(announced.size(), 7u);
    for (const auto& event : announced)
        EXPECT_FALSE(event.warning);
}

TEST_F(HistoryRouting, ArgumentRulesAndWarnings) {
    // A null message means that the call must fail but its wording is left open. announced tells
    // whether the failure is also sent as an event and stored as the project's warning.
    struct Case {
        const char* operation;
        Json args;
        const char* message;
        bool announced;
    };
    // A null or wrongly typed argument counts as missing, as does an array given in place of the
    // object. The "../x" case also lacks snapshotId, yet the path is what is reported, so the path
    // is checked first. An unknown operation is announced like a changing one.
    const Case cases[] = {
        {"history_snapshot", Json::object(), "Missing message", true},
        {"history_snapshot", {{"message", nullptr}}, "Missing message", true},
        {"history_set_prompt", {{"enabled", "true"}}, "Missing enabled", true},
        {"history_diff", Json::object(), "Missing fromId", false},
        {"history_file_at", {{"filePath", "../x"}}, "Expected a project-relative path", false},
        {"history_file_at", {{"filePath", "main.tex"}}, "Missing snapshotId", false},
        {"history_restore", Json::array(), "Missing snapshotId", true},
        {"history_add_label", {{"snapshotId", "x"}}, "Missing label", true},
        {"history_remove_label", {{"label", "nope"}}, nullptr, true},
        {"history_frobnicate", Json::object(), "Unsupported history operation", true},
    };
    ASSERT_TRUE(run("history_init"));
    for (const auto& c : cases) {
        // Earlier cases have already left events in the sink, so only the difference belongs to
        // this call.
        auto before = history_events().size();
        auto reply = run(c.operation, c.args);
        ASSERT_FALSE(reply) << c.operation;
        if (c.message) {
            EXPECT_EQ(reply.error(), c.message) << c.operation;
        }
        auto after = history_events();
        EXPECT_EQ(after.size() - before, c.announced ? 1u : 0u) << c.operation;
        // The same text must appear in the reply, the event and the stored state. For the silent
        // cases the stored warning is not looked at, since an earlier case may have left one
        // there.
        if (c.announced) {
            EXPECT_EQ(after.back().warning, reply.error());
            EXPECT_EQ(testing::stored_history_state(m_project.root)->warning, reply.error());
        }
    }
}

// A snapshot stopped by the shutdown stores no warning of its own: the earlier one stays.
TEST_F(HistoryRouting, AStoppedSnapshotKeepsTheWarningItFound) {
    ASSERT_TRUE(run("history_init"));
    // Fails for want of a message, which plants the warning that the stopped snapshot must leave
    // alone.
    ASSERT_FALSE(run("history_snapshot"));
    ASSERT_EQ(testing::stored_history_state(m_project.root)->warning, "Missing message");
    // Gives the snapshot something to record, so that the shutdown and not an unchanged project is
    // what stops it.
    write_bytes(m_project.root / "main.tex", "changed\n");
    shutdown_backend(m_backend.backend);
    auto stopped = run("history_snapshot", {{"message", "docs(history): stopped"}});
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "Backend is shutting down");
    EXPECT_EQ(testing::stored_history_state(m_project.root)->warning, "Missing message");
    // The event of the first failure carried a warning, so a last event without one must have come
    // later.
    EXPECT_FALSE(history_events().back().warning);
}

TEST_F(HistoryRouting, ImplicitIntentIsFinishedBeforeASnapshot) {
    ASSERT_TRUE(run("history_init"));
    write_bytes(m_project.root / "main.tex", "agent text\n");
    auto path = write_intent(Intent::Implicit, Json::array({"write it"}));
    ASSERT_TRUE(std::filesystem::exists(path.parent_path()));
    // Nothing here finishes the intent by name: the snapshot has to do so on its own before it
    // records.
    auto snapshot = run("history_snapshot", {{"message", "docs(history): after intent"}});
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_FALSE(std::filesystem::exists(path));
    // The format prints subject lines only, so the match is against a commit's subject and not its
    // body.
    auto log = testing::git(m_project.root, {"log", "--format=%s"}).output;
    EXPECT_NE(log.find("docs(agent): revise main.tex: a"), std::string::npos) << log;
}

TEST_F(HistoryRouting, IntentLeftByAnEarlierRunIsFinishedWhenTheBackendStarts) {
    ASSERT_TRUE(run("history_init"));
    write_bytes(m_project.root / "main.tex", "agent text\n");
    auto path = write_intent(Intent::Explicit, Json::array());

    // A second backend on the same folder stands for the next run of the program. Its construction
    // alone must finish the intent, as no operation is run on it.
    testing::TestBackend restarted(m_dir / "backend");
    EXPECT_FALSE(std::filesystem::exists(path));
    auto log = testing::git(m_project.root, {"log", "--format=%s"}).output;
    EXPECT_NE(log.find("docs(agent): revise main.tex"), std::string::npos) << log;
    testing::expect_repository_sound(m_project.root);
}

// An intent that the start cannot read (refused for its size here) is left for a later start, and
// the start tells of it: on standard error and as the project's history warning.
TEST_F(HistoryRouting, AnIntentTheStartCannotReadIsToldOfAndLeft) {
    ASSERT_TRUE(run("history_init"));
    auto path = write_intent(Intent::Explicit, Json::array());
    // Growing the file fills it with zero bytes up to 1 MiB, enough to pass the size limit set
    // below.
    std::filesystem::resize_file(path, std::size_t(1) << 20);
    MemoryAccount& account = MemoryAccount::process();
    // One file may take half of the whole: 1048576 / 2 = 524288, the number in the expected
    // message. The file of 1048576 bytes is past it.
    account.set_whole(std::size_t(1) << 20);
    ::testing::internal::CaptureStderr();
    // Held in an optional so that the backend can be ended while standard error is still captured
    // and the account still lowered.
    std::optional<testing::TestBackend> restarted;
    restarted.emplace(m_dir / "backend");
    restarted.reset();
    auto told = ::testing::internal::GetCapturedStderr();
    // The account belongs to the process, so a limit left in place would reach the tests that run
    // after this one. It is put back before the first check.
    account.set_whole(0);
    const std::string cause = path.string() + ": larger than the 524288 bytes the program may hold";
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_NE(told.find("[start-up] project " + m_project.id +
                        ": the acceptance of a review could not finish: " + cause),
              std::string::npos)
        << told;
    // Asked of the first backend, not of the one that met the fault, so the warning has to outlive
    // the backend that raised it.
    auto status = run("history_status");
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ((*status)["warning"],
              "Start-up could not finish the acceptance of a review: " + cause);
}

TEST_F(HistoryRouting, IntentIsKeptWhenItsRecordingFailsBeforeTheHistoryHoldsIt) {
    ASSERT_TRUE(run("history_init"));
    // A tracked link makes every recording fail before it captures anything.
    std::filesystem::create_symlink("main.tex", m_project.root / "link.tex");
    ASSERT_EQ(testing::git(m_project.root, {"add", "link.tex"}).exit_code, 0);
    ASSERT_EQ(testing::git(m_project.root, {"commit", "-q", "-m", "link"}).exit_code, 0);
    // Some other step is held as pending.
    auto state = testing::stored_history_state(m_project.root);
    ASSERT_TRUE(state) << state.error();
    Operation held;
    held.id = "held-step";
    held.branch = testing::git(m_project.root, {"symbolic-ref", "HEAD"}).output;
    // Git ends its output with a newline, which is not part of the branch name.
    held.branch.pop_back();
    held.message = "docs(history): held";
    held.patch["main.tex"] = Bytes{'x', '\n'};
    // With another step already pending, a non-empty list proves nothing about this acceptance.
    // Code that took it as proof would delete the intent and lose the change.
    state->pending.push_back(held);
    ASSERT_TRUE(testing::store_history_state(m_project.root, *state));

    write_bytes(m_project.root / "main.tex", "agent text\n");
    auto path = write_intent(Intent::Explicit, Json::array());

    // Succeeds although the recording failed, so the result alone does not tell whether the intent
    // was finished; the file does.
    ASSERT_TRUE(finish_accept_intent(m_backend.backend, m_project.id));
    // The accepted change is neither recorded nor pending: only the intent still holds it.
    EXPECT_TRUE(std::filesystem::exists(path));
    auto after = testing::stored_history_state(m_project.root);
    ASSERT_TRUE(after) << after.error();
    // The one entry is the step put there above. Two would mean that the acceptance had been
    // captured after all.
    EXPECT_EQ(after->pending.size(), 1u);
}

// The counterpart of the test before it: the change is not committed here either, but the stored
// state holds it, so the intent file is no longer needed.
TEST_F(HistoryRouting, IntentHeldAsPendingIsFinished) {
    ASSERT_TRUE(run("history_init"));
    // Staged changes from outside pause the history after it captured the acceptance.
    write_bytes(m_project.root / "other.tex", "staged\n");
    ASSERT_EQ(testing::git(m_project.root, {"add", "other.tex"}).exit_code, 0);
    write_bytes(m_project.root / "main.tex", "agent text\n");
    auto path = write_intent(Intent::Explicit, Json::array());

    ASSERT_TRUE(finish_accept_intent(m_backend.backend, m_project.id));
    EXPECT_FALSE(std::filesystem::exists(path));
    auto after = testing::stored_history_state(m_project.root);
    ASSERT_TRUE(after) << after.error();
    // The list was empty before, so this one entry is the captured acceptance.
    EXPECT_EQ(after->pending.size(), 1u);
}

// The answer of a read is made after the project operation lock is let go: while it is made (and
// holds its memory), another step of the project runs.
TEST_F(HistoryRouting, AnAnswerIsMadeWithTheProjectOperationLockLetGo) {
    ASSERT_TRUE(run("history_init"));
    write_bytes(m_project.root / "main.tex", "changed\n");
    auto second = run("history_snapshot", {{"message", "docs(history): second"}});
    ASSERT_TRUE(second) << second.error();
    std::string first = (*run("history_list"))[1]["id"];
    // Each entry holds the operation, its arguments and the whole JSON text expected, so key order
    // and escaping are checked too.
    const std::vector<std::tuple<std::string, Json, std::string>> reads = {
        {"history_file_at", {{"filePath", "main.tex"}, {"snapshotId", first}}, "\"hello\\n\""},
        {"history_diff",
         {{"fromId", first}, {"toId", (*second)["id"]}},
         R"([{"file_path":"main.tex","status":"modified","old_content":"hello\n",)"
         R"("new_content":"changed\n"}])"}};
    // Makes the text differ on each pass, "step 1" and then "step 2", so the snapshot taken
    // meanwhile has a change to record.
    int steps = 0;
    for (const auto& [operation, args, expected] : reads) {
        SCOPED_TRACE(operation);
        // A promise takes one value only, so each pass needs a new pair, and the hook may run just
        // once per pass. The snapshot made while it is installed must therefore not reach it.
        std::promise<void> paused;
        std::promise<void> resume;
        // Runs on the reader's thread: it reports that the answer is about to be made, then blocks
        // until the main thread lets it go on.
        set_history_answer_hook([&] {
            paused.set_value();
            resume.get_future().wait();
        });
        // A placeholder that the reader overwrites. The main thread looks at it only after the
        // join, so no lock is needed.
        Result<ServiceReply> answer = failure("not run");
        std::thread reader([&, operation = operation, args = args] {
            answer = run_project_service(m_backend.backend, m_project.id, operation, args);
        });
        paused.get_future().wait();
        // Checked first, so that a lock still held fails the test instead of hanging it.
        bool free = m_backend.backend->agent.project_operation_lock.try_lock().has_value();
        EXPECT_TRUE(free);
        if (free) {
            write_bytes(m_project.root / "main.tex", "step " + std::to_string(++steps) + "\n");
            auto step = run_project_service(m_backend.backend, m_project.id, "history_snapshot",
                                            {{"message", "docs(history): meanwhile"}});
            EXPECT_TRUE(step) << step.error();
        }
        // Done whether or not the lock was free, because the reader would otherwise stay in the
        // hook and the join would never return.
        resume.set_value();
        reader.join();
        // The hook refers to the promises of this pass, which end with the loop body, so it is
        // removed before they do and before an assertion can leave the test.
        set_history_answer_hook(nullptr);
        ASSERT_TRUE(answer) << answer.error();
        // The snapshot made in between does not show in the answer, which is bound to the commit
        // ids that were asked for.
        EXPECT_EQ(join_json_pieces(answer->pieces), expected);
    }
}

// While a read waits for room for its answer, the next read waits before it reads (so that what
// the reads hold uncounted is one read's at most), and the project's other steps go on.
TEST_F(HistoryRouting, WhileAReadWaitsForRoomTheNextWaitsBeforeItReads) {
    ASSERT_TRUE(run("history_init"));
    std::string first = (*run("history_list"))[0]["id"];
    const Json args = {{"filePath", "main.tex"}, {"snapshotId", first}};
    MemoryAccount& account = MemoryAccount::process();
    // An answer in flight that fills the whole: each read's text waits until it is written.
    account.set_whole(std::size_t(1) << 20);
    // The charge takes 1 MiB of a 1 MiB whole, leaving no room for another answer until it is
    // reset.
    std::optional<MemoryAccount::Charge> in_flight =
        account.count(std::size_t(1) << 20, MemoryAccount::Kind::Answer);
    std::string answers[2];
    // An error is stored as text, so a failed read shows up in the comparison at the end. Each
    // thread writes its own element of answers.
    auto read = [&](int i) {
        auto answer = run_project_service(m_backend.backend, m_project.id, "history_file_at", args);
        answers[i] = answer ? join_json_pieces(answer->pieces) : answer.error();
    };
    std::thread first_read(read, 0);
    // The second read starts only after this, which fixes which of the two waits in the account.
    // The checks up to the joins do not return early, as destroying a thread that was not joined
    // would end the program.
    bool first_waits = testing::eventually([&] { return account.waiting() == 1; });
    EXPECT_TRUE(first_waits);
    std::thread second_read(read, 1);
    if (first_waits) {
        // The second read queues at the gate and not in the account, so the account's count of
        // waiters stays at one.
        EXPECT_TRUE(testing::eventually([&] { return history_read_gate().queued_waiters() == 1; }));
        EXPECT_EQ(account.waiting(), 1u);
        auto status = run_project_service(m_backend.backend, m_project.id, "history_status", {});
        EXPECT_TRUE(status) << status.error();
    }
    // Has to come before the joins: both reads depend on the room it frees.
    in_flight.reset();
    first_read.join();
    second_read.join();
    account.set_whole(0);
    EXPECT_EQ(answers[0], "\"hello\\n\"");
    EXPECT_EQ(answers[1], "\"hello\\n\"");
}

// A version's text that the process's whole could never hold (beside the object it is read
// from) is refused before it is read, naming the file; within the whole the diff and the text
// are answered, their JSON strings made as they are written.
TEST_F(HistoryRouting, ATextPastTheWholeIsRefusedByName) {
    ASSERT_TRUE(run("history_init"));
    // The size is 40960 + 3 = 40963 bytes. That fits in the 64 KiB whole set below but not in its
    // half of 32768, which is the limit that counts. The last byte is not valid UTF-8, to show
    // what becomes of it in JSON.
    std::string large(std::size_t(40) << 10, 'x');
    large += "\n\x01\xff";
    write_bytes(m_project.root / "large.tex", large);
    auto second = run("history_snapshot", {{"message", "docs(history): large"}});
    ASSERT_TRUE(second) << second.error();
    std::string first = (*run("history_list"))[1]["id"];
    const Json diff_args = {{"fromId", first}, {"toId", (*second)["id"]}};
    const Json file_args = {{"filePath", "large.tex"}, {"snapshotId", (*second)["id"]}};
    MemoryAccount& account = MemoryAccount::process();
    account.set_whole(std::size_t(64) << 10);
    auto refused_diff = run("history_diff", diff_args);
    auto refused_file = run("history_file_at", file_args);
    account.set_whole(std::size_t(1) << 20);
    auto diff = run("history_diff", diff_args);
    auto file = run("history_file_at", file_args);
    // The replies are gathered first and checked afterwards, so a failed assertion cannot leave a
    // changed limit behind.
    account.set_whole(0);
    const std::string refusal = "large.tex (" + std::to_string(large.size()) +
                                " bytes): larger than the 32768 bytes the program may hold";
    EXPECT_EQ(testing::error_of(refused_diff), refusal);
    EXPECT_EQ(testing::error_of(refused_file), refusal);
    ASSERT_TRUE(diff) << diff.error();
    ASSERT_EQ(diff->size(), 1u);
    // The invalid byte comes back as U+FFFD, three bytes in UTF-8, while the control character is
    // kept. The answer is thus two bytes longer than the file.
    const std::string replaced = std::string(std::size_t(40) << 10, 'x') + "\n\x01\xEF\xBF\xBD";
    EXPECT_EQ((*diff)[0]["new_content"], replaced);
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(*file, replaced);
}

TEST_F(HistoryRouting, RenameRefusedWhileAHistoryStepRuns) {
    auto old_root = m_project.root;
    {
        // The step lasts to the end of this block. The same rename is refused inside it and
        // succeeds right after it.
        auto step = begin_project_step(old_root);
        EXPECT_EQ(testing::error_of(rename_project(m_backend.backend, m_project.id, "q")),
                  "History step in progress; rename the project when it finishes");
        EXPECT_TRUE(std::filesystem::exists(old_root / "main.tex"));
    }
    auto renamed = rename_project(m_backend.backend, m_project.id, "q");
    ASSERT_TRUE(renamed) << renamed.error();
    // A step that still names the old folder fails without bringing it back.
    EXPECT_FALSE(run("history_snapshot", {{"message", "docs(history): late"}}));
    EXPECT_FALSE(std::filesystem::exists(old_root));
}

// Two names that differ only in a byte that is not UTF-8 would fall on one history entry: every
// road leaves both out and names them in the warning.
TEST_F(HistoryRouting, NamesThatAreNotUtf8AreLeftOutOfEveryRoad) {
    // Both bytes would open a three-byte UTF-8 sequence, but a dot follows, so neither name is
    // valid. Each turns into the same name with U+FFFD, which is why the warning shows that name
    // twice.
    write_bytes(m_project.root / "ch\xe9.tex", "first\n");
    write_bytes(m_project.root / "ch\xe8.tex", "second\n");
    // Checks after a step that neither file is in the commit at HEAD, that the warning names both,
    // and that the files on disk keep their own contents.
    auto expect_left_out = [&](const char* road) {
        SCOPED_TRACE(road);
        auto tree = testing::git(m_project.root, {"ls-tree", "-r", "--name-only", "HEAD"}).output;
        // Git may print such a name quoted and escaped, but its "ch" stays readable, and main.tex
        // does not contain those letters.
        EXPECT_EQ(tree.find("ch"), std::string::npos) << tree;
        auto status = run("history_status");
        ASSERT_TRUE(status) << status.error();
        EXPECT_EQ((*status)["warning"],
                  "Not recorded (file name is not valid UTF-8): ch\uFFFD.tex, ch\uFFFD.tex")
            << status->dump();
        EXPECT_EQ(testing::read_text(m_project.root / "ch\xe9.tex"), "first\n");
        EXPECT_EQ(testing::read_text(m_project.root / "ch\xe8.tex"), "second\n");
    };
    ASSERT_TRUE(run("history_init"));
    expect_left_out("init");
    // Keeps the 40 digits of the id and drops the newline. The full id is needed, since an
    // abbreviated one names no commit here.
    auto first = testing::git(m_project.root, {"rev-parse", "HEAD"}).output.substr(0, 40);
    write_bytes(m_project.root / "main.tex", "changed\n");
    auto snapshot = run("history_snapshot", {{"message", "docs(history): two"}});
    ASSERT_TRUE(snapshot) << snapshot.error();
    expect_left_out("snapshot");
    // The commit restored does not hold the two files, so this also shows that a restore does not
    // delete what the history left out.
    auto restored = run("history_restore", {{"snapshotId", first}});
    ASSERT_TRUE(restored) << restored.error();
    expect_left_out("restore");
    EXPECT_EQ(testing::read_text(m_project.root / "main.tex"), "hello\n");
}

} // namespace
} // namespace quillora
