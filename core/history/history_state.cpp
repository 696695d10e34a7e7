/*
 * Reads, writes and locks the small JSON record that a project's history keeps beside its files.
 * Loading first refuses links on the way, then reads the text through the already opened project
 * folder and decodes it field by field; saving makes the same link check and streams the text into
 * an atomic write. Loading and saving take no lock, so a caller that changes the state takes the
 * lock first, loads, edits, saves and only then lets the guard go. One process-wide registry hands
 * out one lock object per repository key. The warning setters follow that whole sequence and drop
 * their text when a step of it fails.
 */
#include "core/history/history_state.hpp"

#include "core/backend/counted_read.hpp"
#include "core/backend/shutdown_check.hpp"
#include "core/history/repository_place.hpp"
#include "core/projects/project_handle.hpp"

#include "platform/fs/atomic_write.hpp"
#include "platform/fs/folder.hpp"
#include "platform/fs/folders.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/json/byte_array.hpp"
#include "platform/json/json_cursor.hpp"
#include "platform/json/json_store.hpp"
#include "platform/json/record_fields.hpp"
#include "platform/json/stored_record.hpp"
#include "platform/json/text_pieces.hpp"
#include "platform/text/lossy_utf8.hpp"

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <mutex>
#include <unordered_map>

namespace quillora {

namespace {

// Quotes and escapes `text` as a JSON string, leaving non-ASCII characters as UTF-8. Bytes that
// are not valid UTF-8 are replaced instead of making dump throw, so a bad message or path cannot
// stop a save, and the reader, which refuses invalid UTF-8, can take the text back.
void append_string(std::string& out, const std::string& text) {
    out += Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

void append_indent(std::string& out, int level) {
    out.append(static_cast<std::size_t>(level) * 2, ' ');
}

// `level` is the depth of the operation's own braces, whose opening indent the caller has already
// written. At level 2 the fields stand at 6 spaces, patch entries at 8 and the closing brace at 4.
// The key order is fixed here, but the reader takes the keys in any order.
void append_operation(TextPieces& pieces, const Operation& operation, int level) {
    std::string& out = pieces.text();
    out += "{\n";
    append_indent(out, level + 1);
    out += "\"id\": ";
    append_string(out, operation.id);
    out += ",\n";
    append_indent(out, level + 1);
    out += "\"branch\": ";
    append_string(out, operation.branch);
    out += ",\n";
    append_indent(out, level + 1);
    out += "\"head\": ";
    if (operation.head)
        append_string(out, *operation.head);
    else
        out += "null";
    out += ",\n";
    append_indent(out, level + 1);
    out += "\"message\": ";
    append_string(out, operation.message);
    out += ",\n";
    append_indent(out, level + 1);
    out += "\"patch\": ";
    // "patch" is written even when empty, because read_operation refuses an operation without it.
    if (operation.patch.empty()) {
        out += "{}";
    } else {
        out += "{\n";
        std::size_t i = 0;
        for (const auto& [path, content] : operation.patch) {
            // `out` is the buffer's text again after each piece handed on.
            pieces.pass_on_when_full();
            append_indent(out, level + 2);
            append_string(out, path);
            out += ": ";
            // Null stands for a deletion and an empty byte list for an empty file; the two must
            // stay distinct, since read_patch turns only null into "no content".
            if (content)
                pieces.byte_list(*content, static_cast<std::size_t>(level) + 2);
            else
                out += "null";
            out += ++i < operation.patch.size() ? ",\n" : "\n";
        }
        append_indent(out, level + 1);
        out += '}';
    }
    // Left out when there are no streamed files; the reader does not require the key and then
    // leaves the map empty.
    if (!operation.blobs.empty()) {
        out += ",\n";
        append_indent(out, level + 1);
        out += "\"blobs\": {\n";
        std::size_t i = 0;
        for (const auto& [path, id] : operation.blobs) {
            append_indent(out, level + 2);
            append_string(out, path);
            out += ": ";
            append_string(out, oid_hex(id));
            out += ++i < operation.blobs.size() ? ",\n" : "\n";
        }
        append_indent(out, level + 1);
        out += '}';
    }
    out += '\n';
    append_indent(out, level);
    out += '}';
}

// The state file is read value by value (JsonCursor): no JSON node per byte of a pending
// content. Every text in it is UTF-8, and every object refuses a repeated key.
std::string invalid_text(const JsonCursor& in) {
    return in.failure_here("invalid UTF-8 in a string");
}

// The check runs on the decoded string, so each text that reaches the state is valid UTF-8 and is
// written back unchanged by append_string.
Result<std::string> read_state_text(JsonCursor& in) {
    auto text = TRY(in.string_value("a string"));
    if (!is_valid_utf8(text))
        return failure(invalid_text(in));
    return text;
}

Result<std::optional<std::string>> read_optional_state_text(JsonCursor& in) {
    // A null is used up here and gives no value; anything else has to be a string.
    if (in.null_value())
        return std::optional<std::string>{};
    return std::optional<std::string>(TRY(read_state_text(in)));
}

// The next key of the open object, noted in `seen` (a repeated one fails); false at its end.
Result<bool> next_state_key(JsonCursor& in, RecordKeys& seen, std::string& key) {
    if (!TRY(in.next_key(key)))
        return false;
    if (!is_valid_utf8(key))
        return failure(invalid_text(in));
    // Noting the key before its value is read makes a repeated field fail at once, so a later
    // value can never overwrite an earlier one.
    TRY(seen.note(key));
    return true;
}

// Path to bytes, or to null for a deletion; a path given twice fails.
Result<FilePatch> read_patch(JsonCursor& in) {
    TRY(in.begin_object("a map"));
    FilePatch patch;
    std::string path;
    while (TRY(in.next_key(path))) {
        if (!is_valid_utf8(path))
            return failure(invalid_text(in));
        // The new entry starts without content, which already means a deletion, so a null value
        // needs no further step. A repeated path is caught before its bytes are decoded.
        auto [entry, added] = patch.try_emplace(path);
        if (!added)
            return failure(in.failure_here(fmt::format("duplicate field `{}`", path)));
        if (!in.null_value())
            entry->second = TRY(in.byte_list("a sequence of bytes"));
    }
    return patch;
}

// Path to a blob's 40 lower-case hexadecimal digits; a path given twice fails.
Result<StreamedBlobs> read_blobs(JsonCursor& in) {
    TRY(in.begin_object("a map"));
    StreamedBlobs blobs;
    std::string path;
    while (TRY(in.next_key(path))) {
        if (!is_valid_utf8(path))
            return failure(invalid_text(in));
        auto hex = TRY(in.string_value("a blob id"));
        git_oid id{};
        // git_oid_fromstr also accepts upper-case digits, so the lower-case form is checked
        // separately; an id with "AB" in it is refused where "ab" passes.
        bool lower = std::all_of(hex.begin(), hex.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        });
        // The length is tested first because git_oid_fromstr reads a full id's worth of characters
        // from the pointer and knows nothing of the string's size.
        if (hex.size() != GIT_OID_HEXSZ || !lower || git_oid_fromstr(&id, hex.c_str()) != 0)
            return failure(in.failure_here("invalid blob id"));
        if (!blobs.try_emplace(path, id).second)
            return failure(in.failure_here(fmt::format("duplicate field `{}`", path)));
    }
    return blobs;
}

// Reads one element of "pending". Keys it does not know are skipped, not refused, and they are
// lost at the next save because Operation has no place for them.
Result<Operation> read_operation(JsonCursor& in) {
    TRY(in.begin_object("a pending operation"));
    Operation operation;
    RecordKeys seen(in, RepeatedKeys::Refuse);
    std::string key;
    while (TRY(next_state_key(in, seen, key))) {
        if (key == "id")
            operation.id = TRY(read_state_text(in));
        else if (key == "branch")
            operation.branch = TRY(read_state_text(in));
        else if (key == "head")
            operation.head = TRY(read_optional_state_text(in));
        else if (key == "message")
            operation.message = TRY(read_state_text(in));
        else if (key == "patch")
            operation.patch = TRY(read_patch(in));
        else if (key == "blobs")
            operation.blobs = TRY(read_blobs(in));
        else
            TRY(in.skip_value());
    }
    // "head" and "blobs" may be absent: a missing "head" reads the same as null, an unborn branch.
    // The other four have no usable default, so their absence fails the whole state.
    TRY(seen.require({"id", "branch", "message", "patch"}));
    return operation;
}

Result<RestoreMarker> read_restore_marker(JsonCursor& in) {
    TRY(in.begin_object("a restore marker"));
    RestoreMarker marker;
    RecordKeys seen(in, RepeatedKeys::Refuse);
    std::string key;
    while (TRY(next_state_key(in, seen, key))) {
        if (key == "operationId")
            marker.operation_id = TRY(read_state_text(in));
        else if (key == "checkpoint")
            marker.checkpoint = TRY(read_optional_state_text(in));
        else if (key == "version")
            marker.version = TRY(read_state_text(in));
        else
            TRY(in.skip_value());
    }
    // "checkpoint" may be absent or null, both meaning that there was no commit when the restore
    // began.
    TRY(seen.require({"operationId", "version"}));
    return marker;
}

// The mutex guards only the map, never a history step. Entries are not removed, so a lock object
// lives as long as the process and threads that ask for the same key share it.
struct LockRegistry {
    std::mutex mutex;
    std::unordered_map<std::string, HistoryLock> locks;
};

LockRegistry& lock_registry() {
    static LockRegistry registry;
    return registry;
}

// Works on the text alone and resolves no links. "/a/b/../c/" becomes "/a/c/" and then "/a/c", so
// spellings with and without a trailing slash share one lock; the size test keeps the root "/"
// from becoming empty.
std::string lock_key(const std::filesystem::path& path) {
    auto normal = path.lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/')
        normal.pop_back();
    return normal;
}

} // namespace

// Only joins the path. Loading and saving here do not use it: they go through the project's
// opening with the relative names below.
std::filesystem::path history_state_path(const std::filesystem::path& project) {
    return project / ".codexorvel" / "history-state.json";
}

namespace {

// The stored form of `state`, made into `pieces`.
void write_history_state(TextPieces& pieces, const HistoryState& state) {
    std::string& out = pieces.text();
    out += "{\n  \"includePrompt\": ";
    out += state.include_prompt ? "true" : "false";
    out += ",\n  \"warning\": ";
    if (state.warning)
        append_string(out, *state.warning);
    else
        out += "null";
    out += ",\n  \"pending\": ";
    if (state.pending.empty()) {
        out += "[]";
    } else {
        out += "[\n";
        for (std::size_t i = 0; i < state.pending.size(); ++i) {
            append_indent(out, 2);
            // Operations are at level 2, which puts their contents at depth 4; k_content_depth in
            // serialize_history_state has to follow if this changes.
            append_operation(pieces, state.pending[i], 2);
            out += i + 1 < state.pending.size() ? ",\n" : "\n";
        }
        out += "  ]";
    }
    // append_operation hands text on only between patch entries, so this catches what the last
    // operation left in the buffer.
    pieces.pass_on_when_full();
    out += ",\n  \"completed\": ";
    if (state.completed.empty()) {
        out += "[]";
    } else {
        out += "[\n";
        for (std::size_t i = 0; i < state.completed.size(); ++i) {
            append_indent(out, 2);
            append_string(out, state.completed[i]);
            out += i + 1 < state.completed.size() ? ",\n" : "\n";
        }
        out += "  ]";
    }
    // Unlike "warning", an unset marker is left out instead of being written as null; the reader
    // accepts both.
    if (state.restoring) {
        out += ",\n  \"restoring\": {\n    \"operationId\": ";
        append_string(out, state.restoring->operation_id);
        out += ",\n    \"checkpoint\": ";
        if (state.restoring->checkpoint)
            append_string(out, *state.restoring->checkpoint);
        else
            out += "null";
        out += ",\n    \"version\": ";
        append_string(out, state.restoring->version);
        out += "\n  }";
    }
    out += "\n}";
}

// The folder and the file name are kept apart because the link check looks at one level at a time;
// the joined form serves the opening calls and the messages.
constexpr const char* k_state_folder = ".codexorvel";
constexpr const char* k_state_name = "history-state.json";
constexpr const char* k_state_file = ".codexorvel/history-state.json";

// Fails, as check_no_links_on_way words it, when ".codexorvel" or the state file is a link,
// looked at through `opening` (never by the project's path). Entries that do not exist pass.
Status check_state_way(TreeWriter& opening, const std::filesystem::path& project) {
    // The words " is a symbolic link; " are also searched for at the end of this function, so the
    // two texts have to change together.
    auto refuse = [&](const std::filesystem::path& at) {
        return failure(at.string() + " is a symbolic link; document history only reads and "
                                     "writes real files and folders inside the project");
    };
    auto checked = [&]() -> Status {
        // Goes back to the project folder itself, because info looks a name up in the folder
        // entered last and an earlier call may have left another one current.
        TRY(opening.enter_existing(""));
        auto folder = TRY(opening.info(k_state_folder));
        if (!folder)
            return {};
        if (folder->type == EntryType::Link)
            return refuse(project / k_state_folder);
        // Only links are refused here. A plain file at the folder's place, or a folder that
        // vanished since the look above, passes.
        if (folder->type != EntryType::Folder || !TRY(opening.enter_existing(k_state_folder)))
            return {};
        auto file = TRY(opening.info(k_state_name));
        if (file && file->type == EntryType::Link)
            return refuse(project / k_state_file);
        return {};
    }();
    // A link refusal already carries the full path, so only other failures get the state file's
    // name added.
    if (!checked && checked.error().find(" is a symbolic link; ") == std::string::npos)
        return naming_path(k_state_file, checked);
    return checked;
}

// The opening of the history step this thread runs on `project`.
Result<ProjectHandle*> step_opening(const std::filesystem::path& project) {
    // The pointer is borrowed from the step's place, which owns the opening; it must not be kept
    // beyond the step.
    const auto* place = current_repository_place(project);
    if (!place || !place->opening)
        return failure(project.string() + ": " + k_no_step_opening);
    return place->opening.get();
}

} // namespace

std::string serialize_history_state(const HistoryState& state) {
    // The contents of pending operations are nearly all of the text: reserved up front, it is
    // written into one buffer.
    constexpr std::size_t k_content_depth = 4; // the state, "pending", an operation, its patch
    // This is only an estimate for the reservation, so a wrong figure costs time, not correctness.
    // The starting amount covers the fixed keys and the short fields.
    std::size_t size = 4096;
    for (const auto& operation : state.pending) {
        size += operation.message.size() + 256;
        for (const auto& [path, content] : operation.patch)
            size += path.size() + 16 +
                    (content ? pretty_byte_list_bound(content->size(), k_content_depth) : 0);
    }
    // The 8 is exact for a plain id: 4 spaces of indent, 2 quotes, a comma and a newline.
    for (const auto& id : state.completed)
        size += id.size() + 8;
    TextPieces pieces;
    // Up to 1 MiB the buffer simply grows as needed; only larger states are reserved up front.
    if (size > (std::size_t(1) << 20))
        pieces.reserve(size);
    write_history_state(pieces, state);
    return pieces.take();
}

// No top-level key is required, so "{}" gives the default state. Unknown keys are skipped and
// therefore vanish at the next save. "completed" is taken as it stands, without applying
// k_completed_limit.
Result<HistoryState> parse_history_state(std::string_view text) {
    JsonCursor in(text);
    TRY(in.begin_object("a history state"));
    HistoryState state;
    RecordKeys seen(in, RepeatedKeys::Refuse);
    std::string key;
    while (TRY(next_state_key(in, seen, key))) {
        if (key == "includePrompt") {
            state.include_prompt = TRY(in.boolean_value("a boolean"));
        } else if (key == "warning") {
            state.warning = TRY(read_optional_state_text(in));
        } else if (key == "pending") {
            TRY(in.begin_array("a sequence"));
            while (TRY(in.next_element()))
                state.pending.push_back(TRY(read_operation(in)));
        } else if (key == "completed") {
            TRY(in.begin_array("a sequence"));
            while (TRY(in.next_element()))
                state.completed.push_back(TRY(read_state_text(in)));
        } else if (key == "restoring") {
            if (!in.null_value())
                state.restoring = TRY(read_restore_marker(in));
        } else {
            TRY(in.skip_value());
        }
    }
    // Reached only after the closing brace, so the text has to end properly before the state is
    // handed out.
    TRY(in.finish());
    return state;
}

// The state file's text, counted in the process's memory account with room for the state decoded
// from it (never larger than its text: byte lists and texts) from before it is read; nothing when
// it, or its folder, is missing. Past its bound, or past what the whole lets a record of its cost
// hold, it is refused by name before a byte is read. Counted at once: the caller may hold the
// history lock.
Result<std::optional<CountedText>> read_counted_state(ProjectHandle& opening) {
    const std::string path = k_state_file;
    auto named = [&](std::string error) { return failure(path + ": " + error); };
    auto name = enter_folder_of(opening, path, MissingFolders::Existing);
    if (!name)
        return named(name.error());
    // A missing folder is not an error: the project simply has no state yet.
    if (!*name)
        return std::optional<CountedText>();
    auto folder = opening.current_folder();
    if (!folder)
        return named(folder.error());
    OpenOptions options;
    // check_state_way looked at the name earlier, and the entry may have been swapped since. Not
    // following links keeps the open from leaving the project then, and not waiting keeps a named
    // pipe from blocking a thread that may hold the history lock.
    options.links = Links::NoFollow;
    options.blocking = Blocking::NoWait;
    auto file = folder->open_file((*name)->c_str(), options);
    if (!file) {
        // The open's error does not say by itself whether the file is absent, so the folder is
        // asked. Only a clear "not there" counts as no state; if the question fails too, the
        // open's error is reported.
        auto there = opening.info(**name);
        if (there && !*there)
            return std::optional<CountedText>();
        return named(file.error());
    }
    auto info = file->info();
    if (!info)
        return named(info.error());
    // Judged on the open file, not on its name, so the entry cannot change between this check and
    // the read. A folder is let past to the read below.
    if (info->type != EntryType::File && info->type != EntryType::Folder)
        return named(**name + " is not a regular file");
    // Its refusals for size name the file themselves; the system's texts are named here.
    auto read = read_counted_file(*file, path, k_content_record_bytes, ReadCost::TextAndDecoded,
                                  ShutdownCheck(), RoomWait::AtOnce);
    if (!read && read.error().starts_with(path + ": "))
        return std::unexpected(std::move(read).error());
    if (!read)
        return named(read.error());
    return std::optional<CountedText>(std::move(*read));
}

// A missing file gives the default state, while an unreadable or malformed one fails. Callers must
// keep the two apart: saving defaults over a state that failed to load would lose its pending
// operations.
Result<HistoryState> load_history_state(ProjectHandle& opening,
                                        const std::filesystem::path& project) {
    TRY(check_state_way(opening, project));
    auto read = TRY(read_counted_state(opening));
    if (!read)
        return HistoryState{};
    // The text and the state decoded from it are counted together until the text goes.
    return decode_stored_record(k_state_file, [&] { return parse_history_state(read->text); });
}

Status save_history_state(ProjectHandle& opening, const std::filesystem::path& project,
                          const HistoryState& state) {
    TRY(check_state_way(opening, project));
    // Only the state folder itself is made: a project folder that is gone (renamed or removed
    // meanwhile) took the file with it, and the write fails as moved.
    return naming_path(k_state_file, [&]() -> Status {
        // Entering the folder comes first because the write below is given only the last name and
        // lands in the folder entered here.
        auto name = TRY(enter_folder_of(opening, k_state_file, MissingFolders::Create));
        return opening.write_file_atomic(
            *name,
            [&state](const TextSink& sink) {
                // The text goes to the sink in pieces instead of through serialize_history_state,
                // so a large pending content is not held a second time as one whole JSON text.
                // finish hands on what is still buffered, and its failure fails the write.
                TextPieces pieces(sink);
                write_history_state(pieces, state);
                return pieces.finish();
            },
            Flush::Now, FilePermissions{});
    }());
}

// Differs from the form above only in where the opening comes from; outside a step on `project` it
// fails before anything is read.
Result<HistoryState> load_history_state(const std::filesystem::path& project) {
    return load_history_state(*TRY(step_opening(project)), project);
}

Status save_history_state(const std::filesystem::path& project, const HistoryState& state) {
    return save_history_state(*TRY(step_opening(project)), project, state);
}

// The key is worked out anew at each call. The common git folder makes linked worktrees of one
// repository share a lock. While no repository opens the key is the project folder, so for "/p" it
// changes from "/p" to "/p/.git" once a repository is there.
HistoryLock history_lock(const std::filesystem::path& project) {
    std::string key;
    if (auto repo = open_history_repo(project)) {
        const char* common = git_repository_commondir(repo->get());
        key = lock_key(common ? common : git_repository_path(repo->get()));
    } else {
        key = lock_key(project);
    }
    auto& registry = lock_registry();
    // Taken only after the repository was opened, so slow disk work for one project does not hold
    // up lookups for others.
    std::lock_guard guard(registry.mutex);
    // The first request for a key creates an empty slot, filled below while the mutex is still
    // held, so two threads cannot make two locks for one repository.
    auto& slot = registry.locks[key];
    if (!slot)
        slot = std::make_shared<CrossProcessLock>(key);
    return slot;
}

// The guard outlives the local pointer to its lock; the registry's copy keeps the lock object
// alive. The guard has to be held over the whole read, change and write, and the same thread must
// not call this again meanwhile.
Result<HistoryGuard> lock_history(const std::filesystem::path& project, HistoryStop stop,
                                  HistoryPoison poison) {
    auto lock = history_lock(project);
    if (poison == HistoryPoison::Ignore)
        return stop ? lock->lock_ignoring_poison(*stop, k_shutting_down)
                    : lock->lock_ignoring_poison();
    return stop ? lock->lock(*stop, k_shutting_down) : lock->lock();
}

// Poison is ignored so that a warning can still be stored after an earlier holder failed, which is
// when it is most needed.
void set_history_warning(ProjectHandle& opening, const std::filesystem::path& project,
                         const std::string& text, HistoryStop stop) {
    auto guard = lock_history(project, stop, HistoryPoison::Ignore);
    if (guard)
        set_history_warning(*guard, opening, project, text);
}

// The unnamed guard is not used; it makes the caller show that it holds the lock. The state is
// loaded afresh and only the warning replaced, so pending operations and a restore marker are
// kept.
void set_history_warning(const HistoryGuard&, ProjectHandle& opening,
                         const std::filesystem::path& project, const std::string& text) {
    auto state = load_history_state(opening, project);
    // Stopping here leaves an unreadable state file as it is instead of replacing it with one that
    // holds nothing but the warning.
    if (!state)
        return;
    state->warning = text;
    (void)save_history_state(opening, project, *state);
}

void set_history_warning(const std::filesystem::path& project, const std::string& text,
                         HistoryStop stop) {
    auto guard = lock_history(project, stop, HistoryPoison::Ignore);
    if (guard)
        set_history_warning(*guard, project, text);
}

void set_history_warning(const HistoryGuard& held, const std::filesystem::path& project,
                         const std::string& text) {
    // The step lives until the function returns, which keeps its opening valid for the call below.
    // If it cannot begin, the warning is dropped.
    HistoryStepBeginning step;
    if (step.begin(project))
        set_history_warning(held, step.opening(), project, text);
}

bool history_stop_raised(HistoryStop stop) {
    // A closed channel counts as a stop too, since no signal could arrive through it any more. A
    // null `stop` gives false.
    return stop && (stop->current() || stop->is_closed());
}

// Looks once and does not wait, so a long step has to call it again between its parts to notice a
// stop in time.
Status check_not_stopped(HistoryStop stop) {
    if (history_stop_raised(stop))
        return failure(k_shutting_down);
    return {};
}

} // namespace quillora
