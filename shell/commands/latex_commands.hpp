#pragma once

#include "shell/dispatcher.hpp"

namespace quillora {

// Adds the LaTeX build's own command, `detect_texlive`.
void add_latex_commands(CommandTable& table);

} // namespace quillora
