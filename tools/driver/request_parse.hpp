#pragma once

#include "platform/json/json_store.hpp"
#include "platform/result.hpp"
#include "tools/driver/request_budget.hpp"

#include <memory>
#include <string>

namespace quillora {

// A request line, parsed and trimmed to what its command uses.
struct ParsedRequest {
    std::string id_text; // the request's id as JSON text ("null" when it has none)
    std::string command; // empty when the line names none (or names it with no text)
    Json args = Json::object();
    bool has_args = false;
    // The request's share of the budget, held until the last copy goes: the arguments kept, the
    // id and the name.
    std::shared_ptr<const void> hold;
};

// Parses a request line within what `budget` has left and keeps of its arguments only the
// members its command reads (byte lists as bytes for the one command that takes them), held
// against the budget; fails with the answer the line gets instead ("invalid request: <cause>"),
// which never quotes the line.
[[nodiscard]] Result<ParsedRequest> parse_request(std::string text, const RequestBudget& budget);

} // namespace quillora
