#pragma once

#include "shell/command_call.hpp"
#include "shell/invocation.hpp"

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace quillora {

enum class RunMode {
    Sync,  // runs inside dispatch_command on the caller's thread, one at a time
    Async, // runs as a task; dispatch_command returns at once
};

// A command body: reads its arguments through the call and returns the value or failure.
using CommandBody = std::function<CommandOutcome(CommandCall&)>;

struct CommandRow {
    RunMode mode;
    CommandBody body;
};

// The rows of the command table by name. Each area of the program adds its own rows.
class CommandTable {
  public:
    void add(std::string name, RunMode mode, CommandBody body);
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

std::string not_found_message(std::string_view command);

} // namespace quillora
