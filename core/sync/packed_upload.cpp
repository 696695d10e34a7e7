/*
 * Turns an open project folder into a zip held in memory, wraps that zip as a multipart part, and
 * condenses the server's answer. Packing writes a temporary file on a pool thread and a second
 * pool task loads it whole. The bytes are shared, so the part can go on streaming them after the
 * PackedProject is gone. Once the temporary file exists, failures pass through one helper that
 * removes it.
 */
#include "core/sync/packed_upload.hpp"

#include "core/sync/sync_json.hpp"
#include "core/sync/sync_text.hpp"
#include "core/sync/temp_zip.hpp"
#include "core/sync/zip_pack.hpp"
#include "platform/fs/output_file.hpp"
#include "platform/fs/path_operations.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/runtime/thread_pool.hpp"
#include "platform/text/lossy_utf8.hpp"

#include <limits>

namespace quillora::sync {

SyncResult<PackedProject> pack_project(const Folder& root, const std::filesystem::path& root_path,
                                       std::string_view temp_prefix, const std::string& name,
                                       const ProgressEmitter& emitter,
                                       const ShutdownCheck& shutdown,
                                       const std::filesystem::path& temp_folder) {
    auto temp = create_temp_zip(temp_prefix, name, temp_folder);
    if (!temp)
        return sync_error_io("failed to create zip: " + temp.error());
    auto zip_path = temp->path;
    auto lock = temp->lock;
    auto discard = [&](SyncError error) -> SyncResult<PackedProject> {
        (void)remove_file(zip_path);
        return std::unexpected(std::move(error));
    };
    // The job below copies its captures and sees them as const; through a shared pointer it can
    // still move the File itself into the packing call.
    auto zip_file = std::make_shared<File>(std::move(temp->file));
    // The job is joined before this returns, so the borrowed folder outlives it.
    const Folder* project = &root;
    auto packed =
        spawn([=] {
            return zip_project_folder(emitter, *project, root_path, std::move(*zip_file), shutdown);
        }).join();
    // There are two layers of failure: the outer one is the pool task itself, the inner one the
    // packing it ran.
    if (!packed)
        return discard(sync_error_io("packing task failed: " + packed.error()).error());
    if (!*packed)
        return discard(packed->error());
    // Catches a shutdown raised when packing had already succeeded, before the zip is loaded.
    if (shutdown.raised())
        return discard(sync_error_shutting_down().error());
    auto bytes =
        spawn([=] {
            // The limit is the largest 64-bit value, so the zip's size is not capped here and
            // memory must hold it all.
            return read_small_regular_file(zip_path, std::numeric_limits<std::uint64_t>::max());
        }).join();
    if (!bytes)
        return discard(sync_error_io("zip read task failed: " + bytes.error()).error());
    if (!*bytes)
        return discard(sync_error_io("failed to read packed zip: " + bytes->error()).error());
    auto zip = std::make_shared<std::string>((*bytes)->begin(), (*bytes)->end());
    return PackedProject{**packed, std::move(zip), zip_path, std::move(lock)};
}

http::MimePart zip_part(const PackedProject& packed, const ProgressEmitter& emitter) {
    // The callback below shares ownership of this stream, which therefore lives as long as the
    // part that reads from it.
    auto stream = std::make_shared<UploadChunkStream>(emitter, packed.zip, packed.zip->size());
    http::MimePart part;
    part.name = "zip";
    part.file_name = "project.zip";
    part.content_type = "application/zip";
    part.size = packed.zip->size();
    part.read = [stream](char* buffer, std::size_t capacity) {
        return stream->read(buffer, capacity);
    };
    return part;
}

ServerReply read_server_reply(const Exchange& reply) {
    ServerReply server;
    server.status = reply.head.status;
    // A reply that broke off keeps its status but passes on no partial body.
    if (!reply.failure)
        server.body = lossy_utf8(reply.body);
    auto parsed = parse_reply_json(server.body);
    if (parsed && parsed->is_object()) {
        // A "message" of another type, as in {"message": 5}, is ignored, so callers fall back to
        // their own text.
        auto message = parsed->find("message");
        if (message != parsed->end() && message->is_string())
            server.message = message->get<std::string>();
    }
    return server;
}

} // namespace quillora::sync
