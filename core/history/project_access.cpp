#include "core/history/project_access.hpp"

#include "core/projects/project_paths.hpp"

#include "platform/fs/os_error.hpp"
#include "platform/json/json_store.hpp"

#include <array>

namespace quillora {

namespace {

constexpr std::array<std::string_view, 5> k_tool_folders = {"env", "venv", "target", "__pycache__",
                                                            "node_modules"};
constexpr std::array<std::string_view, 13> k_output_extensions = {
    "aux", "log", "out", "toc", "lof",     "lot",        "fls",
    "blg", "bbl", "bcf", "pyc", "synctex", "fdb_latexmk"};

bool is_output_file(const std::string& name) {
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return false;
    auto extension = std::string_view(name).substr(dot + 1);
    for (auto candidate : k_output_extensions)
        if (extension == candidate)
            return true;
    return false;
}

Status scan_folder(const std::filesystem::path& folder, const std::string& prefix, FileMap& map) {
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    if (error)
        return failure(os_error_text(error));
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error)
            return failure(os_error_text(error));
        const auto& entry = *it;
        auto name = entry.path().filename().string();
        auto status = entry.symlink_status(error);
        if (error)
            return failure(os_error_text(error));
        if (std::filesystem::is_symlink(status))
            continue;
        auto key = prefix.empty() ? name : prefix + "/" + name;
        if (std::filesystem::is_directory(status)) {
            if (name.starts_with('.'))
                continue;
            bool tool = false;
            for (auto candidate : k_tool_folders)
                tool = tool || name == candidate;
            if (tool)
                continue;
            TRY(scan_folder(entry.path(), key, map));
        } else if (std::filesystem::is_regular_file(status)) {
            if (is_output_file(name))
                continue;
            auto text = TRY(read_file_text(entry.path()));
            map[key] = Bytes(text.begin(), text.end());
        }
    }
    return {};
}

} // namespace

Result<std::filesystem::path> history_resolve_path(const std::filesystem::path& root,
                                                   std::string_view relative) {
    return resolve_project_path(root, relative);
}

Result<FileMap> history_scan_project(const std::filesystem::path& root) {
    FileMap map;
    TRY(scan_folder(root, "", map));
    return map;
}

} // namespace quillora
