#pragma once

#include "shell/dispatcher.hpp"

namespace quillora {

// Adds `project_service`, through which every project-scoped operation arrives.
void add_service_commands(CommandTable& table);

} // namespace quillora
