#pragma once

#include "shell/dispatcher.hpp"

namespace quillora {

// The shell's own utility commands: detect_editors, open_in_editor, js_log, get_system_info,
// read_clipboard_file_paths.
void add_utility_commands(CommandTable& table);

// {"os", "os_version", "arch", "app_version"} of the running program, in this key order.
std::string system_info_json();

} // namespace quillora
