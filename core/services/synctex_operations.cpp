/*
 * Answers the two SyncTeX lookups: from a point on a PDF page to its source, and from a source
 * line to its box. Both check their arguments, open the project, run the lookup in a spawned task
 * and wait for it. Two layers of failure come back: the join tells whether the task itself ran
 * through, and the value inside it is the lookup's own result.
 */
#include "core/services/synctex_operations.hpp"

#include "core/latex/held_folders.hpp"
#include "core/latex/synctex_edit.hpp"
#include "core/latex/synctex_view.hpp"
#include "core/projects/project_paths.hpp"
#include "core/services/service_args.hpp"
#include "platform/runtime/thread_pool.hpp"
#include "platform/runtime/thread_start.hpp"
#include "platform/text/lossy_utf8.hpp"

namespace quillora {

// With the build folder /p/build, the name /p/build/./main.tex first loses "/p/build/" and then
// "./", leaving main.tex.
std::string relative_to_build(std::string file, const std::filesystem::path& build_dir) {
    std::string folder = lossy_path_text(build_dir);
    for (char separator : {'/', '\\'}) {
        // The separator belongs to the prefix, so /p/build2/a.tex is not taken for a file below
        // /p/build.
        std::string prefix = folder + separator;
        if (file.starts_with(prefix)) {
            file.erase(0, prefix.size());
            break;
        }
    }
    if (file.starts_with("./") || file.starts_with(".\\"))
        file.erase(0, 2);
    return file;
}

Result<OrderedJson> run_synctex_edit(const Backend& backend, const Project& project,
                                     const Json& args) {
    auto page = unsigned_arg(args, "page");
    if (!page)
        return failure("Missing page");
    auto x = number_arg(args, "x");
    if (!x)
        return failure("Missing x");
    auto y = number_arg(args, "y");
    if (!y)
        return failure("Missing y");

    auto build = backend->latex.find_build(lossy_path_text(project.root));
    if (!build)
        return failure("No build found for this project");
    // The build folder is entered through this command's opening of the project.
    OpenProject open = TRY(open_project(backend, project.id));
    auto folder = TRY(open.handle.current_folder());
    auto relative = relative_below(project.root, build->build_dir);
    // `held` ends up empty in two cases, a build folder that is not below the project's root and
    // one that could not be entered as a real folder. Both get the same message, while an error
    // from the opening itself is returned as it is.
    auto held = relative ? TRY(open_folder_below(folder, *relative)) : std::optional<Folder>();
    if (!held)
        return failure("No synctex data found. Recompile with synctex enabled.");
    auto page_number = static_cast<std::uint32_t>(*page); // the low 32 bits
    // `held` and `build` are captured by reference, which holds only because join() waits before
    // this function can return.
    auto joined = spawn([&, page_number, x = *x, y = *y, stop = backend.shutdown_check()] {
                      return lookup_held_synctex_task(*held, build->build_dir, build->stem,
                                                      page_number, x, y, stop);
                  }).join();
    if (!joined)
        return failure(task_failure("Synctex", joined.error()));
    SynctexResult result = TRY(std::move(*joined));
    result.file = relative_to_build(std::move(result.file), build->build_dir);
    return to_json(result);
}

Result<OrderedJson> run_synctex_view(const Backend& backend, const Project& project,
                                     const Json& args) {
    const std::filesystem::path& root = project.root;
    auto main_file = TRY(require_string_arg(args, "mainFile"));
    auto file_path = TRY(require_string_arg(args, "filePath"));
    // Both paths are checked through this command's one opening of the project, never by its
    // path: a link at any level is refused by name. The text of `mainFile` is judged before the
    // folder is opened, as the path rules order it.
    TRY(check_walked_project_path(root, main_file));
    OpenProject open = TRY(open_project(backend, project.id));
    // Both results are dropped, since these calls serve as checks. The task below is given the
    // names as the caller wrote them.
    TRY(resolve_project_path(open.handle, root, main_file));
    TRY(resolve_project_path(open.handle, root, file_path));
    auto line = unsigned_arg(args, "line");
    // Lines count from 1, and the upper bound keeps the cast to 32 bits below exact: 0 and
    // 4294967296 are both refused.
    if (!line || *line < 1 || *line > 0xFFFFFFFFull)
        return failure("Invalid source line");
    auto source_line = TRY(require_string_arg(args, "sourceLine"));
    auto pdf_revision = TRY(require_string_arg(args, "pdfRevision"));
    auto folder = TRY(open.handle.current_folder());
    auto joined =
        spawn([&, line = static_cast<std::uint32_t>(*line), stop = backend.shutdown_check()] {
            return synctex_view_task(folder, lossy_path_text(root), main_file, file_path, line,
                                     source_line, pdf_revision, stop);
        }).join();
    // The join's error is passed on without the "Synctex" wording that run_synctex_edit puts
    // around its own.
    if (!joined)
        return failure(joined.error());
    return std::move(*joined);
}

} // namespace quillora
