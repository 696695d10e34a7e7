#include "core/proposals/journal.hpp"

#include "platform/fs/atomic_write.hpp"
#include "platform/fs/path_writes.hpp"

namespace quillora {

namespace {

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

void write_journal_members(PrettyJsonWriter& out, const Journal& journal) {
    out.begin_object();
    out.key("proposal");
    write_proposal(out, journal.proposal);
    for (const auto* side : {&journal.before, &journal.after}) {
        out.key(side == &journal.before ? "before" : "after");
        out.begin_object();
        for (const auto& [path, bytes] : *side) {
            if (!path_changed(journal.before, journal.after, path))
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
    out.end_object();
}

} // namespace

Result<std::string> serialize_journal(const Journal& journal) {
    PrettyJsonWriter out;
    out.reserve(journal_contents_bound(journal) + 4096);
    write_journal_members(out, journal);
    return out.take();
}

Status write_journal_file(const std::filesystem::path& target, const Journal& journal) {
    return write_file_atomic_streamed(target, [&journal](const ByteSink& sink) {
        PrettyJsonWriter out(sink);
        write_journal_members(out, journal);
        return out.finish();
    });
}

Result<Journal> deserialize_journal(std::string_view text) {
    constexpr std::string_view record = "struct Journal";
    JsonCursor in(text);
    TRY(in.begin_object(record));
    Journal journal;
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
        } else {
            TRY(in.skip_value());
        }
    }
    TRY(seen.require({"proposal", "before", "after"}));
    TRY(in.finish());
    return journal;
}

} // namespace quillora
