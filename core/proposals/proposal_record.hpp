#pragma once

#include "platform/json/json_cursor.hpp"
#include "platform/json/json_store.hpp"
#include "platform/json/pretty_writer.hpp"
#include "platform/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora {

// One agent proposal, as kept in its folder's "state.json".
struct Proposal {
    std::string id;
    std::string project_id;
    std::optional<std::string> thread_id;
    std::optional<std::string> chat_id;
    std::optional<std::string> error;
    bool cancel_requested = false;
    std::optional<std::string> turn_id;
    std::optional<std::string> commit_subject;
    std::uint64_t generation = 0;
    std::string state;
    std::vector<std::string> conflicts;
    std::optional<std::string> parent;
};

// States after which a proposal no longer holds its project.
bool is_closed_proposal_state(std::string_view state);

// The stored form: all twelve keys in record order, null for an absent optional text.
OrderedJson serialize_proposal(const Proposal& proposal);

// Reads a stored record straight from its text, in one pass: one JSON object (nothing but white
// space after it); unknown keys are skipped; a known key twice, a missing required key (id,
// projectId, generation, state, conflicts) or a value of the wrong type fails with a message
// naming the key and the place. Optional texts read null or absent as none; cancelRequested
// defaults to false.
[[nodiscard]] Result<Proposal> deserialize_proposal(std::string_view text);

// The record as a member of a larger record (a journal's), and read back from the cursor as
// deserialize_proposal reads it, the cursor left after its closing brace.
void write_proposal(PrettyJsonWriter& out, const Proposal& proposal);
[[nodiscard]] Result<Proposal> read_proposal(JsonCursor& in);

} // namespace quillora
