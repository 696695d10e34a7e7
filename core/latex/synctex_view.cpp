#include "core/latex/synctex_view.hpp"

#include "core/latex/existing_pdf.hpp"
#include "core/latex/held_folders.hpp"
#include "core/latex/synctex_cache.hpp"
#include "core/latex/synctex_syntax.hpp"
#include "core/projects/project_paths.hpp"

#include <algorithm>
#include <tuple>

namespace quillora {

namespace {

// The upper end of the lines that may answer a cursor on `line`.
std::uint32_t last_candidate_line(std::uint32_t line) {
    return line > 0xFFFFFFFFu - 2 ? 0xFFFFFFFFu : line + 2;
}

namespace fs = std::filesystem;

// Whether `path` is `folder` or lies below it, compared component by component.
bool inside(const fs::path& path, const fs::path& folder) {
    auto [folder_end, path_end] =
        std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    (void)path_end;
    return folder_end == folder.end();
}

// Line `line` (from 1) of `text` split at "\n", without a "\r" before the "\n".
std::optional<std::string_view> line_of(std::string_view text, std::uint32_t line) {
    std::size_t start = 0;
    for (std::uint32_t current = 1;; ++current) {
        std::size_t end = text.find('\n', start);
        if (current == line) {
            std::string_view found =
                text.substr(start, end == std::string_view::npos ? text.npos : end - start);
            if (!found.empty() && found.back() == '\r')
                found.remove_suffix(1);
            return found;
        }
        if (end == std::string_view::npos)
            return std::nullopt;
        start = end + 1;
    }
}

// Keeps in `best` the better of it and every box of the index resolved against the open folder
// `base_folder` (found at `base`; its names looked at through it, never by path) that
// belongs to `file` and the lines `line` to `line` + 2 (the rule of choose_source_box). Fails
// when the resolution of the inputs was stopped or would pass its budget.
Status choose_from_index(const synctex::LineIndex& index, const Folder& base_folder,
                         const fs::path& base, const std::string& file, std::uint32_t line,
                         std::optional<SourceBox>& best, const ShutdownCheck& stop) {
    std::shared_ptr<const synctex::ResolvedInputs> inputs = index.resolved(base_folder, base, stop);
    if (inputs->end() == synctex::ResolveEnd::Stopped)
        return failure(k_shutting_down);
    if (inputs->end() == synctex::ResolveEnd::OverBudget)
        return failure(std::string(synctex::k_synctex_too_large));
    std::uint32_t last = last_candidate_line(line);
    for (const synctex::LineEntry& entry : index.entries) {
        if (entry.line < line || entry.line > last)
            continue;
        const std::string* name = inputs->file(entry.input);
        if (!name || *name != file)
            continue;
        if (entry.is_point() && !inputs->file(index.rectangle_input(entry)))
            continue;
        const synctex::Rectangle& rectangle = index.rectangle(entry);
        if (best && !(std::tuple(entry.line - line, entry.page, rectangle.y) <
                      std::tuple(best->line - line, best->page, best->y)))
            continue;
        best = SourceBox{*name,       entry.line,  entry.page, rectangle.x,
                         rectangle.y, rectangle.w, rectangle.h};
    }
    return {};
}

} // namespace

std::optional<SourceBox> choose_source_box(const std::vector<SourceBox>& boxes,
                                           const std::string& file, std::uint32_t line) {
    std::uint32_t last = last_candidate_line(line);
    const SourceBox* best = nullptr;
    for (const SourceBox& box : boxes) {
        if (box.file != file || box.line < line || box.line > last)
            continue;
        if (!best || std::tuple(box.line - line, box.page, box.y) <
                         std::tuple(best->line - line, best->page, best->y))
            best = &box;
    }
    if (!best)
        return std::nullopt;
    return *best;
}

Result<std::optional<SourceBox>>
locate_synctex(const Folder& project, const std::string& root, const std::string& main_file,
               const std::string& file_path, std::uint32_t line, const std::string& source_line,
               const std::string& pdf_revision, const ShutdownCheck& stop) {
    fs::path root_path(root);
    auto pdf = TRY(built_pdf_revision(project, root_path, main_file));
    if (!pdf)
        return std::nullopt;
    if (pdf->revision != pdf_revision)
        return std::nullopt;
    if (!pdf->path.has_parent_path())
        return failure("Invalid PDF directory");
    fs::path pdf_folder = pdf->path.parent_path();
    auto pdf_relative = relative_below(root_path, pdf_folder);
    if (!pdf_relative)
        return failure("Invalid PDF directory");

    // The SyncTeX file and the source are read through the command's opening of the project, the
    // folders on their way entered from it, never through a link.
    auto held_folder = TRY(open_folder_below(project, *pdf_relative));
    if (!held_folder)
        return std::nullopt;
    auto synctex_file =
        synctex::find_held_source_file(*held_folder, pdf_folder, pdf->path.stem().string());
    if (!synctex_file)
        return std::nullopt;
    auto index = synctex::SynctexCache::shared().line_index(*synctex_file, stop);
    if (!index)
        return failure(index.error().text);

    bool in_build = inside(pdf_folder, root_path / ".orvel" / "build");
    TRY(check_walked_project_path(Result<fs::path>(root_path),
                                  in_build ? *pdf_relative + "/" + file_path : file_path));
    // A source that cannot be read is no failure: nothing is highlighted.
    auto source =
        read_file_below(in_build ? *held_folder : project, file_path, synctex::k_max_synctex_text);
    if (!source || !*source || !synctex::is_utf8(**source))
        return std::nullopt;
    auto current = line_of(**source, line);
    if (!current || synctex::trim(*current) != synctex::trim(source_line))
        return std::nullopt;

    std::optional<SourceBox> best;
    TRY(choose_from_index(**index, *held_folder, pdf_folder, file_path, line, best, stop));
    if (pdf_folder != root_path) {
        // Boxes of the second folder come after those of the first: they win only when better.
        std::optional<SourceBox> second;
        TRY(choose_from_index(**index, project, root_path, file_path, line, second, stop));
        if (second && (!best || std::tuple(second->line - line, second->page, second->y) <
                                    std::tuple(best->line - line, best->page, best->y)))
            best = second;
    }
    return best;
}

Result<OrderedJson> synctex_view_task(const Folder& project, const std::string& root,
                                      const std::string& main_file, const std::string& file_path,
                                      std::uint32_t line, const std::string& source_line,
                                      const std::string& pdf_revision, const ShutdownCheck& stop) {
    auto box = TRY(
        locate_synctex(project, root, main_file, file_path, line, source_line, pdf_revision, stop));
    if (!box)
        return OrderedJson(nullptr);
    return to_json(*box);
}

} // namespace quillora
