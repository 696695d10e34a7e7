#pragma once

#include "shell/dispatcher.hpp"

namespace quillora {

// Adds `project_review`, `project_resolve_review` and `project_resolve_review_batch`.
void add_review_commands(CommandTable& table);

} // namespace quillora
