#include "core/sync/project_upload.hpp"

#include "core/sync/packed_upload.hpp"
#include "core/sync/project_download.hpp"
#include "core/sync/sent_uploads.hpp"
#include "core/sync/sync_hooks.hpp"
#include "core/sync/sync_json.hpp"
#include "core/sync/sync_link.hpp"
#include "core/sync/sync_root.hpp"
#include "core/sync/sync_text.hpp"
#include "core/sync/zip_digest.hpp"
#include "platform/fs/folder.hpp"
#include "platform/fs/output_file.hpp"
#include "platform/fs/path_operations.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/text/unicode_text.hpp"

#include <algorithm>

namespace quillora::sync {

namespace {

// A member of the reply's JSON object as a signed 64-bit integer.
std::optional<std::int64_t> integer_member(const std::string& body, const char* key) {
    auto parsed = parse_reply_json(body);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    auto found = parsed->find(key);
    if (found == parsed->end())
        return std::nullopt;
    return json_to_i64(*found);
}

} // namespace

OrderedJson to_json(const SyncUploadResult& result) {
    OrderedJson json = OrderedJson::object();
    json["lastModified"] = result.last_modified;
    json["fileCount"] = result.file_count;
    json["zipBytes"] = result.zip_bytes;
    return json;
}

namespace {

// One upload's fixed parts.
struct UploadCall {
    std::string base;
    std::string api_key;
    std::string id;
    const PackedProject& packed;
    const ProgressEmitter& emitter;
    const ShutdownCheck& shutdown;
};

// Sends the packed project as based on `base_stamp`: the server's reply, or the failure to send.
SyncResult<ServerReply> send_upload(const UploadCall& call, std::int64_t base_stamp) {
    auto client = build_sync_http_client(call.shutdown);
    if (call.shutdown.raised())
        return sync_error_shutting_down();
    if (!client)
        return std::unexpected(client.error());
    auto request = client->request(
        "POST", call.base + "/api/sync/project/" + http::encode_path_segment(call.id) + "/upload",
        call.api_key);
    request.headers.emplace_back("X-Base-LastModified", std::to_string(base_stamp));
    request.parts.push_back(zip_part(call.packed, call.emitter));
    auto reply = exchange(std::move(request));
    if (ended_by_shutdown(reply))
        return sync_error_shutting_down();
    if (!reply.reply_started)
        return sync_error_network("upload failed: " + reply.failure->message);
    return read_server_reply(reply);
}

// The server version that holds exactly one of the uploads `digests` (the project downloaded and
// compared file by file); nothing when it holds something else or cannot be read.
std::optional<std::int64_t> version_holding(const UploadCall& call,
                                            const std::vector<std::string>& digests,
                                            const std::filesystem::path& temp_folder) {
    auto zip =
        download_project_zip(call.base, call.api_key, call.id, nullptr, call.shutdown, temp_folder);
    if (!zip)
        return std::nullopt;
    auto digest = zip_file_content_digest(zip->zip_path);
    (void)remove_file(zip->zip_path);
    if (!digest || std::find(digests.begin(), digests.end(), *digest) == digests.end())
        return std::nullopt;
    return zip->last_modified;
}

// Records `stamp` as the server version the folder is based on.
SyncStatus record_version(const Folder& folder, const UploadCall& call, std::int64_t stamp) {
    auto previous = read_sync_metadata(folder);
    SyncMeta link{call.base, call.id, previous ? previous->name : call.id, stamp, now_millis()};
    return write_sync_metadata(folder, link);
}

// The command's answer to a reply other than 200.
std::unexpected<SyncError> refusal(const ServerReply& server) {
    switch (server.status) {
    case 400:
    case 413:
        return sync_error_http(static_cast<std::uint16_t>(server.status),
                               server.message.value_or("server rejected the upload (" +
                                                       std::to_string(server.status) + ")"));
    case 401:
        return invalid_key_failure();
    case 403:
        return sync_error_http(403, "no write access to this project");
    case 404:
        return sync_error_http(404, "project not found on the server");
    case 409: {
        auto current = integer_member(server.body, "currentLastModified");
        if (!current)
            return sync_error_invalid_response("conflict response is missing currentLastModified");
        return sync_error_conflict(*current,
                                   server.message.value_or("project has changed on the server"));
    }
    default:
        return sync_error_server("server returned " + std::to_string(server.status));
    }
}

// Removes the temporary zip when the command ends, whichever way.
struct ZipRemoval {
    const std::filesystem::path& path;
    ~ZipRemoval() { (void)remove_file(path); }
};

} // namespace

SyncResult<SyncUploadResult>
upload_project(std::string_view server_url, std::string_view api_key, std::string_view project_id,
               std::int64_t base_last_modified, const std::string& project_root,
               const ProgressEmitter& emitter, const ShutdownCheck& shutdown,
               const std::filesystem::path& temp_folder,
               const std::filesystem::path& intent_folder) {
    auto [base, id] = TRY(project_address(server_url, api_key, project_id));
    // The project folder is opened once: packing reads through it and the link file is written
    // into it, wherever its path leads meanwhile. A link at that path is refused, never followed.
    std::filesystem::path root(project_root);
    auto folder = open_sync_root_to_pack(project_root);
    if (!folder)
        return std::unexpected(folder.error());

    auto packed =
        TRY(pack_project(*folder, root, "quillora-upload-", id, emitter, shutdown, temp_folder));
    ZipRemoval removal{packed.zip_path};
    UploadCall call{base, std::string(api_key), id, packed, emitter, shutdown};
    // Noted before it is sent: should the program end after the service took it and before the
    // link file moves on, the next upload recognises the server's version as this one.
    // Only uploads noted before this one can be the server's version unrecorded: this one was
    // refused if the answer is a 409.
    auto earlier = uploads_sent_on(intent_folder, base, id, base_last_modified);
    std::optional<std::string> digest;
    if (!intent_folder.empty())
        if (auto made = zip_content_digest(*packed.zip); made) {
            digest = *made;
            (void)note_upload_sent(intent_folder, base, id, base_last_modified, *digest);
        }
    auto server = TRY(send_upload(call, base_last_modified));
    sync_step("upload-answered");
    if (server.status == 409 && !intent_folder.empty()) {
        // Refused as based on an older version: when the server's version is exactly an upload
        // noted on this base, it is this program's own, taken before the link file could record
        // it; the link records it first, and the upload goes again on it.
        auto taken = earlier.empty() ? std::nullopt : version_holding(call, earlier, temp_folder);
        if (taken) {
            TRY(record_version(*folder, call, *taken));
            forget_sent_uploads(intent_folder, base, id);
            if (digest)
                (void)note_upload_sent(intent_folder, base, id, *taken, *digest);
            server = TRY(send_upload(call, *taken));
        }
    }
    if (server.status != 200)
        return refusal(server);
    auto stamp = integer_member(server.body, "lastModified");
    if (!stamp)
        return sync_error_invalid_response("upload response is missing lastModified");
    // The service took it: the link records that first, before anything else can fail.
    TRY(record_version(*folder, call, *stamp));
    forget_sent_uploads(intent_folder, base, id);
    std::uint64_t zip_bytes = packed.zip->size();
    emit_sync_progress(emitter, "done", zip_bytes, zip_bytes);
    return SyncUploadResult{*stamp, packed.file_count, zip_bytes};
}

} // namespace quillora::sync
