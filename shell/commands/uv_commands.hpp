#pragma once

#include "shell/dispatcher.hpp"

namespace quillora {

// The uv commands: check_uv_status and install_uv (whose events go to the calling window).
void add_uv_commands(CommandTable& table);

} // namespace quillora
