#pragma once

#include "shell/dispatcher.hpp"

namespace quillora {

// The environment commands: environment_report, environment_download, environment_reveal. None
// of them takes the backend or opens an operation, so a shutdown does not wait for them.
void add_environment_commands(CommandTable& table);

} // namespace quillora
