#pragma once

#include "shell/dispatcher.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace quillora {

// The one thread of a window host on which its synchronous commands that may wait for the
// backend (SyncThread::Backend) run, so that its main thread never waits for them: one at a time,
// in the order they were queued, each answering through its own responder from this thread.
// Closing it refuses what has not started without waiting for what runs, so that the backend's
// shutdown (which ends that command's waits) is never held up behind it. Thread-safe; the thread
// starts with the first command.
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
    void run();

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Queued> m_queue;
    bool m_closed = false;
    std::thread m_thread;
};

// Dispatches as dispatch_command does, for a host whose main thread must not wait: a synchronous
// command marked SyncThread::Backend is queued on `worker` and dispatch returns before it is
// answered; every other command runs as dispatch_command runs it.
bool dispatch_command(const CommandTable& table, Invocation&& invocation, CommandWorker& worker);
bool dispatch_command(Invocation&& invocation, CommandWorker& worker);

} // namespace quillora
