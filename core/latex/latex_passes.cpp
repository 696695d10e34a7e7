#include "core/latex/latex_passes.hpp"

#include "core/latex/compile_diagnostics.hpp"
#include "core/projects/project_paths.hpp"
#include "platform/fs/file_io.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/runtime/diagnostics.hpp"
#include "platform/text/trim.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <set>

namespace quillora {

namespace {

// The file's bytes; nothing when it does not exist; the system's text for any other failure.
Result<std::optional<std::string>> read_if_present(const std::filesystem::path& path) {
    auto read = TRY(read_file_if_present(path));
    if (!read.bytes)
        return std::optional<std::string>();
    return std::optional<std::string>(std::string(read.bytes->begin(), read.bytes->end()));
}

// A file name as a tool's argument: one beginning with "-" is read as an option, so it goes
// with "./" in front (the same file, seen from the build folder the tools run in).
std::string file_argument(std::string_view name) {
    if (name.starts_with('-'))
        return "./" + std::string(name);
    return std::string(name);
}

// The file `name` of the build folder: checked as a project path is (no "..", no link on the
// way), then named below `build_dir` itself, so that a build folder given as the path of its
// open handle is read there and not at wherever its own path leads by now.
Result<std::filesystem::path> build_file_path(const std::filesystem::path& build_dir,
                                              const std::string& name) {
    TRY(resolve_project_path(build_dir, name));
    return build_dir / name;
}

} // namespace

Result<BibliographyTool> scan_aux_for_bibliography(const std::filesystem::path& build_dir,
                                                   std::string_view stem) {
    auto control_file = TRY(build_file_path(build_dir, std::string(stem) + ".bcf"));
    std::error_code error;
    if (std::filesystem::exists(control_file, error))
        return BibliographyTool::Biber;

    std::vector<std::string> pending{std::string(stem) + ".aux"};
    std::set<std::string> seen{pending.front()};
    while (!pending.empty()) {
        auto name = std::move(pending.back());
        pending.pop_back();
        auto path = TRY(build_file_path(build_dir, name));
        // Lines are matched byte by byte, so an auxiliary file in a legacy encoding reads too.
        auto content = read_if_present(path);
        if (!content)
            return failure("Cannot read bibliography auxiliary file: " + content.error());
        if (!*content)
            continue;
        std::string_view text(**content);
        while (!text.empty()) {
            auto end = text.find('\n');
            auto line = trim_ascii_space(text.substr(0, end));
            text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
            if (line.starts_with("\\bibdata{"))
                return BibliographyTool::Bibtex;
            if (!line.starts_with("\\@input{"))
                continue;
            auto inner = line.substr(8);
            auto close = inner.find('}');
            std::string child(inner.substr(0, close));
            if (child.ends_with(".aux") && seen.insert(child).second)
                pending.push_back(std::move(child));
        }
    }
    return BibliographyTool::None;
}

bool is_interruption(const std::string& failure_text, const ToolRunLimits& limits) {
    return failure_text == limits.timeout_message || failure_text == k_shutting_down ||
           failure_text == k_output_too_large_message;
}

Status run_latex_passes(const std::filesystem::path& build_dir, std::string_view main_file,
                        TexEngine engine, const ToolRunLimits& limits, const TexSearch& search) {
    const char* engine_name = engine_executable_name(engine);
    auto engine_path = TRY(find_tex_executable(engine_name, search));
    write_diagnostic(fmt::format("[texlive] backend: {} ({})", engine_name, engine_path.string()));

    auto stem = main_file_stem(main_file).value_or("document");
    auto control_file = TRY(build_file_path(build_dir, stem + ".bcf"));
    std::error_code remove_error;
    std::filesystem::remove(control_file, remove_error);
    if (remove_error && remove_error != std::errc::no_such_file_or_directory)
        return failure("Cannot remove stale Biber control file: " + os_error_text(remove_error));

    const std::vector<std::string> engine_args{"-synctex=1", "-interaction=nonstopmode",
                                               "-output-directory=.", file_argument(main_file)};
    auto run_engine = [&] { return run_tex_tool(engine_path, engine_args, build_dir, limits); };

    TRY(run_engine());
    auto tool = TRY(scan_aux_for_bibliography(build_dir, stem));
    if (tool != BibliographyTool::None) {
        auto tool_path = TRY(find_tex_executable(bibliography_executable_name(tool), search));
        auto tool_output = TRY(run_tex_tool(tool_path, {file_argument(stem)}, build_dir, limits));
        bool clean =
            tool_output.status.kind == ChildStatus::Kind::Exited && tool_output.status.value == 0;
        if (!clean)
            return failure("Bibliography tool " + tool_path.string() +
                           " failed: " + format_subprocess_failure(tool_output));
        TRY(run_engine());
    }
    auto last = TRY(run_engine());
    if (last.status.kind != ChildStatus::Kind::Exited || last.status.value != 0)
        return failure(format_subprocess_failure(last));

    auto log = read_utf8_or_empty(build_dir / (stem + ".log"));
    if (log_has_errors(log))
        return failure(format_compile_diagnostics(log));
    return {};
}

} // namespace quillora
