#include "tools/driver/request_parse.hpp"

namespace quillora {

Result<Json> parse_request(std::string text, ParseBudget budget) {
    auto parsed = parse_json_within(text, budget, ArgsByteLists::AsBytes);
    std::string().swap(text);
    if (!parsed)
        return failure("invalid request: " + parsed.error());
    Json& request = parsed->value;
    if (!request.is_object())
        return failure("invalid request: not an object");
    // The one command of the table that takes a byte list keeps it as bytes.
    auto command = request.find("command");
    bool writes = command != request.end() && *command == "project_write";
    if (auto kept = expand_args_byte_lists(*parsed, writes ? "bytes" : "", budget); !kept)
        return failure("invalid request: " + kept.error());
    return std::move(parsed->value);
}

} // namespace quillora
