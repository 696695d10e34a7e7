#pragma once

#include "shell/dispatcher.hpp"

#include <chrono>
#include <string_view>

namespace quillora {

// The window commands: create_new_window, set_native_window_theme, allow_project_directory.
void add_window_commands(CommandTable& table);

// "dark" after trimming white space and lower-casing A to Z selects the dark theme; every other
// text the light one.
WindowTheme parse_window_theme(std::string_view theme);

// "window-" and the milliseconds since the Unix epoch at `now` (0 before the epoch).
std::string new_window_label(std::chrono::system_clock::time_point now);

} // namespace quillora
