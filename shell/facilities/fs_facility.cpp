// The page's file-system facility. Every path is resolved (links followed, ".." applied) and
// checked against the application's file scope before anything is read or written; the
// operation then works on the resolved path, so what was checked is what is used.

#include "platform/fs/atomic_write.hpp"
#include "platform/fs/file_io.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/folder.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/fs/remove_tree.hpp"
#include "platform/text/lossy_utf8.hpp"
#include "shell/facilities/facility_table.hpp"

#include <algorithm>

namespace quillora {

namespace {

// For operations on a file's contents: they get the path with links resolved. A missing argument
// or a path the scope refuses ends the operation before it touches the file.
Result<std::filesystem::path> scoped(CommandCall& call, std::string_view key) {
    std::string path = TRY(call.text(key));
    return call.app().file_scope().resolve(path);
}

// For rename and remove, which act on the entry itself and not on what a link points to; the link
// test in remove_entry depends on this.
Result<std::filesystem::path> scoped_entry(CommandCall& call, std::string_view key) {
    std::string path = TRY(call.text(key));
    return call.app().file_scope().resolve_entry(path);
}

// A missing argument means false, so writing replaces and removing is not recursive unless the
// page asks for it.
Result<bool> flag(CommandCall& call, std::string_view key) {
    std::optional<bool> value = TRY(call.optional_boolean(key));
    return value.value_or(false);
}

std::string text_reply(const std::string& text) {
    // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
    // throw. Characters outside ASCII are written as they are.
    return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The lines of a text, without their "\n" or "\r\n" ends; a final line end adds no empty line.
Json split_lines(std::string_view text) {
    // "a\r\n\nb\n" gives "a", "" and "b", and an empty text gives an empty array. A "\r" within a
    // line stays, but one at the very end of the text is dropped even without "\n".
    Json lines = Json::array();
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(std::string(line));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Replaces (or extends) the file through a temporary file renamed over it in the same folder.
Status write_scoped(const std::filesystem::path& target, Bytes bytes, bool append) {
    // Appending rewrites the whole file: 3 bytes there and 2 new ones are written as 5, so the old
    // contents must fit in memory. When the file does not exist yet, the new bytes are written
    // alone.
    if (append) {
        auto existing = read_file_if_present(target);
        if (!existing)
            return failure(existing.error());
        if (existing->bytes) {
            Bytes joined = std::move(*existing->bytes);
            joined.insert(joined.end(), bytes.begin(), bytes.end());
            bytes = std::move(joined);
        }
    }
    // Comes before the existence test, because a folder exists too and would otherwise be passed
    // to replace_file_contents.
    if (is_directory_following_links(target))
        return failure(os_error_text(EISDIR));
    if (exists_following_links(target))
        return replace_file_contents(target, bytes);
    return write_file_atomic(target, std::span<const std::uint8_t>(bytes));
}

Result<Json> read_folder(const std::filesystem::path& path) {
    Folder folder = TRY(Folder::open(path));
    Json entries = Json::array();
    // An empty entry ends the loop. A read error part of the way through fails the whole listing
    // instead of returning a partial one.
    while (auto entry = TRY(folder.next())) {
        // The type is that of the entry itself, so a link to a folder has only isSymlink set. An
        // entry of some further type has all three false.
        entries.push_back({{"name", lossy_utf8(entry->name_view())},
                           {"isDirectory", entry->type == EntryType::Folder},
                           {"isFile", entry->type == EntryType::File},
                           {"isSymlink", entry->type == EntryType::Link}});
    }
    // Folder order is arbitrary, so the names are sorted to give a stable listing. They compare by
    // bytes: "B" comes before "a".
    std::sort(entries.begin(), entries.end(),
              [](const Json& a, const Json& b) { return a["name"] < b["name"]; });
    return entries;
}

Status remove_entry(const std::filesystem::path& entry, bool recursive) {
    std::error_code error;
    // A link to a folder fails the first test and goes to the other branch, where only the link is
    // removed and the folder behind it stays. Without that test a recursive removal would be
    // called on the link.
    if (!is_symlink_entry(entry) && is_directory_following_links(entry)) {
        if (recursive)
            return remove_tree(entry);
        // This removes only an empty folder; one with entries sets `error`, which is reported
        // below.
        std::filesystem::remove(entry, error);
    } else if (!std::filesystem::remove(entry, error) && !error) {
        return failure(os_error_text(ENOENT));
    }
    if (error)
        return failure(os_error_text(error));
    return {};
}

} // namespace

void add_fs_facility(FacilityTable& table) {
    // A path the scope refuses gives an error, not false, so the page can tell the two apart.
    table.add_sync("plugin:fs|exists", [](CommandCall& call) -> CommandOutcome {
        std::filesystem::path path = TRY(scoped(call, "path"));
        return Reply(Json(exists_following_links(path)));
    });
    table.add_sync("plugin:fs|read_file", [](CommandCall& call) -> CommandOutcome {
        std::filesystem::path path = TRY(scoped(call, "path"));
        // The path is already resolved, so a link found there now appeared after the check; it is
        // not followed.
        Bytes bytes = TRY(read_file_no_follow(path));
        std::string text;
        // Room for three digits and a comma per byte and for the two brackets: 3 bytes reserve 14
        // characters, and [255,255,255] takes 13. The text is built directly, without a JSON value
        // for each byte.
        text.reserve(bytes.size() * 4 + 2);
        append_json_byte_array(text, bytes);
        return Reply::raw(std::move(text));
    });
    table.add_sync("plugin:fs|read_text_file", [](CommandCall& call) -> CommandOutcome {
        std::filesystem::path path = TRY(scoped(call, "path"));
        Bytes bytes = TRY(read_file_no_follow(path));
        std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return Reply::raw(text_reply(lossy_utf8(raw)));
    });
    table.add_sync("plugin:fs|read_text_file_lines", [](CommandCall& call) -> CommandOutcome {
        std::filesystem::path path = TRY(scoped(call, "path"));
        Bytes bytes = TRY(read_file_no_follow(path));
        std::string text =
            lossy_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        // Cutting at "\r" and "\n" never splits a multi-byte character, so lines of valid UTF-8
        // stay valid and the strict dump does not throw on them.
        return Reply::raw(split_lines(text).dump());
    });
    table.add_sync("plugin:fs|read_dir", [](CommandCall& call) -> CommandOutcome {
        std::filesystem::path path = TRY(scoped(call, "path"));
        return to_outcome(read_folder(path));
    });
    table.add_sync("plugin:fs|write_file", [](CommandCall& call) -> CommandOutcome {
        std::filesystem::path path = TRY(scoped(call, "path"));
        Bytes data = TRY(call.bytes("data"));
        // Every argument is read before the write, so a malformed one leaves the file unchanged.
        bool append = TRY(flag(call, "append"));
        return to_outcome(write_scoped(path, std::move(data), append));
    });
    table.add_sync("plugin:fs|write_text_file", [](CommandCall& call) -> CommandOutcome {
        std::filesystem::path path = TRY(scoped(call, "path"));
        std::string data = TRY(call.text("data"));
        bool append = TRY(flag(call, "append"));
        // The string's bytes are written as they are, with no conversion of line ends.
        return to_outcome(write_scoped(path, Bytes(data.begin(), data.end()), append));
    });
    table.add_sync("plugin:fs|copy_file", [](CommandCall& call) -> CommandOutcome {
        std::filesystem::path from = TRY(scoped(call, "fromPath"));
        std::filesystem::path to = TRY(scoped(call, "toPath"));
        // Both paths have passed the scope check before anything is read. The source is held in
        // memory whole, and only its contents go to the target, which is replaced if it exists.
        Bytes bytes = TRY(read_file_no_follow(from));
        return to_outcome(write_scoped(to, std::move(bytes), false));
    });
    table.add_sync("plugin:fs|rename", [](CommandCall& call) -> CommandOutcome {
        std::filesystem::path from = TRY(scoped_entry(call, "oldPath"));
        std::filesystem::path to = TRY(scoped_entry(call, "newPath"));
        std::error_code error;
        // An existing file at the new path is replaced without a question. A move to another file
        // system fails with the system's error, as nothing here falls back to copying.
        std::filesystem::rename(from, to, error);
        if (error)
            return std::unexpected(Json(os_error_text(error)));
        // Success has no value to return, so the page receives null.
        return Reply(Json(nullptr));
    });
    table.add_sync("plugin:fs|remove", [](CommandCall& call) -> CommandOutcome {
        std::filesystem::path entry = TRY(scoped_entry(call, "path"));
        bool recursive = TRY(flag(call, "recursive"));
        return to_outcome(remove_entry(entry, recursive));
    });
}

} // namespace quillora
