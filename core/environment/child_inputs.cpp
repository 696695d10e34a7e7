#include "core/environment/child_inputs.hpp"

#include "platform/fs/file.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/text/lossy_utf8.hpp"

#include <cstdlib>

namespace quillora {

namespace {

namespace fs = std::filesystem;

constexpr std::initializer_list<const char*> k_uv_project_files = {
    "pyproject.toml",   "uv.toml",          ".python-version",
    ".python-versions", "requirements.txt", "uv.lock"};

// Judges the file at `path`, named `shown` in texts: missing passes, as does a folder; anything
// else but a regular file fails.
Status judge_path(const fs::path& path, const fs::path& shown) {
    auto there = file_info_if_present(path, Links::Follow);
    if (!there || !*there)
        return {}; // missing, a dangling link, or no folder on the way: the child does without
    if ((*there)->type == EntryType::Folder)
        return {};
    if (auto opened = open_regular_file(path, Links::Follow); !opened) {
        if (opened.error().ends_with(" is not a regular file"))
            return failure(lossy_path_text(shown) + " is not a regular file");
        return failure(lossy_path_text(shown) + ": " + name_held_folders(opened.error()));
    }
    return {};
}

Status judge_path(const fs::path& path) {
    return judge_path(path, path);
}

} // namespace

Status judge_child_inputs(const Folder& folder, const fs::path& shown,
                          std::initializer_list<const char*> names) {
    auto base = folder.handle_path();
    for (const char* name : names)
        TRY(judge_path(base / name, shown / name));
    return {};
}

Status judge_uv_inputs(const Folder& project_folder, const fs::path& project_root) {
    TRY(judge_child_inputs(project_folder, project_root, k_uv_project_files));
    // uv looks for its settings in every folder above the project, by path.
    auto above = project_root.lexically_normal();
    if (above.has_filename() == false)
        above = above.parent_path();
    for (auto folder = above.parent_path(); !folder.empty(); folder = folder.parent_path()) {
        for (const char* name : k_uv_project_files)
            TRY(judge_path(folder / name));
        if (folder == folder.root_path())
            break;
    }
    fs::path user_config;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
        user_config = fs::path(xdg);
    else if (const char* home = std::getenv("HOME"); home && *home)
        user_config = fs::path(home) / ".config";
    if (!user_config.empty())
        TRY(judge_path(user_config / "uv" / "uv.toml"));
    return judge_path("/etc/uv/uv.toml");
}

Status judge_python_inputs(const Folder& bin, const fs::path& venv) {
    TRY(judge_child_inputs(bin, venv / "bin", {"pyvenv.cfg", "python"}));
    // The environment folder of the held "bin", where Python finds itself.
    return judge_path(bin.handle_path() / ".." / "pyvenv.cfg", venv / "pyvenv.cfg");
}

} // namespace quillora
