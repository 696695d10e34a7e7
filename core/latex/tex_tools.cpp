/*
 * Finds TeX programs on disk and prepares what is needed to run them. A lookup tries the search
 * path first and the fixed folders after it, so an installation on PATH wins. Resolving a
 * document's toolchain builds on that lookup, with the engine read from the document's magic
 * comment.
 */
#include "core/latex/tex_tools.hpp"

#include "core/latex/tex_engine.hpp"
#include "platform/process/executable_file.hpp"
#include "platform/process/find_executable.hpp"

namespace quillora {

TexSearch TexSearch::from_environment() {
    return TexSearch{current_search_path(),
                     {"/usr/local/texlive/2025/bin/x86_64-linux",
                      "/usr/local/texlive/2024/bin/x86_64-linux", "/usr/bin"}};
}

Result<std::filesystem::path> find_tex_executable(std::string_view name,
                                                  const TexSearch& search) {
    if (auto found = find_executable_in(name, search.search_path))
        return *found;
    for (const auto& folder : search.fixed_folders) {
        auto candidate = folder / name;
        // A name with a slash is kept out of the fixed folders, since joining an absolute path
        // would replace the folder and ".." would leave it.
        if (name.find('/') == std::string_view::npos && is_executable_file(candidate))
            return candidate;
    }
    return failure(std::string(name) +
                   " not found. Install TeX Live and add its bin directory to PATH. On Ubuntu, "
                   "install texlive-latex-extra texlive-xetex texlive-luatex "
                   "texlive-bibtex-extra texlive-fonts-recommended texlive-publishers biber.");
}

std::string tex_path_env(const std::filesystem::path& program, std::string_view search_path) {
    std::string folder = program.parent_path().string();
    if (search_path.find(folder) != std::string_view::npos)
        return std::string(search_path);
    // The folder goes in front so that the child finds the program's own neighbours first:
    // "/opt/tl/bin" and "/usr/bin" give "/opt/tl/bin:/usr/bin".
    return folder + ":" + std::string(search_path);
}

std::string tex_path_env(const std::filesystem::path& program) {
    return tex_path_env(program, current_search_path());
}

Result<std::vector<ToolchainEntry>> resolve_tex_toolchain(std::string_view main_document,
                                                          const TexSearch& search) {
    const char* engine = engine_executable_name(engine_from_magic_comment(main_document));
    auto engine_path = TRY(find_tex_executable(engine, search));
    std::vector<ToolchainEntry> entries{{engine, engine_path}};
    for (const char* tool : {"bibtex", "biber"}) {
        auto found = find_tex_executable(tool, search);
        // A missing tool keeps its entry without a path, so a successful result has three entries
        // in fixed order.
        entries.push_back({tool, found ? std::optional(*found) : std::nullopt});
    }
    return entries;
}

} // namespace quillora
