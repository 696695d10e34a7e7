#pragma once

#include "platform/result.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quillora {

// One code editor the shell knows: its id for the page, display name and executable name.
struct EditorRow {
    const char* id;
    const char* name;
    const char* executable;
};

// Cursor, VS Code, Zed and Sublime Text, in this order.
std::span<const EditorRow> editor_table();

struct EditorEntry {
    std::string id;
    std::string name;
};

// Finds an executable by name, as find_executable does; a seam for tests.
using ExecutableFinder = std::function<std::optional<std::filesystem::path>(std::string_view)>;

// The editors whose executable the finder finds, in table order.
std::vector<EditorEntry> detect_editors(const ExecutableFinder& find);

// How an editor is started: the program (the full path found, else the bare name) and its
// arguments (the project folder; then the target file, as "-g" "<file>:<line>" when a line is
// given).
struct EditorLaunch {
    std::string display_name;
    std::string program;
    std::vector<std::string> arguments;
};

// Builds the launch of editor `editor_id`. Fails with "Unknown editor: <id>"; refuses a project
// path that is not absolute and a path that begins with "-", so that no path is taken for an
// option of the editor.
[[nodiscard]] Result<EditorLaunch> editor_launch(const std::string& editor_id,
                                                 const std::string& project_path,
                                                 const std::optional<std::string>& file_path,
                                                 std::optional<std::uint32_t> line,
                                                 const ExecutableFinder& find);

// Starts the editor without waiting for it. "Failed to open <name>: <system error>" when it
// cannot be started.
[[nodiscard]] Status start_editor(const EditorLaunch& launch);

} // namespace quillora
