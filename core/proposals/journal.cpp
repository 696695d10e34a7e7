#include "core/proposals/journal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace quillora {

namespace {

// Refuses a known key seen before in the same object.
class KnownKeys {
  public:
    explicit KnownKeys(JsonCursor& in) : m_in(in) {}
    [[nodiscard]] Status note(const std::string& key, std::string_view record) {
        if (std::find(m_seen.begin(), m_seen.end(), key) != m_seen.end())
            return failure(
                m_in.failure_here(fmt::format("duplicate field `{}` in {}", key, record)));
        m_seen.push_back(key);
        return {};
    }
    [[nodiscard]] Status require(std::initializer_list<std::string_view> keys,
                                 std::string_view record) const {
        for (auto key : keys)
            if (std::find(m_seen.begin(), m_seen.end(), key) == m_seen.end())
                return failure(
                    m_in.failure_here(fmt::format("missing field `{}` in {}", key, record)));
        return {};
    }

  private:
    JsonCursor& m_in;
    std::vector<std::string> m_seen;
};

Result<std::optional<std::string>> optional_text(JsonCursor& in) {
    if (in.null_value())
        return std::optional<std::string>{};
    return std::optional<std::string>(TRY(in.string_value("a string")));
}

void write_optional(PrettyJsonWriter& out, const std::optional<std::string>& text) {
    if (text)
        out.string(*text);
    else
        out.null();
}

Result<FileMap> read_byte_map(JsonCursor& in) {
    TRY(in.begin_object("a map"));
    FileMap files;
    std::string path;
    while (TRY(in.next_key(path)))
        files[path] = TRY(in.byte_list("a sequence of bytes"));
    return files;
}

} // namespace

void write_proposal(PrettyJsonWriter& out, const Proposal& proposal) {
    out.begin_object();
    out.key("id");
    out.string(proposal.id);
    out.key("projectId");
    out.string(proposal.project_id);
    out.key("threadId");
    write_optional(out, proposal.thread_id);
    out.key("chatId");
    write_optional(out, proposal.chat_id);
    out.key("error");
    write_optional(out, proposal.error);
    out.key("cancelRequested");
    out.boolean(proposal.cancel_requested);
    out.key("turnId");
    write_optional(out, proposal.turn_id);
    out.key("commitSubject");
    write_optional(out, proposal.commit_subject);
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
    write_optional(out, proposal.parent);
    out.end_object();
}

Result<Proposal> read_proposal(JsonCursor& in) {
    constexpr std::string_view record = "struct Proposal";
    TRY(in.begin_object(record));
    Proposal proposal;
    KnownKeys seen(in);
    std::string key;
    while (TRY(in.next_key(key))) {
        if (key == "id" || key == "projectId" || key == "state") {
            TRY(seen.note(key, record));
            auto text = TRY(in.string_value("a string"));
            (key == "id"          ? proposal.id
             : key == "projectId" ? proposal.project_id
                                  : proposal.state) = std::move(text);
        } else if (key == "threadId") {
            TRY(seen.note(key, record));
            proposal.thread_id = TRY(optional_text(in));
        } else if (key == "chatId") {
            TRY(seen.note(key, record));
            proposal.chat_id = TRY(optional_text(in));
        } else if (key == "error") {
            TRY(seen.note(key, record));
            proposal.error = TRY(optional_text(in));
        } else if (key == "turnId") {
            TRY(seen.note(key, record));
            proposal.turn_id = TRY(optional_text(in));
        } else if (key == "commitSubject") {
            TRY(seen.note(key, record));
            proposal.commit_subject = TRY(optional_text(in));
        } else if (key == "parent") {
            TRY(seen.note(key, record));
            proposal.parent = TRY(optional_text(in));
        } else if (key == "cancelRequested") {
            TRY(seen.note(key, record));
            proposal.cancel_requested = TRY(in.boolean_value("a boolean"));
        } else if (key == "generation") {
            TRY(seen.note(key, record));
            proposal.generation = TRY(in.unsigned_value("u64"));
        } else if (key == "conflicts") {
            TRY(seen.note(key, record));
            TRY(in.begin_array("a sequence"));
            while (TRY(in.next_element()))
                proposal.conflicts.push_back(TRY(in.string_value("a string")));
        } else {
            TRY(in.skip_value());
        }
    }
    TRY(seen.require({"id", "projectId", "generation", "state", "conflicts"}, record));
    return proposal;
}

Result<std::string> serialize_journal(const Journal& journal) {
    PrettyJsonWriter out;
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
    write_optional(out, journal.target);
    out.end_object();
    return out.take();
}

Result<Journal> deserialize_journal(std::string_view text) {
    constexpr std::string_view record = "struct Journal";
    JsonCursor in(text);
    TRY(in.begin_object(record));
    Journal journal;
    KnownKeys seen(in);
    std::string key;
    while (TRY(in.next_key(key))) {
        if (key == "proposal") {
            TRY(seen.note(key, record));
            journal.proposal = TRY(read_proposal(in));
        } else if (key == "before") {
            TRY(seen.note(key, record));
            journal.before = TRY(read_byte_map(in));
        } else if (key == "after") {
            TRY(seen.note(key, record));
            journal.after = TRY(read_byte_map(in));
        } else if (key == "target") {
            TRY(seen.note(key, record));
            journal.target = TRY(optional_text(in));
        } else {
            TRY(in.skip_value());
        }
    }
    TRY(seen.require({"proposal", "before", "after"}, record));
    TRY(in.finish());
    return journal;
}

} // namespace quillora
