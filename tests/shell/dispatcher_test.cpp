/*
 * These tests drive a command from its name and JSON arguments to the answer its Responder
 * receives. Most of them fill a local CommandTable with tiny bodies, send an Invocation through
 * dispatch_command by way of the `call` helper, and compare the parsed JSON that comes back. The
 * bodies return either a Reply or an unexpected Json, and both outcomes reach the same responder,
 * told apart by its `ok` flag. Tests about threads and timing build their Invocation by hand,
 * because `call` blocks until the answer is there. Several rely on a Sync body having finished
 * when dispatch_command returns.
 */
#include "platform/runtime/idle_release.hpp"
#include "platform/runtime/thread_pool.hpp"
#include "shell/dispatcher.hpp"
#include "tests/support/busy_pool.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <future>
#include <new>
#include <thread>

namespace quillora {
namespace {

using testing::TempDir;

// The outcome of one call: with `ok` true `value` is the reply, otherwise it is the error, which
// may be a plain string or an object.
struct Answer {
    bool ok;
    Json value;
};

// A host whose backend is whatever the test puts into the public field. It starts empty, so a
// command that needs a backend fails until a test assigns one.
class FakeApp final : public ShellApp {
  public:
    std::optional<Backend> managed_backend() const override { return backend; }
    std::optional<Backend> backend;
};

// Dispatches one call and waits for its answer.
Answer call(const CommandTable& table, const std::string& command, Json args,
            std::shared_ptr<ShellApp> app = std::make_shared<FakeApp>()) {
    // The responder refers to this local promise, so an accepted command has to answer before the
    // function may return. A promise takes one value only: a second answer would make set_value
    // throw.
    std::promise<Answer> answered;
    auto future = answered.get_future();
    Invocation invocation{command, std::move(args), std::move(app), nullptr,
                          Responder([&](bool ok, std::string text) {
                              // The responder receives serialized JSON, so the text is parsed back
                              // before tests compare it: the string /p arrives with its quotes and
                              // becomes a plain string value again.
                              answered.set_value({ok, Json::parse(text)});
                          })};
    // A false return means that no row has this name. The not-found answer is then built here,
    // since the dispatcher leaves it to its caller and waiting on the future would be pointless.
    if (!dispatch_command(table, std::move(invocation)))
        return {false, not_found_message(command)};
    // Blocks without a time limit, so an asynchronous command that never answers shows up as a
    // hanging test rather than as a failed expectation.
    return future.get();
}

// Echoes what each reader made of its key.
CommandTable reader_table() {
    CommandTable table;
    // Wraps a reader as a command body. The reader is captured by copy because the body stays in
    // the table after this function's locals are gone; a reader's error text becomes the command's
    // error unchanged.
    auto echo = [](auto read) {
        return [read](CommandCall& call) -> CommandOutcome {
            auto value = read(call);
            if (!value)
                return std::unexpected(Json(value.error()));
            return Reply(Json(*value));
        };
    };
    // These readers return two layers: the outer one says whether the argument was acceptable, the
    // inner one whether it was given. A null `threadId` passes the outer check with an empty inner
    // value and is echoed as "absent", while the number 5 fails at the outer one.
    auto optional_echo = [](auto read) {
        return [read](CommandCall& call) -> CommandOutcome {
            auto value = read(call);
            if (!value)
                return std::unexpected(Json(value.error()));
            return Reply(*value ? Json(**value) : Json("absent"));
        };
    };
    // The row name and the key both appear in the error texts that the argument cases expect, so
    // renaming either here means changing those texts too. The rows mix both run modes, which
    // sends the readers through synchronous and asynchronous dispatch.
    table.add("text", RunMode::Sync, echo([](CommandCall& c) { return c.text("root"); }));
    table.add("optional_text", RunMode::Async,
              optional_echo([](CommandCall& c) { return c.optional_text("threadId"); }));
    table.add("boolean", RunMode::Sync, echo([](CommandCall& c) { return c.boolean("undo"); }));
    table.add("int64", RunMode::Async,
              echo([](CommandCall& c) { return c.int64("baseLastModified"); }));
    table.add("u32", RunMode::Sync,
              optional_echo([](CommandCall& c) { return c.optional_u32("line"); }));
    table.add("u64", RunMode::Async,
              optional_echo([](CommandCall& c) { return c.optional_u64("expectedBytes"); }));
    table.add("texts", RunMode::Async, echo([](CommandCall& c) { return c.texts("paths"); }));
    table.add("optional_texts", RunMode::Async,
              optional_echo([](CommandCall& c) { return c.optional_texts("images"); }));
    table.add("bytes", RunMode::Sync, echo([](CommandCall& c) { return c.bytes("bytes"); }));
    table.add("value", RunMode::Async, echo([](CommandCall& c) { return c.value("args"); }));
    return table;
}

TEST(Dispatcher, UnknownNamesAreLeftToTheBridge) {
    auto table = reader_table();
    // Lookup is exact: a different case, a trailing space and the empty name all miss. The empty
    // name yields "Command  not found" with two spaces, as nothing is put between them.
    for (const char* name : {"Text", "text ", "", "nope"}) {
        auto answer = call(table, name, Json::object());
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, std::string("Command ") + name + " not found");
    }
    // Nothing has a row yet beyond what the program registers.
    Invocation invocation{"nope", Json::object(), nullptr, nullptr, Responder()};
    // This overload takes no table and searches the program's own one. An unknown name is turned
    // down there with a null app and an empty Responder.
    EXPECT_FALSE(dispatch_command(std::move(invocation)));
}

// A long unknown name is not echoed whole: its first 200 bytes (never half a character), "…"
// and its length.
TEST(Dispatcher, ALongUnknownNameIsShortenedInItsAnswer) {
    const std::string two_byte = "\xc3\xbc"; // ü
    struct Case {
        std::string name;
        std::string answer;
    };
    // The limit counts bytes, and the length in brackets is that of the whole name. 200 bytes pass
    // uncut and 201 are shortened. In the third case 199 + 2 + 1 gives 202 bytes, and a cut at 200
    // would split the two-byte character, so only 199 bytes are kept.
    const std::vector<Case> cases = {
        {std::string(200, 'q'), "Command " + std::string(200, 'q') + " not found"},
        {std::string(201, 'q'),
         "Command " + std::string(200, 'q') + "\u2026 (201 bytes) not found"},
        {std::string(199, 'q') + two_byte + "q",
         "Command " + std::string(199, 'q') + "\u2026 (202 bytes) not found"},
        {std::string(1 << 20, 'q'),
         "Command " + std::string(200, 'q') + "\u2026 (1048576 bytes) not found"},
    };
    auto table = reader_table();
    for (const auto& c : cases) {
        // Traces the length instead of the name, since the last name is a megabyte long.
        SCOPED_TRACE(c.name.size());
        EXPECT_EQ(not_found_message(c.name), c.answer);
        // `call` makes its text with the same not_found_message, so what this adds is that
        // dispatch_command itself turns such a name down.
        EXPECT_EQ(call(table, c.name, Json::object()).value, c.answer);
    }
}

// An allocation that fails inside a command is that command's error answer, also when a task
// below it passed the failure on as its text (alone, after a cause, or as an error record's
// message); the next command is answered as ever.
TEST(Dispatcher, AnAllocationThatFailsIsTheCommandsErrorAnswer) {
    CommandTable table;
    // Registers the same throwing body once per run mode, so the exception has to be caught on the
    // caller's thread as well as in a task.
    for (auto mode : {RunMode::Sync, RunMode::Async}) {
        table.add(mode == RunMode::Sync ? "grows" : "grows_later", mode,
                  [](CommandCall&) -> CommandOutcome { throw std::bad_alloc(); });
    }
    table.add("grows_in_a_task", RunMode::Async, [](CommandCall&) -> CommandOutcome {
        // The exception is thrown inside the spawned task, and join hands it back as an error
        // value instead of rethrowing it. The command therefore sees only text, and the dispatcher
        // has to recognize the failure from that.
        auto joined = spawn([]() -> int { throw std::bad_alloc(); }).join();
        return std::unexpected(OrderedJson(joined.error()));
    });
    table.add("grows_below_a_cause", RunMode::Async, [](CommandCall&) -> CommandOutcome {
        return std::unexpected(OrderedJson("Project service task failed: std::bad_alloc"));
    });
    table.add("grows_in_a_record", RunMode::Async, [](CommandCall&) -> CommandOutcome {
        return std::unexpected(
            OrderedJson{{"kind", "network"}, {"status", nullptr}, {"message", "std::bad_alloc"}});
    });
    // The counterexample: the text ends in the same words but they do not follow a cause and a
    // colon, so it must come through unchanged.
    table.add("names_it", RunMode::Async, [](CommandCall&) -> CommandOutcome {
        return std::unexpected(OrderedJson("not std::bad_alloc"));
    });
    table.add("small", RunMode::Sync,
              [](CommandCall&) -> CommandOutcome { return Reply(Json(1)); });
    EXPECT_EQ(call(table, "names_it", Json::object()).value, "not std::bad_alloc");
    for (const char* command :
         {"grows", "grows_later", "grows_in_a_task", "grows_below_a_cause", "grows_in_a_record"}) {
        SCOPED_TRACE(command);
        auto answer = call(table, command, Json::object());
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value,
                  "out of memory: command " + std::string(command) + " could not finish");
        // Runs after each failure to show that the dispatcher still answers, including that
        // nothing taken for a synchronous command stayed held when its body threw.
        EXPECT_EQ(call(table, "small", Json::object()).value, 1);
    }
}

// Pins the exact error texts along with the accepted values. A wrong JSON kind is an "invalid
// type", while a number of the right kind but out of range is an "invalid value": for i64, 1.5 is
// the former and 9223372036854775808 the latter. Unknown extra keys are ignored. Optional readers
// treat null like a missing key, whereas `value` accepts null but still insists that the key is
// there.
TEST(Dispatcher, ArgumentKindsAcceptAndRefuse) {
    auto table = reader_table();
    struct Case {
        const char* command;
        Json args;
        bool ok;
        Json value;
    };
    const std::string missing_root =
        "invalid args `root` for command `text`: command text missing required key root";
    // The integer cases sit on the edges of each range: 4294967295 is the largest u32 and
    // 4294967296 is refused, 255 fits a byte and 256 does not. The smallest i64 is written as a
    // subtraction because its positive counterpart does not fit a signed literal.
    for (const auto& [command, args, ok, value] : {
             Case{"text", {{"root", "/p"}, {"extra", 1}}, true, "/p"},
             Case{"text", Json::object(), false, missing_root},
             Case{"text",
                  {{"root", 5}},
                  false,
                  "invalid args `root` for command `text`: invalid type: integer `5`, expected a "
                  "string"},
             Case{"text",
                  {{"root", nullptr}},
                  false,
                  "invalid args `root` for command `text`: invalid type: null, expected a string"},
             Case{"optional_text", {{"threadId", nullptr}}, true, "absent"},
             Case{"optional_text", Json::object(), true, "absent"},
             Case{"optional_text", {{"threadId", "t"}}, true, "t"},
             Case{"optional_text",
                  {{"threadId", 5}},
                  false,
                  "invalid args `threadId` for command `optional_text`: invalid type: integer "
                  "`5`, expected a string"},
             Case{"boolean", {{"undo", true}}, true, true},
             Case{"boolean",
                  {{"undo", "true"}},
                  false,
                  "invalid args `undo` for command `boolean`: invalid type: string \"true\", "
                  "expected a boolean"},
             Case{"int64",
                  {{"baseLastModified", -9223372036854775807LL - 1}},
                  true,
                  -9223372036854775807LL - 1},
             Case{"int64",
                  {{"baseLastModified", 9223372036854775808ULL}},
                  false,
                  "invalid args `baseLastModified` for command `int64`: invalid value: integer "
                  "`9223372036854775808`, expected i64"},
             Case{"int64",
                  {{"baseLastModified", 1.5}},
                  false,
                  "invalid args `baseLastModified` for command `int64`: invalid type: floating "
                  "point `1.5`, expected i64"},
             Case{"u32", {{"line", 0}}, true, 0},
             Case{"u32", {{"line", 4294967295LL}}, true, 4294967295LL},
             Case{"u32",
                  {{"line", -1}},
                  false,
                  "invalid args `line` for command `u32`: invalid value: integer `-1`, expected "
                  "u32"},
             Case{"u32",
                  {{"line", 4294967296LL}},
                  false,
                  "invalid args `line` for command `u32`: invalid value: integer `4294967296`, "
                  "expected u32"},
             Case{"u64", Json::object(), true, "absent"},
             Case{"u64",
                  {{"expectedBytes", 18446744073709551615ULL}},
                  true,
                  18446744073709551615ULL},
             Case{"texts", {{"paths", {"a", "b"}}}, true, {"a", "b"}},
             Case{"texts",
                  {{"paths", {"a", 1}}},
                  false,
                  "invalid args `paths` for command `texts`: invalid type: integer `1`, expected "
                  "a string"},
             Case{"optional_texts", {{"images", nullptr}}, true, "absent"},
             Case{"bytes", {{"bytes", {0, 255}}}, true, {0, 255}},
             Case{"bytes",
                  {{"bytes", {256}}},
                  false,
                  "invalid args `bytes` for command `bytes`: invalid value: integer `256`, "
                  "expected u8"},
             Case{"value", {{"args", nullptr}}, true, nullptr},
             Case{"value", Json::object(), false,
                  "invalid args `args` for command `value`: command value missing required key "
                  "args"},
         }) {
        auto answer = call(table, command, args);
        // The command and its arguments are printed on failure because many cases share a command
        // name.
        EXPECT_EQ(answer.ok, ok) << command << " " << args.dump();
        EXPECT_EQ(answer.value, value) << command << " " << args.dump();
    }
}

TEST(Dispatcher, SynchronousBodiesRunInTheCallersThreadAsynchronousOnesLater) {
    CommandTable table;
    std::thread::id body_thread;
    table.add("sync", RunMode::Sync, [&](CommandCall&) -> CommandOutcome {
        body_thread = std::this_thread::get_id();
        return Reply(Json(1));
    });
    std::promise<void> release;
    // A shared future can be copied into the body, which a plain future cannot.
    auto released = release.get_future().share();
    table.add("async", RunMode::Async, [released](CommandCall&) -> CommandOutcome {
        released.wait();
        return Reply(Json(2));
    });

    // A plain bool is enough here, as the answer has to be given on this thread before
    // dispatch_command returns.
    bool answered = false;
    Invocation sync{"sync", Json::object(), nullptr, nullptr,
                    Responder([&](bool, std::string) { answered = true; })};
    ASSERT_TRUE(dispatch_command(table, std::move(sync)));
    EXPECT_TRUE(answered);
    EXPECT_EQ(body_thread, std::this_thread::get_id());

    std::promise<std::string> async_answer;
    Invocation async{"async", Json::object(), nullptr, nullptr,
                     Responder([&](bool, std::string text) { async_answer.set_value(text); })};
    // The body waits for `release`, which is set further down on this same thread. If the
    // dispatcher ran the body here, this call would never return.
    ASSERT_TRUE(dispatch_command(table, std::move(async)));
    auto future = async_answer.get_future();
    // The timeout is the expected result: the command was accepted, yet no answer can exist until
    // the body is released.
    EXPECT_EQ(future.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    release.set_value();
    EXPECT_EQ(future.get(), "2");
}

// A command counts as running from its start until its answer is handed on, so that free memory
// is never handed back to the system under it.
TEST(Dispatcher, ACommandIsInFlightUntilItsAnswerIsHandedOn) {
    CommandTable table;
    bool inside = false;
    table.add("look", RunMode::Sync, [&](CommandCall&) -> CommandOutcome {
        inside = command_in_flight();
        return Reply(Json(nullptr));
    });
    bool answering = false;
    // Sampled inside the responder, when the body has already returned its outcome, so the two
    // flags cover the run and the handing on separately.
    Invocation look{"look", Json::object(), nullptr, nullptr,
                    Responder([&](bool, std::string) { answering = command_in_flight(); })};
    ASSERT_TRUE(dispatch_command(table, std::move(look)));
    EXPECT_TRUE(inside);
    EXPECT_TRUE(answering);
}

TEST(Dispatcher, SynchronousCommandsRunOneAtATime) {
    CommandTable table;
    std::atomic<int> inside = 0;
    std::atomic<int> most = 0;
    table.add("slow", RunMode::Sync, [&](CommandCall&) -> CommandOutcome {
        // Each body counts itself in and records the highest count seen. The sleep keeps it inside
        // long enough for another caller to overlap: with two bodies inside at once, the second
        // would count 2.
        most = std::max(most.load(), ++inside);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        --inside;
        return Reply(Json(nullptr));
    });
    std::vector<std::thread> callers;
    // Each call comes from a thread of its own, and synchronous bodies run on their caller's
    // thread, so it is the dispatcher that has to keep them apart.
    for (int i = 0; i < 6; ++i)
        callers.emplace_back([&] { call(table, "slow", Json::object()); });
    for (auto& caller : callers)
        caller.join();
    EXPECT_EQ(most, 1);
}

TEST(Dispatcher, EachInvocationIsAnsweredOnceAndFailuresPassUnchanged) {
    CommandTable table;
    table.add("fails", RunMode::Async, [](CommandCall&) -> CommandOutcome {
        return std::unexpected(Json("Unknown project"));
    });
    table.add("structured", RunMode::Async, [](CommandCall&) -> CommandOutcome {
        return std::unexpected(Json{{"kind", "conflict"}});
    });
    table.add("throws", RunMode::Sync,
              [](CommandCall&) -> CommandOutcome { throw std::runtime_error("boom"); });
    EXPECT_EQ(call(table, "fails", {}).value, "Unknown project");
    // An error that is an object stays an object. The extra parentheses keep the macro from
    // splitting its arguments at the comma inside the braces.
    EXPECT_EQ(call(table, "structured", {}).value, (Json{{"kind", "conflict"}}));
    auto thrown = call(table, "throws", {});
    EXPECT_FALSE(thrown.ok);

    int answers = 0;
    // Uses a Responder directly: the first answer counts, and the later rejection is dropped
    // without reaching the callback.
    Responder responder([&](bool, std::string) { ++answers; });
    responder.answer(Reply(Json(1)));
    responder.reject("again");
    EXPECT_EQ(answers, 1);
}

TEST(Dispatcher, BackendLookupNamesTheFieldWhenNothingIsManaged) {
    CommandTable table;
    table.add("needs_backend", RunMode::Sync, [](CommandCall& c) -> CommandOutcome {
        // Leaves the body with the lookup's error when there is no backend, so the reply below is
        // reached only with one.
        TRY(c.backend());
        return Reply(Json(true));
    });
    auto missing = call(table, "needs_backend", Json::object());
    EXPECT_FALSE(missing.ok);
    EXPECT_NE(missing.value.get<std::string>().find("`backend`"), std::string::npos);
    EXPECT_NE(missing.value.get<std::string>().find("needs_backend"), std::string::npos);

    TempDir dir;
    // Declared after `dir`, so it is destroyed first, while its folder still exists.
    testing::TestBackend test(dir.path());
    auto app = std::make_shared<FakeApp>();
    app->backend = test.backend;
    EXPECT_TRUE(call(table, "needs_backend", Json::object(), app).ok);
}

TEST(Dispatcher, FailureTextsThatAreNotUtf8AreStillAnswered) {
    // A failure may carry bytes read from disk (a file name written by another tool).
    const std::string text = "Untracked file would be overwritten: \xff.tex";
    CommandTable table;
    table.add("sync_failure", RunMode::Sync,
              [&](CommandCall&) -> CommandOutcome { return std::unexpected(Json(text)); });
    table.add("async_failure", RunMode::Async,
              [&](CommandCall&) -> CommandOutcome { return std::unexpected(Json(text)); });
    // JSON text has to be valid UTF-8, so the lone byte 0xff cannot be passed on as it is. It is
    // replaced by U+FFFD, the bytes ef bf bd, and the rest of the message is kept, in both run
    // modes.
    for (const char* command : {"sync_failure", "async_failure"}) {
        SCOPED_TRACE(command);
        auto answer = call(table, command, Json::object());
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, "Untracked file would be overwritten: \xef\xbf\xbd.tex");
    }
    std::optional<std::string> rejected;
    Responder responder([&](bool, std::string json_text) { rejected = std::move(json_text); });
    // The same replacement is needed when a host rejects directly, without any command having run.
    responder.reject(text);
    ASSERT_TRUE(rejected);
    EXPECT_EQ(Json::parse(*rejected), "Untracked file would be overwritten: \xef\xbf\xbd.tex");
}

// A process at its thread limit: an asynchronous command whose task cannot start is answered
// with the failure, and a synchronous one still runs.
TEST(Dispatcher, ACommandWhoseTaskCannotStartIsAnsweredWithTheFailure) {
    auto table = reader_table();
    testing::Gate gate;
    // With the idle workers held at the gate, the next task needs a new thread, and that start is
    // expected to fail.
    auto busy = testing::occupy_idle_workers(gate);
    Answer refused = call(table, "value", {{"args", 1}});
    // Runs on this thread and needs no worker, so it succeeds under the same conditions.
    Answer synchronous = call(table, "boolean", {{"undo", true}});
    // Ends the simulated failures before the workers are let go, so that the last call of the test
    // can get its task started again.
    fail_thread_starts(0);
    gate.open();
    // The tasks wait on `gate`, a local of this test, so they are joined before it goes out of
    // scope.
    for (auto& task : busy)
        EXPECT_TRUE(task.join());
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "Failed to start a thread: Resource temporarily unavailable");
    EXPECT_TRUE(synchronous.ok);
    EXPECT_EQ(synchronous.value, true);
    EXPECT_EQ(call(table, "value", {{"args", 2}}).value, 2);
}

} // namespace
} // namespace quillora
