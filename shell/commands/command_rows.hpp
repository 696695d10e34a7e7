#pragma once

#include "shell/dispatcher.hpp"

namespace quillora {

// Adds every command row of the program to `table`.
void add_command_rows(CommandTable& table);

} // namespace quillora
