/*
 * Fetches a web project as a zip and turns it into a linked project folder under the destination.
 * The zip is streamed to a temporary file first, then unpacked by a separate task into the hidden
 * folder, where the link to the web project is also written before the rename that makes the
 * project visible. From the intent onwards, each failure undoes the steps already taken, and the
 * intent is ended only after the folder was renamed, was removed, or could not be made. A later
 * start can finish that cleanup from the intents still on disk.
 */
#include "core/sync/project_download.hpp"

#include "core/sync/own_folder.hpp"
#include "core/sync/sync_client.hpp"
#include "core/sync/sync_hooks.hpp"
#include "core/sync/sync_intents.hpp"
#include "core/sync/sync_link.hpp"
#include "core/sync/sync_text.hpp"
#include "core/sync/temp_zip.hpp"
#include "core/sync/zip_extract.hpp"
#include "platform/fs/file.hpp"
#include "platform/fs/folder.hpp"
#include "platform/fs/folders.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/fs/path_operations.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/fs/remove_tree.hpp"
#include "platform/fs/tree_writer.hpp"
#include "platform/runtime/thread_pool.hpp"
#include "platform/text/lossy_utf8.hpp"
#include "platform/text/unicode_text.hpp"
#include "platform/uuid.hpp"

#include <limits>

namespace quillora::sync {

namespace {

// The result is dropped on purpose: callers are either returning an error of their own, which a
// failed removal must not replace, or already have the project in place.
void remove_file_quietly(const std::filesystem::path& path) {
    (void)remove_file(path);
}

// Renames the whole project folder `made` (in the open `destination`) to the folder name, or the
// name followed by " (2)", " (3)", ... when something already has it: one rename that never
// replaces anything, so an existing folder is never written into. Gives the name taken.
SyncResult<std::string> put_in_place(const Folder& destination, const OwnFolder& made,
                                     const std::string& base_name) {
    // With "Notes" and "Notes (2)" taken, the loop tries both, finds them there and settles on
    // "Notes (3)".
    std::string candidate = base_name;
    for (std::uint64_t n = 2;; ++n) {
        // This look only saves a useless rename. The rename itself decides, since the name can be
        // taken between the two calls.
        auto there = destination.info(candidate.c_str());
        if (!there) {
            auto renamed = destination.rename(made.name.c_str(), destination, candidate.c_str(),
                                              Replace::Never);
            if (renamed)
                return candidate;
            // If the name exists now, something else took it after the look above, so the next
            // number is tried. If it is still absent, the rename failed for another reason, and
            // going on would only repeat that failure under new names.
            if (!destination.info(candidate.c_str()))
                return sync_error_io("failed to create project folder: " + renamed.error());
        }
        // Built from `base_name` and not from the last candidate, so that suffixes do not pile up
        // as "Notes (2) (3)".
        candidate = base_name + " (" + std::to_string(n) + ")";
    }
}

} // namespace

OrderedJson to_json(const SyncDownloadResult& result) {
    OrderedJson json = OrderedJson::object();
    json["folder"] = result.folder;
    json["projectName"] = result.project_name;
    json["lastModified"] = result.last_modified;
    json["fileCount"] = result.file_count;
    return json;
}

// `on_head` judges the reply and makes the file, `on_body` fills it, and the checks after
// `exchange` turn what happened into one result. Both callbacks work on this function's locals by
// reference. On success the file is closed but stays on disk, and the caller has to remove it.
SyncResult<DownloadedZip>
download_project_zip(const std::string& base_url, std::string_view api_key,
                     const std::string& project_id, const ProgressEmitter& emitter,
                     const ShutdownCheck& shutdown, const std::filesystem::path& temp_folder) {
    auto client = TRY(build_sync_http_client());
    auto request = client.request("GET",
                                  base_url + "/api/sync/project/" +
                                      http::encode_path_segment(project_id) + "/download",
                                  api_key);
    // The size limit is lifted because the body goes to disk piece by piece and is not gathered in
    // memory.
    request.max_body = std::numeric_limits<std::uint64_t>::max();
    request.cancelled = shutdown.callback();

    DownloadedZip zip;
    std::optional<File> file;
    // A callback can only answer false, so it leaves the real cause here. Without it, a full disk
    // would be reported as an interrupted download.
    std::optional<SyncError> own_failure;
    std::uint64_t received = 0, total = 0;
    ProgressThrottle throttle;

    auto on_head = [&](const ReplyHead& head) {
        if (head.status != 200)
            return false; // the body of a refused reply is not read
        auto stamp_text = head.header("x-project-lastmodified");
        std::optional<std::int64_t> stamp;
        if (stamp_text && is_visible_header_value(*stamp_text))
            stamp = parse_signed_decimal(*stamp_text);
        // A stamp that is absent and one that does not parse end the same way. The download cannot
        // go on without it, as it becomes part of the project's link.
        if (!stamp) {
            own_failure =
                sync_error_invalid_response("response is missing X-Project-LastModified").error();
            return false;
        }
        zip.last_modified = *stamp;
        // The name is optional: without a usable header the project id stands in, and the folder
        // name is later made from it.
        auto name = head.header("x-project-name");
        zip.project_name =
            name && is_visible_header_value(*name) ? percent_decode_header(*name) : project_id;
        // The length serves progress alone. When it is missing or unreadable, `total` stays 0 and
        // the transfer goes on.
        auto length = head.header("content-length");
        if (length && is_visible_header_value(*length))
            total = parse_unsigned_decimal(*length).value_or(0);
        auto created = create_temp_zip("quillora-sync-", project_id, temp_folder);
        if (!created) {
            own_failure = sync_error_io("failed to create temp file: " + created.error()).error();
            return false;
        }
        // From here on `file` holds a value, which is how `abandon` knows there is a file to
        // remove.
        zip.zip_path = std::move(created->path);
        zip.lock = std::move(created->lock);
        file.emplace(std::move(created->file));
        return true;
    };
    request.on_body = [&](std::string_view piece) {
        if (piece.empty())
            return true;
        // `file` is empty until `on_head` has accepted the reply, so this callback depends on
        // being called after it.
        if (auto written = file->write_all(piece); !written) {
            own_failure = sync_error_io("failed to write download: " + written.error()).error();
            return false;
        }
        received += piece.size();
        // Reports between pieces are throttled, so the last bytes may go unreported here. The
        // report after the file is closed gives the final figure.
        if (throttle.due())
            emit_sync_progress(emitter, "download", received, total);
        return true;
    };

    auto reply = exchange(std::move(request), on_head);
    auto abandon = [&](SyncError error) -> SyncResult<DownloadedZip> {
        if (file) {
            (void)file->close();
            remove_file_quietly(zip.zip_path);
        }
        return std::unexpected(std::move(error));
    };
    // Cancellation is tested first, because a transfer stopped before the reply began would
    // otherwise be reported as a server that cannot be reached.
    if (reply.failure && reply.failure->error == http::Error::Cancelled)
        return abandon(sync_error_shutting_down().error());
    // The message is read from `reply.failure`, so this relies on `exchange` setting a failure
    // whenever no reply has started.
    if (!reply.reply_started)
        return abandon(
            sync_error_network("could not reach server: " + reply.failure->message).error());
    // The status comes before both kinds of failure: `on_head` refuses anything but 200 without
    // setting `own_failure`, so a 403 must get its message here.
    switch (reply.head.status) {
    case 200:
        break;
    case 401:
        return abandon(invalid_key_failure().error());
    case 403:
        return abandon(sync_error_http(403, "no read access to this project").error());
    case 404:
        return abandon(sync_error_http(404, "project not found on the server").error());
    default:
        return abandon(
            sync_error_server("server returned " + std::to_string(reply.head.status)).error());
    }
    // Checked ahead of `reply.failure`, since a callback that stops the transfer knows the cause
    // better than the HTTP layer does.
    if (own_failure)
        return abandon(std::move(*own_failure));
    if (reply.failure)
        return abandon(
            sync_error_network("download interrupted: " + reply.failure->message).error());
    if (!file) // a reply that ended before its head was handed over
        return abandon(sync_error_network("download interrupted: no reply body").error());
    // A write error may show only on closing, so the zip does not count as complete until this
    // succeeds.
    if (auto closed = file->close(); !closed)
        return abandon(sync_error_io("failed to flush download: " + closed.error()).error());
    emit_sync_progress(emitter, "download", received, total);
    return zip;
}

SyncResult<SyncDownloadResult>
download_project(std::string_view server_url, std::string_view api_key, std::string_view project_id,
                 const std::string& destination_dir, const ProgressEmitter& emitter,
                 const ShutdownCheck& shutdown, const std::filesystem::path& temp_folder,
                 const std::filesystem::path& intent_folder) {
    auto [base, id] = TRY(project_address(server_url, api_key, project_id));

    auto zip = TRY(download_project_zip(base, api_key, id, emitter, shutdown, temp_folder));
    // `DownloadedZip` does not delete its file by itself, so each way out from here on has to call
    // this.
    auto remove_zip = [&] { remove_file_quietly(zip.zip_path); };

    std::filesystem::path destination(destination_dir);
    if (auto created = create_folders(destination); !created) {
        remove_zip();
        return sync_error_io("failed to create destination folder: " + created.error());
    }
    auto parent = Folder::open(destination);
    if (!parent) {
        remove_zip();
        return sync_error_io("failed to create project folder: " + parent.error());
    }
    // The project is made aside, in a hidden folder of a name of this call alone, and takes its
    // place in one rename once it is whole; an intent names the hidden folder first, so that the
    // next start removes it when this call is ended before it is in place.
    const std::string aside =
        k_download_aside_prefix + std::to_string(now_millis()) + "-" + new_uuid_v4().substr(0, 8);
    // `settle_left_downloads` reads these two keys back, so a change to either has to be made in
    // both places.
    Json record{{"folder", lossy_path_text(destination)}, {"name", aside}};
    auto intent = SyncIntent::begin(intent_folder, k_download_intent, record);
    if (!intent) {
        remove_zip();
        return sync_error_io("failed to create project folder: " + intent.error());
    }
    auto made = OwnFolder::make(*parent, aside);
    // An error means the folder could not be made; an empty value means the name already exists.
    // In both cases there is no folder of this call to remove, so only the intent and the zip are
    // undone.
    if (!made || !*made) {
        intent->end();
        remove_zip();
        return sync_error_io("failed to create project folder: " +
                             (made ? os_error_text(EEXIST) : made.error()));
    }
    const OwnFolder& project = **made;
    auto folder = destination / aside;
    // The folder goes before its intent: if the process is killed between the two, the intent
    // still names what is left.
    auto discard = [&](SyncError error) -> SyncResult<SyncDownloadResult> {
        project.remove_quietly(*parent);
        intent->end();
        remove_zip();
        return std::unexpected(std::move(error));
    };
    // The folder must still be the one made, where it was made: one moved away or swapped for a
    // link meanwhile fails the download, and nothing is written through what took its place.
    auto moved = [&] {
        return discard(sync_error_io("failed to create folder: " + folder.string() + ": " +
                                     TreeWriter::k_moved_text)
                           .error());
    };

    // The task gets its own copies of what it uses. The folder's identity goes along with the
    // path, as a path alone cannot tell this folder from another put in its place.
    auto task = spawn(
        [zip_path = zip.zip_path, target = folder, identity = project.identity, emitter, shutdown] {
            return extract_project_zip(zip_path, target, emitter, shutdown, identity);
        });
    auto extracted = task.join();
    // Two results are nested here: the outer one fails when the task itself failed, the inner one
    // when the extraction did, and that error is passed on unchanged.
    if (!extracted)
        return discard(sync_error_io("extraction task failed: " + extracted.error()).error());
    if (!*extracted)
        return discard(extracted->error());
    std::uint32_t files = **extracted;
    if (!project.in_place(*parent))
        return moved();

    // The link carries the service's stamp for the project and, separately, the local time of this
    // download. It is written through the open folder, not by path.
    SyncMeta link{base, id, zip.project_name, zip.last_modified, now_millis()};
    if (auto written = write_sync_metadata(project.folder, link); !written)
        return discard(written.error());
    sync_step("download-linked");
    // Asked again because the rename below goes by name: a folder swapped in while the link was
    // written would be published as the project.
    if (!project.in_place(*parent))
        return moved();
    auto placed = put_in_place(*parent, project, project_folder_name(zip.project_name));
    if (!placed)
        return discard(placed.error());
    sync_step("download-placed");
    // A kill between the rename and this line does no harm: the next start finds no folder of the
    // hidden name and drops the intent.
    intent->end();
    remove_zip();
    emit_sync_progress(emitter, "done", files, files);
    // The folder is the name really taken, such as "Notes (2)", while the project name stays the
    // one the service gave.
    return SyncDownloadResult{lossy_path_text(destination / *placed), zip.project_name,
                              zip.last_modified, files};
}

void settle_left_downloads(const std::filesystem::path& intent_folder,
                           std::chrono::system_clock::time_point started,
                           const std::function<bool()>& stop) {
    // The answer decides what becomes of the intent: true when nothing is left to do for it, false
    // when the folder may still be there.
    auto settle = [](const Json& record, const std::optional<Json>&) {
        if (!record.is_object() || !record.contains("folder") || !record["folder"].is_string() ||
            !record.contains("name") || !record["name"].is_string())
            return true; // not ours to act on
        const auto name = record["name"].get<std::string>();
        // What follows is a recursive removal, so the name must have the download prefix and be a
        // direct child of the folder. ".quillora-download-1/../Docs" has the prefix but is turned
        // down for its slash.
        if (!name.starts_with(k_download_aside_prefix) || name.find('/') != std::string::npos)
            return true;
        auto parent = Folder::open(record["folder"].get<std::string>());
        if (!parent)
            return true; // the destination is gone, and the hidden folder with it
        auto left = parent->open_folder_if_real(name.c_str());
        // If the folder cannot be opened, the intent is settled only when nothing has that name;
        // otherwise it is kept.
        if (!left)
            return !parent->info(name.c_str()).has_value();
        if (!*left)
            return true; // no folder of ours there
        // The removal is tied to the identity of the folder just opened, not to the name alone.
        // Failing to get the identity or to remove the tree gives false.
        auto identity = (*left)->identity();
        return identity && remove_tree_in(*parent, name, *identity).has_value();
    };
    settle_left_intents(intent_folder, k_download_intent, started, settle, stop);
}

} // namespace quillora::sync
