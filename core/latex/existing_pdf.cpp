#include "core/latex/existing_pdf.hpp"

#include "core/latex/synctex_source.hpp"
#include "core/latex/tex_engine.hpp"
#include "core/projects/project_paths.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/hash.hpp"
#include "platform/json/json_store.hpp"
#include "platform/runtime/thread_pool.hpp"
#include "platform/text/lossy_utf8.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

namespace quillora {

namespace {

// The main document's path with its last extension replaced by "pdf" (added when it has none):
// its folders, then <stem>.pdf. Empty and "." components do not count.
std::string beside_candidate(std::string_view main_file, const std::string& stem) {
    std::vector<std::string_view> components;
    while (!main_file.empty()) {
        auto slash = main_file.find('/');
        auto component = main_file.substr(0, slash);
        main_file =
            slash == std::string_view::npos ? std::string_view{} : main_file.substr(slash + 1);
        if (!component.empty() && component != ".")
            components.push_back(component);
    }
    std::string path;
    for (std::size_t i = 0; i + 1 < components.size(); ++i)
        path.append(components[i]).append("/");
    return path + stem + ".pdf";
}

struct Candidate {
    std::filesystem::path path;
    timespec modified;
};

} // namespace

namespace {

// The candidates that exist as files, the newer by last-write time first (the build folder's at
// equal times).
Result<std::vector<std::filesystem::path>> pdf_candidates(const std::filesystem::path& root,
                                                          const std::string& main_file) {
    TRY(resolve_project_path(root, main_file));
    auto stem = main_file_stem(main_file);
    if (!stem || !is_valid_utf8(*stem))
        return failure("Invalid TeX filename");

    std::vector<Candidate> kept;
    for (const auto& relative :
         {".orvel/build/" + *stem + ".pdf", beside_candidate(main_file, *stem)}) {
        auto path = TRY(resolve_project_path(root, relative));
        auto info = TRY(file_info_if_present(path, Links::Follow));
        if (info && info->type == EntryType::File)
            kept.push_back({path, info->modified});
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Candidate& a, const Candidate& b) {
        if (a.modified.tv_sec != b.modified.tv_sec)
            return a.modified.tv_sec > b.modified.tv_sec;
        return a.modified.tv_nsec > b.modified.tv_nsec;
    });
    std::vector<std::filesystem::path> paths;
    for (auto& candidate : kept)
        paths.push_back(std::move(candidate.path));
    return paths;
}

bool is_pdf(std::string_view content) {
    return content.size() >= 5 && content.starts_with("%PDF-");
}

// What one candidate holds, remembered while the file keeps its size, modification time and
// identity, so that a lookup does not read and hash a large PDF on every call.
struct PdfDigest {
    synctex::FileStamp stamp;
    bool pdf = false;
    std::string sha1;
};

Result<PdfDigest> digest_of(const std::filesystem::path& path) {
    static std::mutex mutex;
    static std::map<std::filesystem::path, PdfDigest> known;
    auto stamp = synctex::stamp_of(path);
    if (stamp) {
        std::lock_guard lock(mutex);
        if (auto found = known.find(path); found != known.end() && found->second.stamp == *stamp)
            return found->second;
    }
    auto content = TRY(read_file_text(path));
    PdfDigest digest{stamp.value_or(synctex::FileStamp{}), is_pdf(content), sha1_hex(content)};
    if (stamp) {
        std::lock_guard lock(mutex);
        if (known.size() >= 16)
            known.clear();
        known[path] = digest;
    }
    return digest;
}

} // namespace

Result<std::optional<FoundPdf>> built_pdf_path(const std::filesystem::path& root,
                                               const std::string& main_file) {
    for (auto& path : TRY(pdf_candidates(root, main_file))) {
        auto content = TRY(read_file_text(path));
        if (is_pdf(content))
            return FoundPdf{std::move(path), Bytes(content.begin(), content.end())};
    }
    return std::optional<FoundPdf>();
}

Result<std::optional<PdfRevision>> built_pdf_revision(const std::filesystem::path& root,
                                                      const std::string& main_file) {
    for (auto& path : TRY(pdf_candidates(root, main_file))) {
        auto digest = TRY(digest_of(path));
        if (digest.pdf)
            return PdfRevision{std::move(path), std::move(digest.sha1)};
    }
    return std::optional<PdfRevision>();
}

Result<std::optional<Bytes>> read_existing_pdf(LatexService& latex, const std::string& root,
                                               const std::string& main_file) {
    auto task = spawn([&] { return built_pdf_path(root, main_file); }).join();
    if (!task)
        return failure(task.error());
    auto found = TRY(std::move(*task));
    if (!found)
        return std::optional<Bytes>();
    auto folder = found->path.parent_path();
    auto stem = found->path.stem().string();
    if (!folder.empty() && !stem.empty() && is_valid_utf8(stem))
        latex.record_build(root, BuildRecord{folder, stem});
    return std::optional<Bytes>(std::move(found->bytes));
}

} // namespace quillora
