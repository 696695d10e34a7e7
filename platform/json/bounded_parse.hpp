#pragma once

#include "platform/json/json_store.hpp"
#include "platform/result.hpp"

#include <cstddef>
#include <optional>
#include <string_view>

namespace quillora {

// What reading a value of outside text is allowed to cost in memory: `bytes` in all, of which
// `held` are already taken by values read before (requests still in flight), so that the value
// read now may cost what is left.
struct ParseBudget {
    std::size_t bytes;
    std::size_t held = 0;

    [[nodiscard]] std::size_t left() const { return held < bytes ? bytes - held : 0; }
};

// Whether the arrays of numbers 0 to 255 that are members of the object under the top-level key
// "args" (a request's byte lists) are kept as bytes: a binary value, one byte per element,
// instead of a JSON node per element.
enum class ArgsByteLists { AsArrays, AsBytes };

// What an object that names a key twice gives: the key's last value, as the JSON library has it,
// or a refusal ("duplicate field `<key>` at line <l> column <c>"), found as the key is read.
enum class DuplicateKeys { LastWins, Refuse };

// The JSON value of `text` and the heap it holds, counted as it is built.
struct BoundedValue {
    Json value;
    std::size_t cost = 0; // never below what `value` holds on the heap
    std::size_t peak = 0; // never below what reading it held at any moment
};

// Parses untrusted text as JSON without the JSON library's reader, counting the heap the value
// takes while it is built: the peak, including a container's growth and the one block a string
// is read into, never falls below what is allocated. Each string and number is measured in the
// text before it is read, so a token that would pass what the budget has left is refused before
// any of it is copied, and a string costs its text once. A value whose cost would pass
// `budget.left()` is not built: the call fails with "value larger than <budget.bytes> bytes in
// memory" (followed, when values read before hold part of the budget, by how much they hold;
// for a token that costs more than the value read before it, by the token's length and place) as
// soon as the count passes it, having held at most about that much. Text nested deeper than
// k_json_max_nesting fails before it is read, with json_nesting_failure's message (naming the
// place); a string that is not UTF-8 fails at its first invalid byte; other malformed text with
// the cause and its place (" at line <l> column <c>"). No message quotes the text (a duplicate
// key is named shortened). Never throws, also when an allocation fails: what was built by then is
// released without allocating (release_json).
[[nodiscard]] Result<BoundedValue>
parse_json_within(std::string_view text, ParseBudget budget, ArgsByteLists byte_lists,
                  DuplicateKeys duplicates = DuplicateKeys::LastWins);

// Whether `message` is parse_json_within's refusal of a value for its cost in memory (the text
// may be well-formed JSON).
[[nodiscard]] bool is_over_budget_failure(std::string_view message);

// The value of a peer's text (a web service's reply, an agent's line), parsed as
// parse_json_within does within peer_value_bound(bound) bytes in memory; fails with its message.
// A UTF-8 byte-order mark before the value is skipped.
[[nodiscard]] Result<Json> parse_bounded_json(std::string_view text, std::size_t bound,
                                              DuplicateKeys duplicates);

// `bound`, or the value of `setting` (a test's setting from the environment, may be null) where
// that is a positive decimal below it: such a setting lowers a bound, never raises it.
[[nodiscard]] std::size_t lowered_bound(std::size_t bound, const char* setting);

// The bound in force for a peer's value stated as `bound`. For tests, the environment variable
// QUILLORA_PEER_JSON_BYTES (a positive decimal) lowers it, never raises it, so that a refusal
// for cost is reached with inputs of a few megabytes.
[[nodiscard]] std::size_t peer_value_bound(std::size_t bound);

// The most that reading a peer's text of `text_bytes` holds at once within `bound`: the text,
// and its value, which never costs more than a fixed multiple of the text (plus a little), nor
// more than peer_value_bound(bound). What a reader reserves before it takes such a text.
[[nodiscard]] std::size_t peer_json_room(std::size_t text_bytes, std::size_t bound);

// Turns every byte list that parse_json_within kept under "args", except the one under the key
// `except` (when given), back into an array of numbers, counting the cost into `parsed`; fails
// as parse_json_within does when that passes `budget`.
[[nodiscard]] Status expand_args_byte_lists(BoundedValue& parsed,
                                            std::optional<std::string_view> except,
                                            ParseBudget budget);

// What `value` holds on the heap beyond its own node, counted as parse_json_within counts it.
[[nodiscard]] std::size_t json_heap_cost(const Json& value);

// The heap block that an allocation of `bytes` takes (the allocator's rounding included).
[[nodiscard]] std::size_t heap_block(std::size_t bytes);

} // namespace quillora
