#include "core/proposals/proposal_record.hpp"

#include "platform/json/json_kind.hpp"

#include <fmt/format.h>

#include <array>
#include <set>

namespace quillora {

namespace {

constexpr std::array<std::string_view, 12> k_keys = {
    "id",     "projectId",     "threadId",   "chatId", "error",     "cancelRequested",
    "turnId", "commitSubject", "generation", "state",  "conflicts", "parent"};

bool is_known_key(std::string_view key) {
    for (auto known : k_keys) {
        if (known == key)
            return true;
    }
    return false;
}

std::string type_error(const Json& value, std::string_view expected, std::string_view key) {
    return fmt::format("invalid type: {}, expected {} for `{}` in struct Proposal",
                       json_kind_text(value), expected, key);
}

std::string missing(std::string_view key) {
    return fmt::format("missing field `{}` in struct Proposal", key);
}

Result<std::string> required_text(const Json& record, std::string_view key) {
    auto found = record.find(key);
    if (found == record.end())
        return failure(missing(key));
    if (!found->is_string())
        return failure(type_error(*found, "a string", key));
    return found->get<std::string>();
}

Result<std::optional<std::string>> optional_text(const Json& record, std::string_view key) {
    auto found = record.find(key);
    if (found == record.end() || found->is_null())
        return std::optional<std::string>{};
    if (!found->is_string())
        return failure(type_error(*found, "a string or null", key));
    return std::optional<std::string>(found->get<std::string>());
}

OrderedJson optional_json(const std::optional<std::string>& text) {
    if (!text)
        return nullptr;
    return *text;
}

} // namespace

bool is_closed_proposal_state(std::string_view state) {
    return state == "applied" || state == "discarded" || state == "superseded";
}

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

Result<Proposal> proposal_from_json(const Json& record) {
    if (!record.is_object())
        return failure(
            fmt::format("invalid type: {}, expected struct Proposal", json_kind_text(record)));
    Proposal proposal;
    proposal.id = TRY(required_text(record, "id"));
    proposal.project_id = TRY(required_text(record, "projectId"));
    proposal.thread_id = TRY(optional_text(record, "threadId"));
    proposal.chat_id = TRY(optional_text(record, "chatId"));
    proposal.error = TRY(optional_text(record, "error"));
    if (auto found = record.find("cancelRequested"); found != record.end()) {
        if (!found->is_boolean())
            return failure(type_error(*found, "a boolean", "cancelRequested"));
        proposal.cancel_requested = found->get<bool>();
    }
    proposal.turn_id = TRY(optional_text(record, "turnId"));
    proposal.commit_subject = TRY(optional_text(record, "commitSubject"));
    auto generation = record.find("generation");
    if (generation == record.end())
        return failure(missing("generation"));
    if (generation->is_number_unsigned())
        proposal.generation = generation->get<std::uint64_t>();
    else
        return failure(type_error(*generation, "u64", "generation"));
    proposal.state = TRY(required_text(record, "state"));
    auto conflicts = record.find("conflicts");
    if (conflicts == record.end())
        return failure(missing("conflicts"));
    if (!conflicts->is_array())
        return failure(type_error(*conflicts, "a sequence", "conflicts"));
    for (const auto& path : *conflicts) {
        if (!path.is_string())
            return failure(type_error(path, "a string", "conflicts"));
        proposal.conflicts.push_back(path.get<std::string>());
    }
    proposal.parent = TRY(optional_text(record, "parent"));
    return proposal;
}

Result<Proposal> deserialize_proposal(std::string_view text) {
    std::set<std::string> seen;
    std::string repeated;
    auto watch_keys = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::key && depth == 1 && repeated.empty()) {
            auto key = parsed.get<std::string>();
            if (is_known_key(key) && !seen.insert(key).second)
                repeated = key;
        }
        return true;
    };
    Json record;
    try {
        record = Json::parse(text, watch_keys);
    } catch (const nlohmann::json::exception& error) {
        return failure(error.what());
    }
    if (!repeated.empty())
        return failure(fmt::format("duplicate field `{}` in struct Proposal", repeated));
    return proposal_from_json(record);
}

} // namespace quillora
