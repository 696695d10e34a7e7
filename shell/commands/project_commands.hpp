#pragma once

#include "shell/dispatcher.hpp"

namespace quillora {

// The project store's commands: list_default_projects, project_register, project_relocate,
// project_rename, project_write, project_mutate (synchronous) and project_read, project_list
// (asynchronous, their work on the blocking pool).
void add_project_commands(CommandTable& table);

} // namespace quillora
