#pragma once

#include "shell/dispatcher.hpp"

namespace quillora {

// template_list, template_preview, template_create_project.
void add_template_commands(CommandTable& table);

} // namespace quillora
