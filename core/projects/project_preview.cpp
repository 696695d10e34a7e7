/*
 * Builds the JSON preview of one project: its creation time, its PDFs with the likeliest main
 * output first, and its TeX sources. The project is opened once, and that handle serves the
 * listing, the build folder and the metadata of each PDF. The steps that enter a folder change the
 * handle's current folder, so their order matters. Paths from the listing and from the build
 * folder go into one vector, from which both the TeX list and the PDF list are drawn. A failed
 * opening or listing fails the whole preview, while a single PDF that cannot be checked is merely
 * left out.
 */
#include "core/projects/project_preview.hpp"

#include "core/projects/change_token.hpp"
#include "core/projects/file_listing.hpp"
#include "core/projects/project_paths.hpp"
#include "core/projects/registry.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/folder.hpp"
#include "platform/text/lossy_utf8.hpp"

#include <algorithm>
#include <set>
#include <tuple>

namespace quillora {

namespace {

constexpr std::string_view k_build_prefix = ".orvel/build/";

struct PreviewPdf {
    std::string path;
    std::uint32_t rank = 0;
    timespec modified{};
    std::string revision;
};

std::string_view file_name_of(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Gives the text after the last dot of the file name, in its own case: "a/b.tar.gz" gives "gz". A
// dot in a folder name does not count, and a name whose only dot comes first, such as ".tex", has
// no extension.
std::string_view extension_of(std::string_view path) {
    auto name = file_name_of(path);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return {};
    return name.substr(dot + 1);
}

std::string_view stem_of(std::string_view path) {
    auto name = file_name_of(path);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return name;
    return name.substr(0, dot);
}

// Appends the names of the build folder's plain files; nothing when it is missing or refused by
// the path rules. The folder is entered from the project folder opened at the entry, never
// through a link.
Status add_build_files(ProjectHandle& handle, const std::filesystem::path& root,
                       std::vector<std::string>& paths) {
    // A missing or refused build folder counts as having no build files, so the preview still
    // succeeds; a failure while reading the entered folder does end it.
    auto build = resolve_project_path(handle, root, ".orvel/build");
    if (!build)
        return {};
    auto entered = handle.enter_existing(".orvel/build");
    if (!entered || !*entered)
        return {};
    auto folder = TRY(handle.current_folder());
    for (;;) {
        auto entry = TRY(folder.next());
        if (!entry)
            return {};
        std::string_view name = entry->name_view();
        if (entry->type == EntryType::Folder || entry->type == EntryType::Link)
            continue;
        paths.push_back(std::string(k_build_prefix) + lossy_utf8(name));
    }
}

// The metadata of the listed file `path`, read through the open project; nothing when it is
// gone or no longer a plain file.
std::optional<FileInfo> listed_file_info(ProjectHandle& handle, const std::string& path) {
    auto [folder, name] = split_relative_path(path);
    auto entered = handle.enter_existing(folder);
    if (!entered || !*entered)
        return std::nullopt;
    auto info = handle.info(name);
    if (!info || !*info || (*info)->type != EntryType::File)
        return std::nullopt;
    return **info;
}

// The length check comes first because the subtraction below would wrap around for a shorter path.
bool ends_with_pdf_ignoring_case(std::string_view path) {
    if (path.size() < 4)
        return false;
    auto tail = path.substr(path.size() - 4);
    return tail[0] == '.' && (tail[1] == 'p' || tail[1] == 'P') &&
           (tail[2] == 'd' || tail[2] == 'D') && (tail[3] == 'f' || tail[3] == 'F');
}

Json created_at(const ProjectHandle& handle) {
    auto folder = handle.current_folder();
    if (!folder)
        return nullptr;
    auto created = creation_time(folder->handle_path());
    // A time before 1970 gives null, since the cast to unsigned would turn it into a huge number.
    // Otherwise the result is in milliseconds: 12 s and 345678901 ns give 12345.
    if (!created || created->tv_sec < 0)
        return nullptr;
    return static_cast<std::uint64_t>(created->tv_sec) * 1000 +
           static_cast<std::uint64_t>(created->tv_nsec) / 1000000;
}

} // namespace

Result<Json> build_project_preview(const Backend& backend, std::string_view project_id) {
    auto opened = TRY(open_project(backend, project_id));
    const auto& project = opened.project;
    auto listing = TRY(list_open_project(opened.handle, backend.shutdown_check()));
    // Must run before add_build_files and listed_file_info, which move the handle to other
    // folders: created_at reads whichever folder is current.
    auto created = created_at(opened.handle);
    std::vector<std::string> paths;
    paths.reserve(listing.files.size());
    for (auto& file : listing.files)
        paths.push_back(std::move(file.path));
    TRY(add_build_files(opened.handle, project.root, paths));

    std::vector<std::string> tex_files;
    for (const auto& path : paths) {
        auto extension = extension_of(path);
        if (extension == "tex" || extension == "ltx")
            tex_files.push_back(path);
    }
    // Compares the whole path, so only files at the project's top are preferred: "sub/main.tex"
    // ranks 2, like any other source.
    auto tex_rank = [](const std::string& path) {
        return path == "main.tex" ? 0 : path == "document.tex" ? 1 : 2;
    };
    std::sort(tex_files.begin(), tex_files.end(), [&](const auto& left, const auto& right) {
        return std::make_tuple(tex_rank(left), std::string_view(left)) <
               std::make_tuple(tex_rank(right), std::string_view(right));
    });
    // The views point into the strings of tex_files, so the set is filled after the sort, and
    // tex_files must stay unchanged until the last PDF is ranked.
    std::set<std::string_view> stems;
    for (const auto& path : tex_files)
        stems.insert(stem_of(path));

    std::vector<PreviewPdf> pdfs;
    for (const auto& path : paths) {
        if (!ends_with_pdf_ignoring_case(path))
            continue;
        if (!resolve_project_path(opened.handle, project.root, path))
            continue;
        auto status = listed_file_info(opened.handle, path);
        if (!status || status->size == 0)
            continue;
        // The lowest rank wins, and stems are compared without their folders: with
        // "src/thesis.tex" present, "out/thesis.pdf" ranks 1, while an unmatched "notes.pdf" ranks
        // 2 and "figures/plot.pdf" ranks 3.
        std::uint32_t rank = path.starts_with(k_build_prefix)      ? 0
                             : stems.contains(stem_of(path))       ? 1
                             : path.find('/') == std::string::npos ? 2
                                                                   : 3;
        pdfs.push_back(
            PreviewPdf{path, rank, status->modified, change_token(status->size, status->modified)});
    }
    // Within a rank the newest file comes first, down to the nanosecond; the path then settles
    // equal times, which keeps the order stable between calls.
    std::sort(pdfs.begin(), pdfs.end(), [](const PreviewPdf& left, const PreviewPdf& right) {
        if (left.rank != right.rank)
            return left.rank < right.rank;
        if (left.modified.tv_sec != right.modified.tv_sec)
            return left.modified.tv_sec > right.modified.tv_sec;
        if (left.modified.tv_nsec != right.modified.tv_nsec)
            return left.modified.tv_nsec > right.modified.tv_nsec;
        return std::tie(left.path, left.revision) < std::tie(right.path, right.revision);
    });

    auto pdf_list = Json::array();
    for (const auto& pdf : pdfs)
        pdf_list.push_back(Json{{"path", pdf.path}, {"revision", pdf.revision}});
    return Json{{"createdAt", std::move(created)},
                {"pdfs", std::move(pdf_list)},
                {"texFiles", std::move(tex_files)}};
}

} // namespace quillora
