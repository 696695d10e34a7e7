/*
 * Keeps commands in order on one worker thread, which takes them from a queue and runs each where
 * its row says. A command enters through dispatch or queue; run takes it out and run_queued
 * chooses between this thread, the main thread and a pool task. m_mutex guards the queue, the
 * flags and the thread handle, while each Handed has its own mutex for the progress of one
 * hand-over. The two are never held together, so closing and handing over cannot block each other
 * by lock order.
 */
#include "shell/dispatcher_worker.hpp"

#include "core/backend/shutdown_check.hpp"
#include "platform/runtime/thread_start.hpp"

#include <memory>

namespace quillora {

CommandWorker::~CommandWorker() {
    join();
}

void CommandWorker::queue(const CommandRow& row, Invocation&& invocation) {
    std::unique_lock lock(m_mutex);
    queue_locked(lock, row, std::move(invocation));
}

void CommandWorker::dispatch(const CommandRow& row, Invocation&& invocation) {
    std::unique_lock lock(m_mutex);
    bool waits = row.mode == RunMode::Sync && row.thread == SyncThread::Backend;
    // With a backend command running, even an asynchronous command is queued; on an idle worker
    // the same command goes straight to dispatch_row.
    if (waits || m_running || !m_queue.empty()) {
        queue_locked(lock, row, std::move(invocation));
        return;
    }
    // Released first, because the command may run right here for a long time, and the worker and
    // other callers need the mutex meanwhile.
    lock.unlock();
    dispatch_row(row, std::move(invocation));
}

void CommandWorker::queue_locked(std::unique_lock<std::mutex>& lock, const CommandRow& row,
                                 Invocation&& invocation) {
    // Tested before the thread is started, so a closed worker never gets a new thread after join
    // has moved the old one out.
    if (m_closed) {
        lock.unlock();
        invocation.responder.reject(k_shutting_down);
        return;
    }
    if (!m_thread.joinable()) {
        // The new thread blocks on m_mutex until the caller lets go of the lock, so it finds the
        // command pushed below.
        auto started = start_thread([this] { run(); });
        if (!started) {
            lock.unlock();
            invocation.responder.reject(started.error());
            return;
        }
        m_thread = std::move(*started);
    }
    m_queue.push_back(Queued{&row, std::move(invocation)});
    m_changed.notify_all();
}

void CommandWorker::close() {
    std::deque<Queued> refused;
    std::shared_ptr<Handed> handed;
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        // Taken out under the lock but answered after it, so that no responder is called with
        // m_mutex held.
        refused = std::exchange(m_queue, {});
        handed = m_handed;
    }
    if (handed) {
        // The main thread may be the one closing: the worker stops waiting for it.
        std::lock_guard lock(handed->mutex);
        // Only a hand-over that has not begun is abandoned. A running one keeps its state, and the
        // worker goes on waiting for Done.
        if (handed->state == Handed::State::Waiting)
            handed->state = Handed::State::Abandoned;
        handed->changed.notify_all();
    }
    m_changed.notify_all();
    for (Queued& queued : refused)
        queued.invocation.responder.reject(k_shutting_down);
}

void CommandWorker::join() {
    close();
    std::thread thread;
    {
        std::lock_guard lock(m_mutex);
        // Moved out so that the wait below happens without m_mutex, which run needs in order to
        // finish. A second join finds no thread and returns.
        thread = std::move(m_thread);
    }
    if (thread.joinable())
        thread.join();
}

void CommandWorker::run() {
    for (;;) {
        Queued next;
        {
            std::unique_lock lock(m_mutex);
            // Cleared under the same lock that tests the queue, so dispatch cannot see an idle
            // worker between two queued commands.
            m_running = false;
            m_changed.wait(lock, [&] { return m_closed || !m_queue.empty(); });
            // Closing takes every command that has not started.
            if (m_queue.empty())
                return;
            next = std::move(m_queue.front());
            m_queue.pop_front();
            m_running = true;
        }
        run_queued(next);
    }
}

void CommandWorker::run_queued(Queued& queued) {
    const CommandRow& row = *queued.row;
    if (row.mode == RunMode::Sync && row.thread == SyncThread::Main && queued.invocation.app)
        run_on_main_thread(queued);
    else if (row.mode == RunMode::Sync)
        run_command(row, queued.invocation);
    else
        dispatch_row(row, std::move(queued.invocation));
}

void CommandWorker::run_on_main_thread(Queued& queued) {
    auto handed = std::make_shared<Handed>();
    {
        std::lock_guard lock(m_mutex);
        if (m_closed) {
            queued.invocation.responder.reject(k_shutting_down);
            return;
        }
        m_handed = handed;
    }
    // Shared with the callback, which may run after an abandoned hand-over, when this function has
    // returned and `queued` is gone.
    auto invocation = std::make_shared<Invocation>(std::move(queued.invocation));
    ShellApp& app = *invocation->app;
    app.run_on_main([row = queued.row, invocation, handed] {
        {
            std::lock_guard lock(handed->mutex);
            // Left behind by a worker that closed: the application is ending.
            if (handed->state == Handed::State::Abandoned) {
                invocation->responder.reject(k_shutting_down);
                return;
            }
            // Set before the command runs, with the lock then dropped, so that close can read the
            // state without waiting for the command.
            handed->state = Handed::State::Running;
        }
        run_command(*row, *invocation);
        std::lock_guard lock(handed->mutex);
        handed->state = Handed::State::Done;
        handed->changed.notify_all();
    });
    {
        std::unique_lock lock(handed->mutex);
        handed->changed.wait(lock, [&] {
            return handed->state == Handed::State::Done ||
                   handed->state == Handed::State::Abandoned;
        });
    }
    std::lock_guard lock(m_mutex);
    m_handed.reset();
}

bool dispatch_command(const CommandTable& table, Invocation&& invocation, CommandWorker& worker) {
    const CommandRow* row = table.find(invocation.command);
    if (!row)
        return false;
    worker.dispatch(*row, std::move(invocation));
    return true;
}

bool dispatch_command(Invocation&& invocation, CommandWorker& worker) {
    return dispatch_command(command_table(), std::move(invocation), worker);
}

} // namespace quillora
