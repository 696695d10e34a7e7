#pragma once

#include "platform/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora {

// Where TeX executables are looked for: the folders of a search path first, then fixed folders
// of a TeX Live installation.
struct TexSearch {
    std::string search_path;
    std::vector<std::filesystem::path> fixed_folders;

    // This process's PATH, then the TeX Live 2025 and 2024 bin folders and /usr/bin.
    static TexSearch from_environment();
};

// The executable `name` ("pdflatex", "biber", ...) by `search`, or "<name> not found. Install TeX
// Live and add its bin directory to PATH. On Ubuntu, install ..." Looks afresh on every call.
[[nodiscard]] Result<std::filesystem::path> find_tex_executable(
    std::string_view name, const TexSearch& search = TexSearch::from_environment());

// The PATH for a child that runs `program`: `search_path` unchanged when it already contains the
// program's folder text anywhere, else that folder, ":" and `search_path`.
std::string tex_path_env(const std::filesystem::path& program, std::string_view search_path);
// As above with this process's PATH.
std::string tex_path_env(const std::filesystem::path& program);

// One tool of the toolchain a document is built with; no path when it was not found.
struct ToolchainEntry {
    std::string name;
    std::optional<std::filesystem::path> path;
};

// The engine the document's magic comment chooses, bibtex and biber, in that order. Fails with the
// not-found text when the engine is missing; a missing bibliography tool is no failure.
[[nodiscard]] Result<std::vector<ToolchainEntry>> resolve_tex_toolchain(
    std::string_view main_document, const TexSearch& search = TexSearch::from_environment());

} // namespace quillora
