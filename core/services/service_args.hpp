#pragma once

// Readers of the `args` value of a project service operation. A key of a value that is not an
// object, or of an object without that key, counts as absent.

#include "platform/json/json_store.hpp"
#include "platform/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillora {

// The key's string, whole; "Missing <key>" when it is absent or not a string.
[[nodiscard]] Result<std::string> require_string_arg(const Json& args, std::string_view key);

// The key's value when it is a JSON integer from 0 to 2^64 - 1 (not a fraction, not written
// with an exponent, not negative); nothing otherwise.
std::optional<std::uint64_t> unsigned_arg(const Json& args, std::string_view key);

// The key's value when it is any JSON number, as a 64-bit float; nothing otherwise.
std::optional<double> number_arg(const Json& args, std::string_view key);

} // namespace quillora
