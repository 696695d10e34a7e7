#include "shell/dispatcher.hpp"

#include "platform/runtime/thread_pool.hpp"
#include "shell/commands/command_rows.hpp"

#include <mutex>

namespace quillora {

void CommandTable::add(std::string name, RunMode mode, CommandBody body) {
    add(std::move(name), mode, SyncThread::Main, std::move(body));
}

void CommandTable::add(std::string name, RunMode mode, SyncThread thread, CommandBody body) {
    m_rows.insert_or_assign(std::move(name), CommandRow{mode, std::move(body), thread});
}

const CommandRow* CommandTable::find(std::string_view name) const {
    auto found = m_rows.find(name);
    return found == m_rows.end() ? nullptr : &found->second;
}

const CommandTable& command_table() {
    static const CommandTable table = [] {
        CommandTable rows;
        add_command_rows(rows);
        return rows;
    }();
    return table;
}

void run_command(const CommandRow& row, Invocation& invocation) {
    CommandCall call(invocation);
    CommandOutcome outcome = [&]() -> CommandOutcome {
        try {
            return row.body(call);
        } catch (const std::exception& error) {
            return std::unexpected(Json(std::string("command panicked: ") + error.what()));
        }
    }();
    invocation.responder.answer(std::move(outcome));
}

namespace {

std::mutex& synchronous_commands() {
    static std::mutex mutex;
    return mutex;
}

} // namespace

bool dispatch_command(const CommandTable& table, Invocation&& invocation) {
    const CommandRow* row = table.find(invocation.command);
    if (!row)
        return false;
    if (row->mode == RunMode::Sync) {
        std::lock_guard one_at_a_time(synchronous_commands());
        run_command(*row, invocation);
        return true;
    }
    (void)spawn(
        [row, invocation = std::move(invocation)]() mutable { run_command(*row, invocation); });
    return true;
}

bool dispatch_command(Invocation&& invocation) {
    return dispatch_command(command_table(), std::move(invocation));
}

std::string not_found_message(std::string_view command) {
    return "Command " + std::string(command) + " not found";
}

} // namespace quillora
