#pragma once

#include "shell/dispatcher.hpp"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace quillora {

// The one thread of a window host on which its synchronous commands that may wait for the
// backend (SyncThread::Backend) run, so that its main thread never waits for them: one at a time,
// in the order they were queued, each answering through its own responder from this thread.
// While it has a command running or queued, every later command of the page queues behind it and
// is dispatched only once those before it have ended, so that the page's order holds: an
// asynchronous one is then started as a task, a synchronous one for the main thread is handed to
// the main thread (ShellApp::run_on_main; inline without an application) and waited for here.
// Closing it refuses what has not started without waiting for what runs, so that the backend's
// shutdown (which ends that command's waits) is never held up behind it. Thread-safe; the thread
// starts with the first command it queues.
class CommandWorker {
  public:
    CommandWorker() = default;
    CommandWorker(const CommandWorker&) = delete;
    CommandWorker& operator=(const CommandWorker&) = delete;
    // Closes and joins.
    ~CommandWorker();

    // Queues the command behind those queued before it. Once closed, answers "Backend is shutting
    // down" at once instead; when the thread cannot start, answers with the reason. `row` must
    // outlive the worker's use of it (the command table does).
    void queue(const CommandRow& row, Invocation&& invocation);

    // Dispatches `row` in the page's order: queued when it waits for the backend or when a
    // command runs or waits here; otherwise run as dispatch_command runs it, on the calling
    // thread or as a task.
    void dispatch(const CommandRow& row, Invocation&& invocation);

    // From now on refuses: each command not yet started, and each one queued later, is answered
    // "Backend is shutting down" without running. Returns at once, also while a command runs.
    void close();

    // Closes, then waits until the running command (if any) has ended and the thread is gone.
    // Never from the worker's own thread.
    void join();

  private:
    struct Queued {
        const CommandRow* row = nullptr;
        Invocation invocation;
    };
    // Queues under the lock held by `lock`, which it releases.
    void queue_locked(std::unique_lock<std::mutex>& lock, const CommandRow& row,
                      Invocation&& invocation);
    void run();
    // Runs one queued command the way its row says.
    void run_queued(Queued& queued);
    // A command handed to the main thread, and how far it got there.
    struct Handed {
        enum class State { Waiting, Running, Done, Abandoned };
        std::mutex mutex;
        std::condition_variable changed;
        State state = State::Waiting;
    };
    // Hands a main-thread command to the main thread and waits until it has ended there, or
    // until the worker is closed before it started (it is then refused there).
    void run_on_main_thread(Queued& queued);

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Queued> m_queue;
    bool m_running = false; // a queued command has been taken and has not ended
    bool m_closed = false;
    std::shared_ptr<Handed> m_handed; // the command the main thread has been handed
    std::thread m_thread;
};

// Dispatches as dispatch_command does, for a host whose main thread must not wait: a synchronous
// command marked SyncThread::Backend is queued on `worker`, and so is every command sent while
// the worker has one; dispatch returns before such a command is answered. Every other command
// runs as dispatch_command runs it.
bool dispatch_command(const CommandTable& table, Invocation&& invocation, CommandWorker& worker);
bool dispatch_command(Invocation&& invocation, CommandWorker& worker);

} // namespace quillora
