/*
 * Keeps the digests of a project's recent uploads in one JSON file, whose name is derived from the
 * server URL and project id. Noting and looking up both go through uploads_on, which picks the
 * entries of one base: a note writes that list back with the new digest at its end, and a lookup
 * returns the digests alone. Nothing stays in memory between calls, so each one starts from the
 * file.
 */
#include "core/sync/sent_uploads.hpp"

#include "core/sync/sync_json.hpp"
#include "platform/fs/output_file.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/hash.hpp"
#include "platform/json/json_store.hpp"
#include "platform/json/stored_record.hpp"

namespace quillora::sync {

namespace {

namespace fs = std::filesystem;

// The most uploads kept for one base: later ones push the oldest out.
constexpr std::size_t k_kept_uploads = 8;

// The newline keeps the two parts apart: without it "a" with "bc" and "ab" with "c" would share a
// name. Hashing also keeps a URL's slashes out of the file name.
fs::path record_path(const fs::path& folder, const std::string& server_url,
                     const std::string& project_id) {
    return folder /
           ("upload-" + sha256_hex(server_url + "\n" + project_id).substr(0, 32) + ".json");
}

// The noted uploads on `base` of a record that names this project.
Json uploads_on(const fs::path& path, const std::string& server_url, const std::string& project_id,
                std::int64_t base) {
    Json kept = Json::array();
    auto bytes = read_small_regular_file(path, 1 << 20);
    // A missing or unreadable file counts as nothing noted, so a first upload is no error.
    if (!bytes)
        return kept;
    auto record = parse_stored_json(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
        path.native());
    // The record repeats the URL and id behind its hashed name; unless both match, its uploads are
    // ignored.
    if (!record || !record->is_object() || record->value("serverUrl", "") != server_url ||
        record->value("projectId", "") != project_id || !record->contains("uploads") ||
        !(*record)["uploads"].is_array())
        return kept;
    for (const auto& upload : (*record)["uploads"]) {
        if (!upload.is_object() || !upload.contains("base") || !upload.contains("digest") ||
            !upload["digest"].is_string())
            continue;
        // Entries of another base are left out here, and so vanish from the file at the next note:
        // with two uploads on base 5, a note on base 6 writes a list of one.
        if (json_to_i64(upload["base"]) == base)
            kept.push_back(upload);
    }
    return kept;
}

} // namespace

Status note_upload_sent(const fs::path& folder, const std::string& server_url,
                        const std::string& project_id, std::int64_t base,
                        const std::string& digest) {
    if (folder.empty())
        return {};
    TRY(create_folders(folder));
    auto path = record_path(folder, server_url, project_id);
    Json uploads = uploads_on(path, server_url, project_id, base);
    uploads.push_back(Json{{"base", base}, {"digest", digest}});
    // New entries go to the end, so the first is the oldest: a ninth upload erases entry 0 and
    // leaves eight.
    while (uploads.size() > k_kept_uploads)
        uploads.erase(uploads.begin());
    Json record{{"serverUrl", server_url}, {"projectId", project_id}, {"uploads", uploads}};
    auto text = TRY(to_stored_json(record));
    return write_file_atomic(path, text);
}

std::vector<std::string> uploads_sent_on(const fs::path& folder, const std::string& server_url,
                                         const std::string& project_id, std::int64_t base) {
    std::vector<std::string> digests;
    if (folder.empty())
        return digests;
    // uploads_on lets through only entries whose digest is a string, which get<std::string>()
    // relies on.
    for (const auto& upload :
         uploads_on(record_path(folder, server_url, project_id), server_url, project_id, base))
        digests.push_back(upload["digest"].get<std::string>());
    return digests;
}

void forget_sent_uploads(const fs::path& folder, const std::string& server_url,
                         const std::string& project_id) {
    if (!folder.empty())
        (void)remove_file(record_path(folder, server_url, project_id));
}

} // namespace quillora::sync
