/*
 * Lists the known editors, finds which are installed and starts one on a project. detect_editors
 * and editor_launch share one constant table and take the executable lookup as a parameter.
 * editor_launch only checks its input and builds the command; start_editor is the step that
 * creates a process.
 */
#include "shell/editors.hpp"

#include "platform/process/detached_process.hpp"

#include <array>

namespace quillora {

namespace {

// The order here is the order in which detect_editors reports. The ids are matched exactly, so
// "VSCode" does not find "vscode".
constexpr std::array<EditorRow, 4> k_editors = {{
    {"cursor", "Cursor", "cursor"},
    {"vscode", "VS Code", "code"},
    {"zed", "Zed", "zed"},
    {"sublime", "Sublime Text", "subl"},
}};

} // namespace

std::span<const EditorRow> editor_table() {
    return k_editors;
}

std::vector<EditorEntry> detect_editors(const ExecutableFinder& find) {
    std::vector<EditorEntry> installed;
    for (const EditorRow& row : k_editors) {
        if (find(row.executable))
            installed.push_back({row.id, row.name});
    }
    return installed;
}

Result<EditorLaunch> editor_launch(const std::string& editor_id, const std::string& project_path,
                                   const std::optional<std::string>& file_path,
                                   std::optional<std::uint32_t> line,
                                   const ExecutableFinder& find) {
    const EditorRow* row = nullptr;
    for (const EditorRow& candidate : k_editors) {
        // Compares the text, not the pointer, because editor_id is a std::string.
        if (editor_id == candidate.id)
            row = &candidate;
    }
    if (!row)
        return failure("Unknown editor: " + editor_id);
    // The empty test must come first, since front() on an empty string is undefined.
    if (project_path.empty() || project_path.front() != '/')
        return failure("Project path must be absolute: " + project_path);
    if (file_path && file_path->starts_with("-"))
        return failure("Refusing a file path that begins with \"-\": " + *file_path);

    EditorLaunch launch;
    launch.display_name = row->name;
    auto found = find(row->executable);
    // An editor that is not found is no failure here: the bare name, such as "code", is kept, and
    // an error can still come from start_editor.
    launch.program = found ? found->string() : std::string(row->executable);
    launch.arguments.push_back(project_path);
    if (file_path) {
        std::string target = (std::filesystem::path(project_path) / *file_path).string();
        if (line) {
            launch.arguments.push_back("-g");
            launch.arguments.push_back(target + ":" + std::to_string(*line));
        } else {
            launch.arguments.push_back(target);
        }
    }
    return launch;
}

Status start_editor(const EditorLaunch& launch) {
    auto started = start_detached(launch.program, launch.arguments);
    if (!started)
        return failure("Failed to open " + launch.display_name + ": " + started.error());
    return {};
}

} // namespace quillora
