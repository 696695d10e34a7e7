/*
 * Turns a command name into a table row and runs that row's body so that its outcome or its
 * failure reaches the page through the invocation's responder. A lookup that succeeds goes on to
 * dispatch_row, which runs a synchronous row in place under one process-wide mutex or submits an
 * asynchronous one to the thread pool. Both ways meet in run_command, which turns exceptions from
 * the body into failure answers. Rows are passed on by address, so a table must outlive the
 * commands started from it.
 */
#include "shell/dispatcher.hpp"

#include "platform/runtime/idle_release.hpp"
#include "platform/runtime/thread_pool.hpp"
#include "platform/text/lossy_utf8.hpp"
#include "shell/commands/command_rows.hpp"

#include <mutex>
#include <new>

namespace quillora {

void CommandTable::add(std::string name, RunMode mode, CommandBody body) {
    add(std::move(name), mode, SyncThread::Main, std::move(body));
}

void CommandTable::add(std::string name, RunMode mode, SyncThread thread, CommandBody body) {
    // A name added twice keeps the later row; nothing reports the replacement.
    m_rows.insert_or_assign(std::move(name), CommandRow{mode, std::move(body), thread});
}

const CommandRow* CommandTable::find(std::string_view name) const {
    auto found = m_rows.find(name);
    return found == m_rows.end() ? nullptr : &found->second;
}

const CommandTable& command_table() {
    // The first call fills the table, and concurrent first callers wait for it. It is const from
    // then on, so threads may look up rows without a lock and keep their addresses.
    static const CommandTable table = [] {
        CommandTable rows;
        add_command_rows(rows);
        return rows;
    }();
    return table;
}

namespace {

// Whether a body's failure is an allocation that failed below it and was passed on as text (by a
// task that caught it), as a message or as the message of an error record.
bool failed_for_memory(const OrderedJson& failure) {
    // A plain string is tested itself, an object by its "message". An object without that key, or
    // a message that is a number, counts as an ordinary failure.
    const OrderedJson* message = &failure;
    if (failure.is_object()) {
        auto found = failure.find("message");
        if (found == failure.end())
            return false;
        message = &*found;
    }
    return message->is_string() && names_allocation_failure(message->get_ref<const std::string&>());
}

} // namespace

void run_command(const CommandRow& row, Invocation& invocation) {
    // Declared first, so it is destroyed last and still covers the sending of the answer.
    CommandInFlight running;
    CommandOutcome outcome = [&]() -> CommandOutcome {
        try {
            CommandCall call(invocation);
            return row.body(call);
        } catch (const std::bad_alloc&) {
            return std::unexpected(Json(out_of_memory_message(invocation.command)));
        } catch (...) {
            return std::unexpected(
                Json("command panicked: " + describe_panic(std::current_exception())));
        }
    }();
    // A body can also return the allocation failure as a value instead of throwing it; both then
    // give the page the same text.
    if (!outcome && failed_for_memory(outcome.error()))
        outcome = std::unexpected(OrderedJson(out_of_memory_message(invocation.command)));
    try {
        invocation.responder.answer(std::move(outcome));
    } catch (...) {
        // Writing the answer failed (out of memory): a short one may still go through.
        try {
            auto cause = describe_panic(std::current_exception());
            invocation.responder.reject(names_allocation_failure(cause)
                                            ? out_of_memory_message(invocation.command)
                                            : "command panicked: " + cause);
        } catch (...) {
        }
    }
}

namespace {

// The mutex is not recursive: a synchronous body must not call dispatch_row for another
// synchronous row on the same thread.
std::mutex& synchronous_commands() {
    static std::mutex mutex;
    return mutex;
}

} // namespace

bool dispatch_command(const CommandTable& table, Invocation&& invocation) {
    const CommandRow* row = table.find(invocation.command);
    if (!row)
        return false;
    dispatch_row(*row, std::move(invocation));
    return true;
}

void dispatch_row(const CommandRow& row, Invocation&& invocation) {
    if (row.mode == RunMode::Sync) {
        std::lock_guard one_at_a_time(synchronous_commands());
        run_command(row, invocation);
        return;
    }
    // The invocation stays reachable here, so that a task that cannot start is answered.
    auto shared = std::make_shared<Invocation>(std::move(invocation));
    // The task holds the row's address, not a copy, and may run after this function has returned.
    auto started =
        ThreadPool::global().submit([row = &row, shared] { run_command(*row, *shared); });
    if (!started)
        shared->responder.reject(started.error());
}

bool dispatch_command(Invocation&& invocation) {
    return dispatch_command(command_table(), std::move(invocation));
}

std::string not_found_message(std::string_view command) {
    return "Command " + shortened_for_message(command) + " not found";
}

std::string out_of_memory_message(std::string_view command) {
    return "out of memory: command " + shortened_for_message(command) + " could not finish";
}

} // namespace quillora
