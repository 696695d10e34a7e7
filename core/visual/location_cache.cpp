/*
 * Keeps the parsed boxes of at most eight files in one process-wide list. A lookup takes the
 * file's status, searches the list under the mutex and, on a miss, reads and parses with the mutex
 * released, so that a long parse does not hold up other callers. The boxes are shared and
 * immutable, so an entry dropped from the list lives on for callers that still hold it.
 */
#include "core/visual/location_cache.hpp"

#include "platform/fs/file_io.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/json/json_store.hpp"

#include <deque>
#include <mutex>
#include <string>

namespace quillora {

namespace {

constexpr std::size_t k_kept_files = 8;

struct CachedFile {
    std::string path;
    FileInfo info;
    std::shared_ptr<const std::vector<SourceBox>> boxes;
};

bool same_version(const FileInfo& a, const FileInfo& b) {
    return a.same_file(b) && a.size == b.size && a.modified.tv_sec == b.modified.tv_sec &&
           a.modified.tv_nsec == b.modified.tv_nsec;
}

struct Cache {
    std::mutex mutex;
    std::deque<CachedFile> files; // most recent first
};

Cache& cache() {
    static auto* instance = new Cache();
    return *instance;
}

} // namespace

Result<std::shared_ptr<const std::vector<SourceBox>>>
cached_locations(const std::filesystem::path& locations_file) {
    // Taken before the read: if the file is replaced in between, the entry carries the older
    // status, the next lookup does not match it and the file is parsed again.
    auto info = TRY(file_info(locations_file, Links::NoFollow));
    std::string key = locations_file.native();
    {
        std::lock_guard lock(cache().mutex);
        for (const auto& file : cache().files)
            if (file.path == key && same_version(file.info, info))
                return file.boxes;
    }
    auto bytes = TRY(read_file_no_follow(locations_file));
    auto json = TRY(
        parse_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    auto boxes = std::make_shared<const std::vector<SourceBox>>(TRY(source_boxes_from_json(json)));
    std::lock_guard lock(cache().mutex);
    // Removes an older version of this file, or the entry of a caller that parsed it at the same
    // time, so that a path has one entry at most.
    std::erase_if(cache().files, [&](const CachedFile& file) { return file.path == key; });
    cache().files.push_front(CachedFile{key, info, boxes});
    if (cache().files.size() > k_kept_files)
        cache().files.pop_back();
    return boxes;
}

} // namespace quillora
