#include "core/proposals/journal.hpp"

#include "core/projects/tree_scan.hpp"
#include "core/review/review_store.hpp"
#include "platform/fs/atomic_write.hpp"
#include "platform/fs/file_io.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/flush_batch.hpp"
#include "platform/fs/folders.hpp"
#include "platform/fs/path_operations.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/hash.hpp"

#include <algorithm>
#include <set>
#include <utility>

namespace quillora {

namespace fs = std::filesystem;

namespace {

// The ids of the contents a journal file names, by path, for each side.
using ContentNames = std::map<std::string, std::string>;
struct NamedContents {
    ContentNames before;
    ContentNames after;
};

// The text of the journal's byte lists and their keys, at most (its small rest aside): reserved
// up front, a text kept whole is written into one buffer.
std::size_t journal_contents_bound(const Journal& journal) {
    constexpr std::size_t k_list_depth = 2; // the journal, then "before" or "after"
    std::size_t size = 0;
    for (const auto* side : {&journal.before, &journal.after})
        for (const auto& [path, bytes] : *side)
            if (path_changed(journal.before, journal.after, path))
                size += path.size() + 16 + pretty_byte_list_bound(bytes.size(), k_list_depth);
    return size;
}

void write_names(PrettyJsonWriter& out, const ContentNames& names) {
    out.begin_object();
    for (const auto& [path, id] : names) {
        out.key(path);
        out.string(id);
    }
    out.end_object();
}

// The record's members; with `named`, the contents by their ids instead of inline.
void write_journal_members(PrettyJsonWriter& out, const Journal& journal,
                           const NamedContents* named) {
    out.begin_object();
    out.key("proposal");
    write_proposal(out, journal.proposal);
    for (const auto* side : {&journal.before, &journal.after}) {
        out.key(side == &journal.before ? "before" : "after");
        out.begin_object();
        for (const auto& [path, bytes] : *side) {
            if (named || !path_changed(journal.before, journal.after, path))
                continue;
            out.key(path);
            out.byte_list(bytes);
        }
        out.end_object();
    }
    out.key("target");
    write_optional_text(out, journal.target);
    out.key("modes");
    out.begin_object();
    for (const auto& [path, mode] : journal.modes) {
        out.key(path);
        out.number(mode);
    }
    out.end_object();
    out.key("createdFolders");
    write_text_list(out, journal.created_folders);
    if (named) {
        out.key("beforeContents");
        write_names(out, named->before);
        out.key("afterContents");
        write_names(out, named->after);
    }
    out.end_object();
}

Result<ContentNames> read_names(JsonCursor& in) {
    TRY(in.begin_object("a map"));
    ContentNames names;
    std::string path;
    while (TRY(in.next_key(path)))
        names[path] = TRY(in.string_value("a content id"));
    return names;
}

// A journal as its file says it: the contents of the inline form in `journal`, those of the
// named form by id.
struct JournalRecord {
    Journal journal;
    NamedContents named;
    bool has_names = false;
};

Result<JournalRecord> parse_journal(std::string_view text) {
    constexpr std::string_view record = "struct Journal";
    JsonCursor in(text);
    TRY(in.begin_object(record));
    JournalRecord read;
    Journal& journal = read.journal;
    RecordKeys seen(in, RepeatedKeys::Refuse, record);
    std::string key;
    while (TRY(in.next_key(key))) {
        if (key == "proposal") {
            TRY(seen.note(key));
            journal.proposal = TRY(read_proposal(in));
        } else if (key == "before") {
            TRY(seen.note(key));
            journal.before = TRY(read_byte_map(in));
        } else if (key == "after") {
            TRY(seen.note(key));
            journal.after = TRY(read_byte_map(in));
        } else if (key == "target") {
            TRY(seen.note(key));
            journal.target = TRY(read_optional_text(in));
        } else if (key == "modes") {
            TRY(seen.note(key));
            if (in.null_value())
                continue;
            TRY(in.begin_object("a map"));
            std::string path;
            while (TRY(in.next_key(path)))
                journal.modes[path] =
                    static_cast<std::uint32_t>(TRY(in.unsigned_value("permission bits", 07777)));
        } else if (key == "createdFolders") {
            TRY(seen.note(key));
            if (!in.null_value())
                journal.created_folders = TRY(read_text_list(in));
        } else if (key == "beforeContents" || key == "afterContents") {
            TRY(seen.note(key));
            auto& names = key == "beforeContents" ? read.named.before : read.named.after;
            names = TRY(read_names(in));
            read.has_names = true;
        } else {
            TRY(in.skip_value());
        }
    }
    TRY(seen.require({"proposal", "before", "after"}));
    TRY(in.finish());
    return read;
}

// Reads the contents `read` names from `folder` into its journal, room for all of them taken in
// `charge` first.
Status read_named_contents(const fs::path& journal_file, const fs::path& folder,
                           JournalRecord& read, MemoryAccount::Charge& charge,
                           const ShutdownCheck& stop, RoomWait wait) {
    std::uint64_t total = 0;
    for (const auto* side : {&read.named.before, &read.named.after})
        for (const auto& [path, id] : *side) {
            // A content is named by its SHA-1 alone: never a path to look at elsewhere.
            if (id.size() != 40 || !std::all_of(id.begin(), id.end(), [](char c) {
                    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                }))
                return failure(journal_file.native() + ": content of " + path +
                               ": not a content id");
            auto info = file_info(folder / id, Links::NoFollow);
            if (!info)
                return failure(journal_file.native() + ": content of " + path + ": " +
                               info.error());
            // A large content stays where it lies, checked against its id as it is read.
            if (info->size > k_whole_read_bytes) {
                auto& kept =
                    side == &read.named.before ? read.journal.kept_before : read.journal.kept_after;
                kept[path] = ContentFile{id, info->size, folder / id};
                continue;
            }
            total += info->size;
        }
    TRY(check_counted_size(total, journal_file.native(), ReadCost::Text));
    TRY(take_room(charge, static_cast<std::size_t>(total), stop, wait));
    for (const auto* side : {&read.named.before, &read.named.after}) {
        auto& contents = side == &read.named.before ? read.journal.before : read.journal.after;
        const auto& kept =
            side == &read.named.before ? read.journal.kept_before : read.journal.kept_after;
        for (const auto& [path, id] : *side) {
            TRY(stop.status());
            if (auto large = kept.find(path); large != kept.end()) {
                contents[path] = content_stand_in(large->second);
                continue;
            }
            // Its room is in `charge` already: the blob read counts nothing more.
            auto bytes = read_review_blob(folder, id, BlobRoom::HeldByCaller);
            if (!bytes)
                return failure(journal_file.native() + ": content of " + path + ": " +
                               bytes.error());
            contents[path] = std::move(*bytes);
        }
    }
    return {};
}

// Puts `bytes` in `folder` as the content `id`, noted in `written` to be flushed before a record
// names it. A file there already was left by a write that stopped before its record was written,
// and may never have reached the disk: it is kept only when it holds the content's bytes, and is
// flushed all the same; anything else is written again.
Status write_content(const fs::path& folder, const std::string& id, const Bytes& bytes,
                     FlushBatch& written) {
    auto path = folder / id;
    if (!holds_review_blob(path, id, bytes.size()))
        TRY(write_file_atomic(path, bytes, Flush::Later));
    return written.note(path);
}

// Puts the content kept in the file `content.file` in `folder` as the content of its id, copied a
// piece at a time unless it lies there already, and notes it in `written`.
Status write_kept_content(const fs::path& folder, const std::string& path,
                          const ContentFile& content, FlushBatch& written) {
    auto target = folder / content.id;
    if (content.file.empty())
        return failure(path + ": its content was never copied out of the project");
    if (content.file != target) {
        auto source = TRY(open_regular_file(content.file, Links::NoFollow));
        // The source is a stored blob: one whose bytes do not hash to its id is corrupt.
        auto id = TRY(write_review_blob_streamed(folder, source, written));
        if (id != content.id)
            return failure(content.file.native() + ": Corrupt review blob");
        return {};
    }
    return written.note(target);
}

} // namespace

Status copy_kept_project_contents(const fs::path& target, Journal& journal, TreeWriter& project,
                                  const fs::path& root, const ShutdownCheck& stop) {
    auto folder = journal_contents_folder(target);
    FlushBatch written;
    bool any = false;
    for (auto& [path, content] : journal.kept_before) {
        if (!content.file.empty() || !path_changed(journal.before, journal.after, path))
            continue;
        if (!any) {
            TRY(create_folders(folder));
            written.note_folder(folder);
            any = true;
        }
        auto file = TRY(open_unread_file(project, root, path));
        if (!file)
            return failure("Main document changed during acceptance; retry");
        auto id = TRY(write_review_blob_streamed(folder, *file, written, stop));
        if (id != content.id)
            return failure("Main document changed during acceptance; retry");
        content.file = folder / id;
    }
    if (any)
        TRY(flush_review_blobs(written));
    return {};
}

Result<std::string> serialize_journal(const Journal& journal) {
    if (!journal.kept_before.empty() || !journal.kept_after.empty())
        return failure("struct Journal: contents kept on disk have no inline form");
    PrettyJsonWriter out;
    out.reserve(journal_contents_bound(journal) + 4096);
    write_journal_members(out, journal, nullptr);
    return out.take();
}

fs::path journal_contents_folder(const fs::path& journal_file) {
    auto name = journal_file.stem();
    name += ".contents";
    return journal_file.parent_path() / name;
}

Status write_journal_file(const fs::path& target, const Journal& journal) {
    // What read_journal_file could never hold is refused before anything is written: a journal
    // that cannot be read back can neither be finished nor undone.
    std::uint64_t total = 0;
    for (const auto* side : {&journal.before, &journal.after}) {
        const auto& kept = side == &journal.before ? journal.kept_before : journal.kept_after;
        for (const auto& [path, bytes] : *side)
            if (!kept.contains(path) && path_changed(journal.before, journal.after, path))
                total += bytes.size();
    }
    TRY(check_counted_size(total,
                           "the files this application changes, before and after (" +
                               std::to_string(total) + " bytes)",
                           ReadCost::Text));
    auto folder = journal_contents_folder(target);
    TRY(create_folders(folder));
    FlushBatch written;
    written.note_folder(folder);
    NamedContents named;
    std::set<std::string> stored;
    for (const auto* side : {&journal.before, &journal.after}) {
        auto& names = side == &journal.before ? named.before : named.after;
        const auto& kept = side == &journal.before ? journal.kept_before : journal.kept_after;
        for (const auto& [path, bytes] : *side) {
            if (!path_changed(journal.before, journal.after, path))
                continue;
            if (auto content = kept.find(path); content != kept.end()) {
                if (stored.insert(content->second.id).second)
                    TRY(write_kept_content(folder, path, content->second, written));
                names[path] = content->second.id;
                continue;
            }
            auto id = sha1_hex(bytes);
            if (stored.insert(id).second)
                TRY(write_content(folder, id, bytes, written));
            names[path] = std::move(id);
        }
    }
    // No record may name a content that a power cut could take away.
    TRY(flush_review_blobs(written));
    return write_file_atomic_streamed(target, [&journal, &named](const ByteSink& sink) {
        PrettyJsonWriter out(sink);
        write_journal_members(out, journal, &named);
        return out.finish();
    });
}

Result<Journal> deserialize_journal(std::string_view text) {
    auto read = TRY(parse_journal(text));
    if (read.has_names)
        return failure("struct Journal: its contents are in a folder beside its file");
    return std::move(read.journal);
}

Result<CountedJournal> read_journal_file(const fs::path& path, const ShutdownCheck& stop,
                                         RoomWait wait) {
    auto text =
        TRY(read_counted_file(path, k_content_record_bytes, ReadCost::TextAndDecoded, stop, wait));
    auto read = TRY(decode_stored_record(path.native(), [&] { return parse_journal(text.text); }));
    CountedJournal counted;
    if (!read.has_names) {
        // The inline form: its contents were decoded beside the text, which goes now.
        counted.charge = std::move(text.charge);
        counted.charge.shrink_to(text.text.size());
        counted.journal = std::move(read.journal);
        return counted;
    }
    // The named form: its text goes, but not the room it was read with (the text and what is
    // decoded from it), which counts the record read from it for as long as the journal is held.
    // The room for the contents is added to it, as a counted read adds room for a file that grew.
    counted.charge = std::move(text.charge);
    text.text = std::string();
    TRY(read_named_contents(path, journal_contents_folder(path), read, counted.charge, stop, wait));
    counted.journal = std::move(read.journal);
    return counted;
}

Status remove_journal_file(const fs::path& path) {
    if (exists_following_links(path) || is_symlink_entry(path))
        TRY(remove_file(path));
    remove_journal_contents_left(path);
    return {};
}

void remove_journal_contents_left(const fs::path& path) {
    if (exists_following_links(path) || is_symlink_entry(path))
        return;
    auto folder = journal_contents_folder(path);
    if (!exists_following_links(folder) && !is_symlink_entry(folder))
        return;
    // The record's removal reaches the disk before its contents go: a power cut never brings
    // back a record whose contents are gone. Until it has, the contents stay for the next call.
    FlushBatch removed;
    removed.note_folder(path.parent_path());
    if (!removed.flush())
        return;
    (void)remove_tree(folder);
}

} // namespace quillora
