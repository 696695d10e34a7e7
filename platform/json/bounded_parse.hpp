#pragma once

#include "platform/json/json_store.hpp"
#include "platform/result.hpp"

#include <cstddef>
#include <string_view>

namespace quillora {

// What reading a value of outside text is allowed to cost in memory.
struct ParseBudget {
    std::size_t bytes;
};

// Whether the arrays of numbers 0 to 255 that are members of the object under the top-level key
// "args" (a request's byte lists) are kept as bytes: a binary value, one byte per element,
// instead of a JSON node per element.
enum class ArgsByteLists { AsArrays, AsBytes };

// The JSON value of `text` and the heap it holds, counted as it is built.
struct BoundedValue {
    Json value;
    std::size_t cost = 0; // never below what `value` holds on the heap
};

// Parses untrusted text as parse_json does (same messages, the same nesting limit), counting the
// heap the value takes while it is built: the peak, including a container's growth, never falls
// below what the library allocates. A value whose cost would pass `budget` is not built: the
// call fails with "value larger than <budget> bytes in memory" as soon as the count passes it,
// having held at most about that much. Never throws, also when an allocation fails.
[[nodiscard]] Result<BoundedValue> parse_json_within(std::string_view text, ParseBudget budget,
                                                     ArgsByteLists byte_lists);

// Turns every byte list that parse_json_within kept under "args", except the one under the key
// `except` (none when empty), back into an array of numbers, counting the cost into `parsed`;
// fails as parse_json_within does when that passes `budget`.
[[nodiscard]] Status expand_args_byte_lists(BoundedValue& parsed, std::string_view except,
                                            ParseBudget budget);

// The heap block that an allocation of `bytes` takes (the allocator's rounding included).
[[nodiscard]] std::size_t heap_block(std::size_t bytes);

} // namespace quillora
