#pragma once

#include "shell/command_call.hpp"
#include "shell/invocation.hpp"

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace quillora {

enum class RunMode {
    Sync,  // runs to its end before dispatch_command returns, one at a time; a window host
           // runs it where its SyncThread says
    Async, // runs as a task; dispatch_command returns at once
};

// Where a synchronous command runs in a host whose main thread serves windows (the desktop).
// A host without one (the headless driver) runs every synchronous command on its dispatching
// thread.
enum class SyncThread {
    Main,    // works on the host's windows, or never waits: the main thread
    Backend, // may wait (for a lock, the start-up recovery, the disk): the host's CommandWorker
};

// A command body: reads its arguments through the call and returns the value or failure.
using CommandBody = std::function<CommandOutcome(CommandCall&)>;

struct CommandRow {
    RunMode mode;
    CommandBody body;
    SyncThread thread = SyncThread::Main; // for a synchronous command
};

// The rows of the command table by name. Each area of the program adds its own rows.
class CommandTable {
  public:
    // An asynchronous command, or a synchronous one that runs on a window host's main thread.
    void add(std::string name, RunMode mode, CommandBody body);
    void add(std::string name, RunMode mode, SyncThread thread, CommandBody body);
    const CommandRow* find(std::string_view name) const;
    std::size_t size() const { return m_rows.size(); }

  private:
    std::map<std::string, CommandRow, std::less<>> m_rows;
};

// The table of every command the program answers, built once.
const CommandTable& command_table();

// Matches the name exactly and runs the command: a synchronous one before returning, an
// asynchronous one as a detached task that answers when its body ends. Returns false, leaving
// the invocation untouched and unanswered, when no command has that name; the bridge then
// answers with not_found_message.
bool dispatch_command(const CommandTable& table, Invocation&& invocation);
bool dispatch_command(Invocation&& invocation);

// Dispatches the command of `row` as dispatch_command does once it has found it.
void dispatch_row(const CommandRow& row, Invocation&& invocation);

// Reads the command's arguments, runs its body and answers with its outcome: an allocation that
// fails in it becomes out_of_memory_message, also when a task below passed it on as its failure
// text (names_allocation_failure); another exception that escapes the body "command panicked:
// <what>". On the calling thread.
void run_command(const CommandRow& row, Invocation& invocation);

// "Command <name> not found"; a name longer than 200 bytes is shortened in it (its first bytes,
// "…" and its length), so that the answer never echoes a long name whole.
std::string not_found_message(std::string_view command);

// "out of memory: command <name> could not finish", the answer of a command whose allocation
// failed.
std::string out_of_memory_message(std::string_view command);

} // namespace quillora
