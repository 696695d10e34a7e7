/*
 * Turns a proposal record into JSON and back, and tells which of its states are final. Two
 * writers, one building a JSON value and one streaming to a pretty writer, put out the same keys
 * in the same order. The reader takes keys in whatever order they come. A new field therefore
 * needs a line in both writers and a branch in the reader, where it would otherwise be skipped
 * without an error.
 */
#include "core/proposals/proposal_record.hpp"

#include "platform/json/record_fields.hpp"
#include "platform/json/stored_record.hpp"

namespace quillora {

namespace {

OrderedJson optional_json(const std::optional<std::string>& text) {
    if (!text)
        return nullptr;
    return *text;
}

} // namespace

// The match is exact, so a state not named here, an unknown one included, counts as open: a
// discard may still rewrite it, and may set such a parent back to "conflicts".
bool is_closed_proposal_state(std::string_view state) {
    return state == "applied" || state == "discarded" || state == "superseded";
}

// An absent text becomes null instead of being left out, so the record holds the same keys
// whatever the proposal has.
OrderedJson serialize_proposal(const Proposal& proposal) {
    OrderedJson record = OrderedJson::object();
    record["id"] = proposal.id;
    record["projectId"] = proposal.project_id;
    record["threadId"] = optional_json(proposal.thread_id);
    record["chatId"] = optional_json(proposal.chat_id);
    record["error"] = optional_json(proposal.error);
    record["cancelRequested"] = proposal.cancel_requested;
    record["turnId"] = optional_json(proposal.turn_id);
    record["commitSubject"] = optional_json(proposal.commit_subject);
    record["generation"] = proposal.generation;
    record["state"] = proposal.state;
    record["conflicts"] = proposal.conflicts;
    record["parent"] = optional_json(proposal.parent);
    return record;
}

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
            // The key picks both the error's wording and the field. "state" is the fallback of the
            // choice below, so a key added to the condition above without its own arm would
            // overwrite the state.
            auto text = TRY(in.string_value("a string for `" + key + "`"));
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
            proposal.cancel_requested = TRY(in.boolean_value("a boolean for `cancelRequested`"));
        } else if (key == "generation") {
            TRY(seen.note(key));
            proposal.generation = TRY(in.unsigned_value("u64 for `generation`"));
        } else if (key == "conflicts") {
            TRY(seen.note(key));
            proposal.conflicts = TRY(read_text_list(in));
        } else {
            // Unknown keys are passed over without being noted, so a record with extra fields
            // still loads, but those fields are lost when it is saved again.
            TRY(in.skip_value());
        }
    }
    // Only these keys must be present; a record without "threadId" or "cancelRequested" loads with
    // that field's initial value. One holding just "id" and "projectId" fails here.
    TRY(seen.require({"id", "projectId", "generation", "state", "conflicts"}));
    return proposal;
}

Result<Proposal> deserialize_proposal(std::string_view text) {
    JsonCursor in(without_byte_order_mark(text));
    auto proposal = TRY(read_proposal(in));
    // The record's reader stops at the end of its object, so whatever text follows is left for
    // this check.
    TRY(in.finish());
    return proposal;
}

} // namespace quillora
