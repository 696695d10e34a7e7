#include "tools/driver/request_parse.hpp"

#include "platform/json/bounded_parse.hpp"
#include "platform/json/json_release.hpp"
#include "tools/driver/command_keys.hpp"

namespace quillora {

Result<ParsedRequest> parse_request(std::string text, const RequestBudget& budget) {
    ParseBudget within = budget.for_next_line();
    auto parsed = parse_json_within(text, within, ArgsByteLists::AsBytes);
    std::string().swap(text);
    if (!parsed)
        return failure("invalid request: " + parsed.error());
    Json& request = parsed->value;
    // What the request does not keep is released without allocating, whichever way this ends.
    ReleaseOnExit release(request);
    if (!request.is_object())
        return failure("invalid request: not an object");
    // The one command of the table that takes a byte list keeps it as bytes.
    auto command = request.find("command");
    bool writes = command != request.end() && command->is_string() &&
                  command->get_ref<const std::string&>() == "project_write";
    auto except = writes ? std::optional<std::string_view>("bytes") : std::nullopt;
    if (auto kept = expand_args_byte_lists(*parsed, except, within); !kept)
        return failure("invalid request: " + kept.error());

    ParsedRequest made;
    auto id = request.find("id");
    made.id_text = id != request.end() ? id->dump() : "null";
    // Moved, not copied: a name may be as long as the line.
    if (command != request.end() && command->is_string())
        made.command = std::move(command->get_ref<std::string&>());
    if (auto args = request.find("args"); args != request.end()) {
        made.args = std::move(*args);
        made.has_args = true;
        keep_read_arguments(made.command, made.args);
    }
    release_json(request); // the rest of the line's value goes here
    made.hold = budget.hold(json_heap_cost(made.args) + heap_block(made.id_text.capacity() + 1) +
                            heap_block(made.command.capacity() + 1));
    return made;
}

} // namespace quillora
