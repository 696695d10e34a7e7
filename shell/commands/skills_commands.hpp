#pragma once

#include "shell/dispatcher.hpp"

namespace quillora {

// The scientific-skills commands.
void add_skills_commands(CommandTable& table);

} // namespace quillora
