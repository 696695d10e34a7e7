#include "core/proposals/journal.hpp"

#include "platform/fs/atomic_write.hpp"
#include "platform/fs/path_writes.hpp"

namespace quillora {

void write_proposal(PrettyJsonWriter& out, const Proposal& proposal) {
    out.begin_object();
    out.key("id");
    out.string(proposal.id);
    out.key("projectId");
    out.string(proposal.project_id);
    out.key("threadId");
    write_optional_text(out, proposal.thread_id);
    out.key("chatId");
    write_optional_text(out, proposal.chat_id);
    out.key("error");
    write_optional_text(out, proposal.error);
    out.key("cancelRequested");
    out.boolean(proposal.cancel_requested);
    out.key("turnId");
    write_optional_text(out, proposal.turn_id);
    out.key("commitSubject");
    write_optional_text(out, proposal.commit_subject);
    out.key("generation");
    out.number(proposal.generation);
    out.key("state");
    out.string(proposal.state);
    out.key("conflicts");
    out.begin_array();
    for (const auto& path : proposal.conflicts)
        out.string(path);
    out.end_array();
    out.key("parent");
    write_optional_text(out, proposal.parent);
    out.end_object();
}

Result<Proposal> read_proposal(JsonCursor& in) {
    constexpr std::string_view record = "struct Proposal";
    TRY(in.begin_object(record));
    Proposal proposal;
    RecordKeys seen(in, RepeatedKeys::Refuse, record);
    std::string key;
    while (TRY(in.next_key(key))) {
        if (key == "id" || key == "projectId" || key == "state") {
            TRY(seen.note(key));
            auto text = TRY(in.string_value("a string"));
            (key == "id"          ? proposal.id
             : key == "projectId" ? proposal.project_id
                                  : proposal.state) = std::move(text);
        } else if (key == "threadId") {
            TRY(seen.note(key));
            proposal.thread_id = TRY(read_optional_text(in));
        } else if (key == "chatId") {
            TRY(seen.note(key));
            proposal.chat_id = TRY(read_optional_text(in));
        } else if (key == "error") {
            TRY(seen.note(key));
            proposal.error = TRY(read_optional_text(in));
        } else if (key == "turnId") {
            TRY(seen.note(key));
            proposal.turn_id = TRY(read_optional_text(in));
        } else if (key == "commitSubject") {
            TRY(seen.note(key));
            proposal.commit_subject = TRY(read_optional_text(in));
        } else if (key == "parent") {
            TRY(seen.note(key));
            proposal.parent = TRY(read_optional_text(in));
        } else if (key == "cancelRequested") {
            TRY(seen.note(key));
            proposal.cancel_requested = TRY(in.boolean_value("a boolean"));
        } else if (key == "generation") {
            TRY(seen.note(key));
            proposal.generation = TRY(in.unsigned_value("u64"));
        } else if (key == "conflicts") {
            TRY(seen.note(key));
            proposal.conflicts = TRY(read_text_list(in));
        } else {
            TRY(in.skip_value());
        }
    }
    TRY(seen.require({"id", "projectId", "generation", "state", "conflicts"}));
    return proposal;
}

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
