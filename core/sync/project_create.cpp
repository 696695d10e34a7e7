/*
 * Creates a project on the server from a local folder and then links that folder to it. The key,
 * URL, folder and name are checked before the costly packing; name and zip then travel in one
 * multipart request, and the reply's status decides between an error and success. The id and time
 * stamp for the link file come from the reply, so its body is parsed strictly first. The link is
 * written near the end, and a failure before that leaves the folder's link file untouched by this
 * code.
 */
#include "core/sync/project_create.hpp"

#include "core/sync/packed_upload.hpp"
#include "core/sync/sync_json.hpp"
#include "core/sync/sync_link.hpp"
#include "core/sync/sync_root.hpp"
#include "core/sync/sync_text.hpp"
#include "platform/fs/folder.hpp"
#include "platform/fs/output_file.hpp"
#include "platform/fs/path_operations.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/text/trim.hpp"
#include "platform/text/unicode_text.hpp"

namespace quillora::sync {

namespace {

struct CreatedProject {
    std::string id;
    // Unset when the reply has no name or a null one; the caller then uses the name it sent.
    std::optional<std::string> name;
    std::int64_t last_modified = 0;
};

Result<CreatedProject> parse_created(const std::string& body) {
    Json value = TRY(parse_strict_json(body));
    if (!value.is_object())
        return failure("invalid type: expected struct CreatedProject");
    CreatedProject created;
    auto id = value.find("id");
    if (id == value.end())
        return failure("missing field `id`");
    if (!id->is_string())
        return failure("invalid type for `id`: expected a string");
    created.id = id->get<std::string>();
    auto name = value.find("name");
    // A null name counts as absent, but one of another type rejects the whole reply.
    if (name != value.end() && !name->is_null()) {
        if (!name->is_string())
            return failure("invalid type for `name`: expected a string");
        created.name = name->get<std::string>();
    }
    // A missing stamp and a badly typed one give different texts: {"id": "a"} ends with the
    // missing field message, {"id": "a", "lastModified": "x"} is meant for the type check below.
    auto stamp = value.find("lastModified");
    if (stamp == value.end())
        return failure("missing field `lastModified`");
    auto number = json_to_i64(*stamp);
    if (!number)
        return failure("invalid type for `lastModified`: expected a 64-bit integer");
    created.last_modified = *number;
    return created;
}

} // namespace

OrderedJson to_json(const SyncCreateResult& result) {
    OrderedJson json = OrderedJson::object();
    json["folder"] = result.folder;
    json["projectId"] = result.project_id;
    json["projectName"] = result.project_name;
    json["lastModified"] = result.last_modified;
    json["fileCount"] = result.file_count;
    json["zipBytes"] = result.zip_bytes;
    return json;
}

SyncResult<std::string> validate_project_name(std::string_view name) {
    // Callers must go on with the returned text, not their input: " Thesis " comes back as
    // "Thesis", and a name of spaces only is refused as empty.
    std::string trimmed(trim_unicode_space(name));
    if (trimmed.empty())
        return sync_error_invalid_response("project name is empty");
    if (trimmed.find_first_of("/\\") != std::string::npos)
        return sync_error_invalid_response("project name must not contain / or \\");
    // The limit counts Unicode scalar values, not bytes: 120 times "é" is 240 bytes in UTF-8 and
    // passes, while 121 plain letters fail.
    if (count_scalar_values(trimmed) > 120)
        return sync_error_invalid_response("project name is too long");
    return trimmed;
}

SyncResult<SyncCreateResult> create_project(std::string_view server_url, std::string_view api_key,
                                            std::string_view name, const std::string& project_root,
                                            const ProgressEmitter& emitter,
                                            const ShutdownCheck& shutdown,
                                            const std::filesystem::path& temp_folder) {
    TRY(check_api_key(api_key));
    std::string base = normalize_server_url(server_url);
    if (base.empty())
        return sync_error_invalid_response("server URL is empty");
    // The project folder is opened once: packing reads through it and the link file is written
    // into it, wherever its path leads meanwhile.
    // A link at that path is refused, never followed.
    std::filesystem::path root(project_root);
    auto folder = open_sync_root_to_pack(project_root);
    if (!folder)
        return std::unexpected(folder.error());
    // Checked ahead of packing, so a bad name costs no temporary zip.
    std::string trimmed = TRY(validate_project_name(name));

    // The result carries the zip's bytes in memory, so the temporary file can go right afterwards,
    // before the upload; its lock stays held in the result until this function returns.
    auto packed = TRY(
        pack_project(*folder, root, "quillora-create-", trimmed, emitter, shutdown, temp_folder));
    (void)remove_file(packed.zip_path);
    // A shutdown raised since packing ended stops the call before any request is built.
    if (shutdown.raised())
        return sync_error_shutting_down();

    http::MimePart name_part;
    name_part.name = "name";
    name_part.data = trimmed;
    auto client = TRY(build_sync_http_client(shutdown));
    auto request = client.request("POST", base + "/api/sync/projects", api_key);
    // The name is sent twice: percent-encoded here, since header values cannot carry arbitrary
    // Unicode reliably, and as plain text in the "name" part.
    request.headers.emplace_back("X-Project-Name", percent_encode_name(trimmed));
    request.parts.push_back(std::move(name_part));
    request.parts.push_back(zip_part(packed, emitter));
    auto reply = exchange(std::move(request));
    // Asked first, so that an exchange cut off by the shutdown is not reported as a network
    // failure.
    if (ended_by_shutdown(reply))
        return sync_error_shutting_down();
    if (!reply.reply_started)
        return sync_error_network("upload failed: " + reply.failure->message);

    // Once a reply has begun it is judged by its status, even if its body broke off. A 201 with a
    // lost body passes the switch and then fails in parse_created.
    ServerReply server = read_server_reply(reply);
    switch (server.status) {
    case 200:
    case 201:
        break;
    case 400:
        return sync_error_http(400, server.message.value_or("server rejected the project (400)"));
    case 401:
        return invalid_key_failure();
    case 403:
        return sync_error_http(403, "no permission to create projects with this key");
    case 404:
        return sync_error_http(404, "project creation is not available on this server");
    case 413:
        return sync_error_http(413, server.message.value_or("zip file too large"));
    default:
        return sync_error_server("server returned " + std::to_string(server.status));
    }
    auto created = parse_created(server.body);
    if (!created)
        return sync_error_invalid_response("invalid create response: " + created.error());
    // The server's version of the name wins over the one sent, and both the link file and the
    // result use it.
    std::string project_name = created->name.value_or(trimmed);
    // The link pairs the server's modification stamp with the local time of this sync.
    SyncMeta link{base, created->id, project_name, created->last_modified, now_millis()};
    TRY(write_sync_metadata(*folder, link));
    // Reported only after the link file is written, so listeners get no "done" from a call that
    // failed there.
    emit_sync_progress(emitter, "done", packed.file_count, packed.file_count);
    return SyncCreateResult{project_root,           created->id,       project_name,
                            created->last_modified, packed.file_count, packed.zip->size()};
}

} // namespace quillora::sync
