#include "core/latex/existing_pdf.hpp"

#include "core/backend/answer_memory.hpp"
#include "core/backend/counted_read.hpp"
#include "core/latex/held_folders.hpp"
#include "core/latex/tex_engine.hpp"
#include "core/projects/project_paths.hpp"
#include "platform/fs/file.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/folder.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/hash.hpp"
#include "platform/json/json_store.hpp"
#include "platform/runtime/counted_growth.hpp"
#include "platform/runtime/thread_pool.hpp"
#include "platform/text/lossy_utf8.hpp"

#include <algorithm>
#include <cerrno>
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

// A candidate found as a regular file: open, or the system's text of its opening, which fails the
// answer only when this candidate is the one reached.
struct Opened {
    Result<File> file;
    timespec modified;
};

struct Candidate {
    std::filesystem::path path;
    Result<File> file;
    timespec modified;
};

std::function<void()>& candidates_hook() {
    static std::function<void()> hook;
    return hook;
}

bool is_missing(const std::string& error) {
    return error == os_error_text(ENOENT);
}

// Opens the candidate `relative` (checked by the path rules) below the open project folder
// `root`, one folder at a time and never through a link (open_folder_below), so that a folder or
// a file swapped for a link since the check, or the project folder's path now leading elsewhere,
// is not followed. Nothing when it, or a folder on its way, is missing, a link or not of its kind.
Result<std::optional<Opened>> open_candidate(const Folder& root, std::string_view relative) {
    auto slash = relative.rfind('/');
    auto below = TRY(open_folder_below(
        root, slash == std::string_view::npos ? std::string_view{} : relative.substr(0, slash)));
    if (!below)
        return std::optional<Opened>();
    const Folder& folder = *below;
    std::string name(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
    OpenOptions options{Access::Read, Creation::OpenExisting, Links::NoFollow, Blocking::NoWait};
    auto info = folder.info(name.c_str());
    if (!info && is_missing(info.error()))
        return std::optional<Opened>();
    auto seen = TRY(std::move(info));
    if (seen.type != EntryType::File)
        return std::optional<Opened>();
    // Opened without waiting: a pipe put there since the look is not waited on, and is passed
    // over below as anything but a regular file is.
    auto file = folder.open_file(name.c_str(), options);
    if (!file && is_missing(file.error()))
        return std::optional<Opened>();
    // A failed opening is kept as it is, with the time of the look.
    timespec modified = seen.modified;
    if (file) {
        auto own = TRY(file->info());
        if (own.type != EntryType::File)
            return std::optional<Opened>();
        modified = own.modified;
    }
    return std::optional<Opened>(Opened{std::move(file), modified});
}

} // namespace

namespace {

// The PDF candidates of `main_file` that exist as files, the newest first (the build folder's at
// equal times), each open: read through the project folder `project` (whose path is `root`).
Result<std::vector<Candidate>> pdf_candidates(const Folder& project,
                                              const std::filesystem::path& root,
                                              const std::string& main_file) {
    // The path rules by the text alone: the folders are reached through the opening below.
    Result<std::filesystem::path> place(root);
    TRY(check_walked_project_path(place, main_file));
    TRY(refuse_link_below(project, main_file));
    auto stem = main_file_stem(main_file);
    if (!stem || !is_valid_utf8(*stem))
        return failure("Invalid TeX filename");

    std::vector<std::string> checked;
    for (auto& relative : {".orvel/build/" + *stem + ".pdf", beside_candidate(main_file, *stem)}) {
        TRY(check_walked_project_path(place, relative));
        // A link on its way is refused as the path rules refuse it, looked at through the
        // opening; one put there after this look is passed over below.
        TRY(refuse_link_below(project, relative));
        checked.push_back(relative);
    }
    if (candidates_hook())
        candidates_hook()();
    std::vector<Candidate> kept;
    for (auto& relative : checked) {
        auto opened = TRY(open_candidate(project, relative));
        if (!opened)
            continue;
        kept.push_back({root / relative, std::move(opened->file), opened->modified});
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Candidate& a, const Candidate& b) {
        if (a.modified.tv_sec != b.modified.tv_sec)
            return a.modified.tv_sec > b.modified.tv_sec;
        return a.modified.tv_nsec > b.modified.tv_nsec;
    });
    return kept;
}

bool is_pdf(std::string_view content) {
    return content.size() >= 5 && content.starts_with("%PDF-");
}

// What identifies one version of a file: a rewrite changes at least one of these.
struct Stamp {
    std::uint64_t size = 0;
    std::int64_t modified_seconds = 0;
    std::int64_t modified_nanoseconds = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const Stamp&) const = default;
};

Stamp stamp_of(const FileInfo& info) {
    return {info.size, info.modified.tv_sec, info.modified.tv_nsec, info.device, info.inode};
}

// The revisions of the PDFs read last, by path and version, so that a lookup from the source does
// not read and hash a large PDF on every click. Thread-safe.
class RevisionCache {
  public:
    static constexpr std::size_t k_capacity = 16;

    std::optional<std::string> find(const std::filesystem::path& path, const Stamp& stamp) {
        std::lock_guard lock(m_mutex);
        for (const auto& entry : m_entries)
            if (entry.path == path && entry.stamp == stamp)
                return entry.revision;
        return std::nullopt;
    }

    void keep(const std::filesystem::path& path, const Stamp& stamp, std::string revision) {
        std::lock_guard lock(m_mutex);
        std::erase_if(m_entries, [&](const Entry& entry) { return entry.path == path; });
        m_entries.insert(m_entries.begin(), {path, stamp, std::move(revision)});
        if (m_entries.size() > k_capacity)
            m_entries.pop_back();
    }

  private:
    struct Entry {
        std::filesystem::path path;
        Stamp stamp;
        std::string revision;
    };
    std::mutex m_mutex;
    std::vector<Entry> m_entries;
};

RevisionCache& revision_cache() {
    static auto* cache = new RevisionCache; // outlives detached workers at exit
    return *cache;
}

} // namespace

void set_pdf_candidates_hook(std::function<void()> hook) {
    candidates_hook() = std::move(hook);
}

namespace {

// The PDF read from `file`, named `name`, as read_pdf_file reads it.
Result<Bytes> read_open_pdf(File& file, std::string_view name, AnswerMemory* memory) {
    auto info = TRY(file.info());
    if (memory) {
        memory->charge = {};
        // One the whole could never hold is refused before a byte is read, rather than read
        // alone once every other answer has gone.
        std::size_t largest = largest_counted_read(ReadCost::Text);
        if (info.size > largest)
            return failure(larger_than_whole(
                std::string(name) + " (" + std::to_string(info.size) + " bytes)", largest));
        memory->charge = TRY(reserve_answer_memory(memory->stop, info.size));
    }
    Bytes bytes(info.size);
    std::size_t used = 0;
    while (used < bytes.size()) {
        auto read = TRY(file.read_some(std::span(bytes).subspan(used)));
        if (read == 0)
            break;
        used += read;
    }
    bytes.resize(used);
    if (used < info.size)
        return bytes;
    // A file that grew since it was looked at is read to its end all the same; the buffer grows
    // only when there is more (growing it to look for the end would copy the whole PDF).
    Bytes more(std::size_t{64} << 10);
    for (;;) {
        auto read = TRY(file.read_some(std::span(more)));
        if (read == 0)
            break;
        bytes.insert(bytes.end(), more.begin(), more.begin() + static_cast<std::ptrdiff_t>(read));
    }
    return bytes;
}

} // namespace

Result<Bytes> read_pdf_file(const std::filesystem::path& path, AnswerMemory* memory) {
    auto file = TRY(open_regular_file(path));
    return read_open_pdf(file, lossy_path_text(path), memory);
}

Result<Bytes> read_counted_pdf(File& file, std::string_view name, AnswerMemory& memory) {
    return read_open_pdf(file, name, &memory);
}

Result<std::optional<FoundPdf>> built_pdf_path(const Folder& project,
                                               const std::filesystem::path& root,
                                               const std::string& main_file, AnswerMemory* memory) {
    auto candidates = TRY(pdf_candidates(project, root, main_file));
    for (auto& candidate : candidates) {
        if (!candidate.file)
            return failure(candidate.file.error());
        auto content = TRY(read_open_pdf(*candidate.file, lossy_path_text(candidate.path), memory));
        if (is_pdf(std::string_view(reinterpret_cast<const char*>(content.data()), content.size())))
            return FoundPdf{std::move(candidate.path), std::move(content)};
    }
    if (memory)
        memory->charge = {};
    return std::optional<FoundPdf>();
}

Result<std::optional<PdfRevision>> built_pdf_revision(const Folder& project,
                                                      const std::filesystem::path& root,
                                                      const std::string& main_file) {
    auto candidates = TRY(pdf_candidates(project, root, main_file));
    for (auto& candidate : candidates) {
        if (!candidate.file)
            return failure(candidate.file.error());
        auto& file = *candidate.file;
        auto stamp = stamp_of(TRY(file.info()));
        if (auto known = revision_cache().find(candidate.path, stamp))
            return PdfRevision{std::move(candidate.path), std::move(*known)};
        std::string content;
        TRY(file.read_to_end(content));
        if (!is_pdf(content))
            continue;
        auto revision = sha1_hex(content);
        // Read through the descriptor the stamp came from: the revision is of that version.
        revision_cache().keep(candidate.path, stamp, revision);
        return PdfRevision{std::move(candidate.path), std::move(revision)};
    }
    return std::optional<PdfRevision>();
}

Result<std::optional<Bytes>> read_existing_pdf(LatexService& latex, const Folder& project,
                                               const std::string& root,
                                               const std::string& main_file, AnswerMemory* memory) {
    auto task = spawn([&] { return built_pdf_path(project, root, main_file, memory); }).join();
    if (!task)
        return failure(task.error());
    auto found = TRY(std::move(*task));
    if (!found)
        return std::optional<Bytes>();
    auto folder = found->path.parent_path();
    auto stem = found->path.stem().string();
    if (folder.empty() || stem.empty() || !is_valid_utf8(stem))
        return std::optional<Bytes>(std::move(found->bytes));
    // The SyncTeX file beside the PDF is preloaded through the same opening of the project.
    auto relative = relative_below(root, folder);
    auto held = relative ? open_folder_below(project, *relative) : Result<std::optional<Folder>>();
    latex.record_build(root, BuildRecord{folder, stem},
                       held && *held ? std::optional<Folder>(std::move(**held)) : std::nullopt);
    return std::optional<Bytes>(std::move(found->bytes));
}

} // namespace quillora
