// The split of a window host: synchronous commands that may wait for the backend run on one
// worker thread, in order, while the dispatching (main) thread goes on, and the commands sent
// after one of them wait behind it; closing the worker refuses what has not started without
// waiting for what runs.

#include "core/backend/lifecycle.hpp"
#include "platform/fs/file_lock.hpp"
#include "shell/dispatcher_worker.hpp"
#include "tests/support/gate.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>
#include <thread>

namespace quillora {
namespace {

using testing::Gate;
using testing::TempDir;

struct WorkerAnswer {
    bool ok = false;
    Json value;
    std::thread::id thread;
};

// An invocation whose answer (and the thread that gave it) arrives through a future.
struct Pending {
    std::shared_ptr<std::promise<WorkerAnswer>> promise =
        std::make_shared<std::promise<WorkerAnswer>>();
    std::shared_future<WorkerAnswer> answer = promise->get_future().share();

    Invocation invocation(const std::string& command, Json args = Json::object(),
                          std::shared_ptr<ShellApp> app = nullptr) const {
        return Invocation{
            command, std::move(args), std::move(app), nullptr,
            Responder([promise = promise](bool ok, std::string text) {
                promise->set_value({ok, Json::parse(text), std::this_thread::get_id()});
            })};
    }
    bool answered() const {
        return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }
    // Waits (at most 20 seconds) for the answer.
    WorkerAnswer get() const {
        if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
            return {false, "never answered", {}};
        return answer.get();
    }
};

// "waits" (on the worker) records the order of its calls and holds the first until the gate
// opens; "window" runs on the main thread; "task" is asynchronous.
struct SplitTable {
    CommandTable table;
    Gate gate;
    std::promise<void> first_entered;
    std::mutex mutex;
    std::vector<int> order;

    SplitTable() {
        table.add("waits", RunMode::Sync, SyncThread::Backend, [this](CommandCall& call) {
            int number = call.value_or_null("n").get<int>();
            {
                std::lock_guard lock(mutex);
                order.push_back(number);
            }
            if (number == 1) {
                first_entered.set_value();
                gate.wait_open();
            }
            return CommandOutcome(Reply(Json(number)));
        });
        table.add("window", RunMode::Sync, SyncThread::Main, [this](CommandCall&) {
            record(-1);
            return CommandOutcome(Reply(Json("window")));
        });
        table.add("task", RunMode::Async, [this](CommandCall&) {
            record(-2);
            return CommandOutcome(Reply(Json("task")));
        });
    }
    void record(int number) {
        std::lock_guard lock(mutex);
        order.push_back(number);
    }
    std::vector<int> calls() {
        std::lock_guard lock(mutex);
        return order;
    }
};

// Where `number` stands in `calls`; the end when it is missing.
std::size_t place(const std::vector<int>& calls, int number) {
    return static_cast<std::size_t>(std::find(calls.begin(), calls.end(), number) - calls.begin());
}

TEST(DispatcherWorker, WaitingCommandsRunInOrderOnTheWorkerAndTheOthersWaitBehindThem) {
    SplitTable split;
    CommandWorker worker;
    // Nothing waits on the worker: a window command answers at once on this thread.
    Pending first_window;
    ASSERT_TRUE(dispatch_command(split.table, first_window.invocation("window"), worker));
    ASSERT_TRUE(first_window.answered());
    EXPECT_EQ(first_window.get().thread, std::this_thread::get_id());

    std::vector<Pending> waits(3);
    ASSERT_TRUE(dispatch_command(split.table, waits[0].invocation("waits", {{"n", 1}}), worker));
    split.first_entered.get_future().wait();
    // The first waits inside its body; the dispatching thread goes on, and what it sends now
    // waits behind it, in the page's order.
    Pending window;
    ASSERT_TRUE(dispatch_command(split.table, window.invocation("window"), worker));
    Pending task;
    ASSERT_TRUE(dispatch_command(split.table, task.invocation("task"), worker));
    for (int n = 2; n <= 3; ++n)
        ASSERT_TRUE(
            dispatch_command(split.table, waits[n - 1].invocation("waits", {{"n", n}}), worker));
    Pending unknown;
    EXPECT_FALSE(dispatch_command(split.table, unknown.invocation("nope"), worker));
    EXPECT_FALSE(window.answered());
    EXPECT_FALSE(task.answered());
    EXPECT_FALSE(waits[0].answered());
    EXPECT_EQ(split.calls(), (std::vector<int>{-1, 1}));

    split.gate.open();
    std::set<std::thread::id> threads;
    for (int n = 1; n <= 3; ++n) {
        WorkerAnswer answer = waits[n - 1].get();
        EXPECT_TRUE(answer.ok);
        EXPECT_EQ(answer.value, n);
        threads.insert(answer.thread);
    }
    EXPECT_EQ(window.get().value, "window");
    EXPECT_EQ(task.get().value, "task");
    ASSERT_EQ(threads.size(), 1u) << "one worker thread";
    EXPECT_NE(*threads.begin(), std::this_thread::get_id());
    auto calls = split.calls();
    ASSERT_EQ(calls.size(), 6u);
    calls.erase(calls.begin()); // the first window command's
    EXPECT_LT(place(calls, 1), place(calls, -1));
    EXPECT_LT(place(calls, -1), place(calls, 2));
    EXPECT_LT(place(calls, 2), place(calls, 3));
    // The task is started only once the window command has ended; it may run beside the rest.
    EXPECT_GT(place(calls, -2), place(calls, -1));
}

TEST(DispatcherWorker, AHostWithoutWorkerRunsEverySynchronousCommandOnItsOwnThread) {
    SplitTable split;
    split.gate.open();
    for (const char* command : {"waits", "window"}) {
        Pending pending;
        ASSERT_TRUE(dispatch_command(split.table, pending.invocation(command, {{"n", 1}})));
        ASSERT_TRUE(pending.answered()) << command;
        EXPECT_EQ(pending.get().thread, std::this_thread::get_id()) << command;
    }
}

TEST(DispatcherWorker, ClosingRefusesWhatHasNotStartedWithoutWaitingForWhatRuns) {
    SplitTable split;
    CommandWorker worker;
    std::vector<Pending> waits(4);
    ASSERT_TRUE(dispatch_command(split.table, waits[0].invocation("waits", {{"n", 1}}), worker));
    split.first_entered.get_future().wait();
    for (int n = 2; n <= 3; ++n)
        ASSERT_TRUE(
            dispatch_command(split.table, waits[n - 1].invocation("waits", {{"n", n}}), worker));

    // The first is still held inside its body: close returns all the same.
    worker.close();
    for (int n = 2; n <= 3; ++n) {
        ASSERT_TRUE(waits[n - 1].answered()) << n;
        EXPECT_FALSE(waits[n - 1].get().ok);
        EXPECT_EQ(waits[n - 1].get().value, "Backend is shutting down");
    }
    ASSERT_TRUE(dispatch_command(split.table, waits[3].invocation("waits", {{"n", 4}}), worker));
    ASSERT_TRUE(waits[3].answered());
    EXPECT_EQ(waits[3].get().value, "Backend is shutting down");
    EXPECT_FALSE(waits[0].answered());

    split.gate.open();
    worker.join();
    ASSERT_TRUE(waits[0].answered());
    EXPECT_EQ(waits[0].get().value, 1);
    EXPECT_EQ(split.calls(), std::vector<int>{1});
}

TEST(DispatcherWorker, TheProgramsWaitingCommandsAreMarkedForTheWorker) {
    const std::set<std::string> waiting = {
        "list_default_projects", "detect_texlive", "project_register", "project_relocate",
        "project_rename",        "project_write",  "project_mutate",
    };
    const std::set<std::string> main_thread = {
        "create_new_window", "set_native_window_theme", "allow_project_directory",
        "detect_editors",    "open_in_editor",          "js_log",
        "get_system_info",   "get_skill_categories",
    };
    for (const auto& name : waiting) {
        const CommandRow* row = command_table().find(name);
        ASSERT_NE(row, nullptr) << name;
        EXPECT_EQ(row->mode, RunMode::Sync) << name;
        EXPECT_EQ(row->thread, SyncThread::Backend) << name;
    }
    for (const auto& name : main_thread) {
        const CommandRow* row = command_table().find(name);
        ASSERT_NE(row, nullptr) << name;
        EXPECT_EQ(row->mode, RunMode::Sync) << name;
        EXPECT_EQ(row->thread, SyncThread::Main) << name;
    }
}

class BackendApp final : public ShellApp {
  public:
    explicit BackendApp(Backend backend) : m_backend(std::move(backend)) {}
    std::optional<Backend> managed_backend() const override { return m_backend; }

  private:
    Backend m_backend;
};

// The real commands with the data folder's lock held by another instance (another open file of
// it, as another process has): the registration waits for it on the worker while the other
// commands answer; the exit's order (close the worker, shut the backend down, join the worker)
// ends the wait, the command behind it is refused, and nothing was registered.
TEST(DispatcherWorker, ARegistrationWaitingForAnotherInstanceEndsAtTheShutdown) {
    TempDir dir;
    testing::TestBackend test(dir.path());
    const Backend& backend = test.backend;
    std::filesystem::create_directories(dir / "project");
    testing::write_text(dir / "project" / "main.tex", "\\documentclass{article}\n");
    auto app = std::make_shared<BackendApp>(backend);
    auto other_instance = FileLock::acquire(dir / "data");
    ASSERT_TRUE(other_instance) << other_instance.error();

    CommandWorker worker;
    Pending registration;
    ASSERT_TRUE(dispatch_command(
        registration.invocation("project_register", {{"root", (dir / "project").string()}}, app),
        worker));
    // Its operation is open: it waits for the lock.
    ASSERT_TRUE(testing::eventually(
        [&] { return backend->lifecycle.lock_ignoring_poison()->active == 1; }));

    // What the page sends afterwards waits behind it.
    Pending info;
    ASSERT_TRUE(dispatch_command(info.invocation("get_system_info", Json::object(), app), worker));
    Pending clipboard;
    ASSERT_TRUE(dispatch_command(clipboard.invocation("read_clipboard_file_paths"), worker));
    Pending rename;
    ASSERT_TRUE(dispatch_command(
        rename.invocation("project_rename", {{"projectId", "p"}, {"name", "n"}}, app), worker));
    EXPECT_FALSE(registration.answered());
    EXPECT_FALSE(info.answered());
    EXPECT_FALSE(clipboard.answered());
    EXPECT_FALSE(rename.answered());

    worker.close();
    for (const Pending* refused : {&info, &clipboard, &rename})
        EXPECT_EQ(refused->get().value, "Backend is shutting down");
    shutdown_backend(backend);
    worker.join();
    ASSERT_TRUE(registration.answered());
    EXPECT_FALSE(registration.get().ok);
    EXPECT_EQ(registration.get().value, "Backend is shutting down");

    other_instance = failure("released");
    std::string registry = testing::read_text(dir / "data" / "projects.json");
    EXPECT_FALSE(registry.contains((dir / "project").string())) << registry;
}

// The page's order through the real commands: a write waits on the worker for the lock that
// another instance holds, and a read of the same file sent right after it, without waiting for
// its answer, is run only once the write is done, so that it reads what was written.
TEST(DispatcherWorker, AReadSentRightAfterAWriteReadsWhatWasWritten) {
    TempDir dir;
    testing::TestBackend test(dir.path());
    const Backend& backend = test.backend;
    std::filesystem::create_directories(dir / "project");
    testing::write_text(dir / "project" / "main.tex", "old");
    auto app = std::make_shared<BackendApp>(backend);
    CommandWorker worker;
    Pending registration;
    ASSERT_TRUE(dispatch_command(
        registration.invocation("project_register", {{"root", (dir / "project").string()}}, app),
        worker));
    ASSERT_TRUE(registration.get().ok) << registration.get().value.dump();
    std::string id = registration.get().value["id"];

    auto other_instance = FileLock::acquire(dir / "data");
    ASSERT_TRUE(other_instance) << other_instance.error();
    Pending write;
    ASSERT_TRUE(dispatch_command(
        write.invocation(
            "project_write",
            {{"projectId", id}, {"path", "new.tex"}, {"bytes", Json::array({110, 101, 119})}}, app),
        worker));
    Pending read;
    ASSERT_TRUE(dispatch_command(
        read.invocation("project_read", {{"projectId", id}, {"path", "new.tex"}}, app), worker));
    ASSERT_TRUE(testing::eventually(
        [&] { return backend->lifecycle.lock_ignoring_poison()->active == 1; }));
    EXPECT_FALSE(read.answered());
    other_instance = failure("released");

    ASSERT_TRUE(write.get().ok) << write.get().value.dump();
    WorkerAnswer answer = read.get();
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value["bytes"], Json::array({110, 101, 119})) << answer.value.dump();
    worker.join();
}

} // namespace
} // namespace quillora
