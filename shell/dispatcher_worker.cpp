#include "shell/dispatcher_worker.hpp"

#include "core/backend/shutdown_check.hpp"

#include <system_error>

namespace quillora {

CommandWorker::~CommandWorker() {
    join();
}

void CommandWorker::queue(const CommandRow& row, Invocation&& invocation) {
    std::unique_lock lock(m_mutex);
    if (m_closed) {
        lock.unlock();
        invocation.responder.reject(k_shutting_down);
        return;
    }
    if (!m_thread.joinable()) {
        try {
            m_thread = std::thread([this] { run(); });
        } catch (const std::system_error& error) {
            lock.unlock();
            invocation.responder.reject(std::string("Failed to start the command: ") +
                                        error.what());
            return;
        }
    }
    m_queue.push_back(Queued{&row, std::move(invocation)});
    m_changed.notify_one();
}

void CommandWorker::close() {
    std::deque<Queued> refused;
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        refused = std::exchange(m_queue, {});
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
            m_changed.wait(lock, [&] { return m_closed || !m_queue.empty(); });
            // Closing takes every command that has not started.
            if (m_queue.empty())
                return;
            next = std::move(m_queue.front());
            m_queue.pop_front();
        }
        run_command(*next.row, next.invocation);
    }
}

bool dispatch_command(const CommandTable& table, Invocation&& invocation, CommandWorker& worker) {
    const CommandRow* row = table.find(invocation.command);
    if (!row)
        return false;
    if (row->mode == RunMode::Sync && row->thread == SyncThread::Backend) {
        worker.queue(*row, std::move(invocation));
        return true;
    }
    return dispatch_command(table, std::move(invocation));
}

bool dispatch_command(Invocation&& invocation, CommandWorker& worker) {
    return dispatch_command(command_table(), std::move(invocation), worker);
}

} // namespace quillora
