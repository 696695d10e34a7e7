/*
 * Turns the JSON arguments of one invocation into typed values, or into an error text that names
 * the key and the command. A reader finds its key through `required` or `optional`, then checks
 * the JSON type and, for integers, the range. The free helpers return a bare cause, which
 * `invalid` wraps once with key and command. Both lookups give pointers into the invocation's own
 * arguments, so a reader that moves a value out changes what a later read of the same key finds.
 */
#include "shell/command_call.hpp"

#include "platform/json/json_kind.hpp"

#include <fmt/format.h>

#include <limits>

namespace quillora {

namespace {

std::string invalid_type(const Json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", json_kind_text(value), expected);
}

// For an integer that is out of range; a value of another JSON type is reported through
// `invalid_type`.
std::string invalid_value(const Json& value, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", json_kind_text(value), expected);
}

Result<std::string> read_text(const Json& value) {
    if (!value.is_string())
        return failure(invalid_type(value, "a string"));
    return value.get<std::string>();
}

// The sign is tested before the conversion, which would otherwise turn -1 into a huge number. With
// a max of 255, 255 passes, 256 and -1 fail as an invalid value, and 3.0 fails as an invalid type
// because it is held as a floating-point number.
Result<std::uint64_t> read_unsigned(const Json& value, std::uint64_t max, std::string_view name) {
    if (value.is_number_integer()) {
        if (!value.is_number_unsigned() && value.get<std::int64_t>() < 0)
            return failure(invalid_value(value, name));
        auto number = value.get<std::uint64_t>();
        if (number > max)
            return failure(invalid_value(value, name));
        return number;
    }
    return failure(invalid_type(value, name));
}

// The first element that is no string fails the whole list; an empty array gives an empty list.
Result<std::vector<std::string>> read_texts(const Json& value) {
    if (!value.is_array())
        return failure(invalid_type(value, "a sequence"));
    std::vector<std::string> texts;
    texts.reserve(value.size());
    for (const auto& element : value)
        texts.push_back(TRY(read_text(element)));
    return texts;
}

} // namespace

std::string CommandCall::invalid(std::string_view key, const std::string& cause) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, m_invocation.command, cause);
}

// An invocation without an app fails with the same text as an app that has no backend.
Result<Backend> CommandCall::backend() const {
    if (m_invocation.app)
        if (auto backend = m_invocation.app->managed_backend())
            return *backend;
    return failure(
        fmt::format("state not managed for field `backend` on command `{}`", m_invocation.command));
}

// A key that is present with null counts as found, and the reader decides: `text` refuses null as
// a wrong type, `value` returns it. Arguments that are no object are reported like a missing key.
Result<Json*> CommandCall::required(std::string_view key) {
    if (m_invocation.args.is_object()) {
        auto found = m_invocation.args.find(key);
        if (found != m_invocation.args.end())
            return &*found;
    }
    return failure(
        invalid(key, fmt::format("command {} missing required key {}", m_invocation.command, key)));
}

Json* CommandCall::optional(std::string_view key) {
    if (!m_invocation.args.is_object())
        return nullptr;
    auto found = m_invocation.args.find(key);
    if (found == m_invocation.args.end() || found->is_null())
        return nullptr;
    return &*found;
}

// A statement expression, which is a GCC and Clang extension: on success it yields the moved
// value, on failure its `return` leaves the reader that uses it. It calls `invalid`, so it belongs
// inside members of this class.
#define ARG_TRY(key, expression)                                                                   \
    ({                                                                                             \
        auto arg_result_ = (expression);                                                           \
        if (!arg_result_)                                                                          \
            return failure(invalid(key, arg_result_.error()));                                     \
        std::move(*arg_result_);                                                                   \
    })

Result<std::string> CommandCall::text(std::string_view key) {
    // The error of `required` is already wrapped, so plain TRY passes it on; ARG_TRY here would
    // wrap it a second time.
    Json* value = TRY(required(key));
    return ARG_TRY(key, read_text(*value));
}

Result<std::string> CommandCall::take_text(std::string_view key) {
    Json* value = TRY(required(key));
    if (!value->is_string())
        return failure(invalid(key, invalid_type(*value, "a string")));
    // The key stays in the arguments, still a string but with unspecified content.
    return std::move(value->get_ref<std::string&>());
}

Result<std::optional<std::string>> CommandCall::optional_text(std::string_view key) {
    Json* value = optional(key);
    if (!value)
        return std::nullopt;
    return ARG_TRY(key, read_text(*value));
}

Result<bool> CommandCall::boolean(std::string_view key) {
    Json* value = TRY(required(key));
    if (!value->is_boolean())
        return failure(invalid(key, invalid_type(*value, "a boolean")));
    return value->get<bool>();
}

Result<std::optional<bool>> CommandCall::optional_boolean(std::string_view key) {
    Json* value = optional(key);
    if (!value)
        return std::nullopt;
    if (!value->is_boolean())
        return failure(invalid(key, invalid_type(*value, "a boolean")));
    return value->get<bool>();
}

Result<std::optional<double>> CommandCall::optional_number(std::string_view key) {
    Json* value = optional(key);
    if (!value)
        return std::nullopt;
    if (!value->is_number())
        return failure(invalid(key, invalid_type(*value, "a number")));
    // Integers pass the number test too, so 3 arrives as 3.0.
    return value->get<double>();
}

Result<std::optional<Json>> CommandCall::optional_object(std::string_view key) {
    Json* value = optional(key);
    if (!value)
        return std::nullopt;
    if (!value->is_object())
        return failure(invalid(key, invalid_type(*value, "a map")));
    return *value;
}

Result<std::int64_t> CommandCall::int64(std::string_view key) {
    Json* value = TRY(required(key));
    // Integers may be held signed or unsigned, and both must be accepted. Only the unsigned form
    // can exceed the range: 9223372036854775807 passes, one more fails as an invalid value.
    if (value->is_number_integer() && !value->is_number_unsigned())
        return value->get<std::int64_t>();
    if (value->is_number_unsigned()) {
        auto number = value->get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return failure(invalid(key, invalid_value(*value, "i64")));
        return static_cast<std::int64_t>(number);
    }
    return failure(invalid(key, invalid_type(*value, "i64")));
}

Result<std::optional<std::uint32_t>> CommandCall::optional_u32(std::string_view key) {
    Json* value = optional(key);
    if (!value)
        return std::nullopt;
    // The range check runs before the cast, so 4294967296 is refused instead of being cut to 0.
    return static_cast<std::uint32_t>(
        ARG_TRY(key, read_unsigned(*value, std::numeric_limits<std::uint32_t>::max(), "u32")));
}

Result<std::optional<std::uint64_t>> CommandCall::optional_u64(std::string_view key) {
    Json* value = optional(key);
    if (!value)
        return std::nullopt;
    return ARG_TRY(key, read_unsigned(*value, std::numeric_limits<std::uint64_t>::max(), "u64"));
}

Result<std::vector<std::string>> CommandCall::texts(std::string_view key) {
    Json* value = TRY(required(key));
    return ARG_TRY(key, read_texts(*value));
}

Result<std::optional<std::vector<std::string>>> CommandCall::optional_texts(std::string_view key) {
    Json* value = optional(key);
    if (!value)
        return std::nullopt;
    return ARG_TRY(key, read_texts(*value));
}

Result<Bytes> CommandCall::bytes(std::string_view key) {
    Json* value = TRY(required(key));
    // A host that read the byte list straight into bytes (the headless driver) hands them over.
    if (value->is_binary())
        return Bytes(std::move(static_cast<Bytes&>(value->get_binary())));
    if (!value->is_array())
        return failure(invalid(key, invalid_type(*value, "a sequence")));
    Bytes bytes;
    bytes.reserve(value->size());
    // One bad element fails the whole read: [0, 256] gives an error rather than a byte list with
    // 256 cut to 0.
    for (const auto& element : *value)
        bytes.push_back(static_cast<std::uint8_t>(ARG_TRY(key, read_unsigned(element, 255, "u8"))));
    return bytes;
}

Result<Json> CommandCall::value(std::string_view key) {
    Json* value = TRY(required(key));
    // The move leaves null under the key, so a second `value` call for it would succeed with null.
    return std::move(*value);
}

Json CommandCall::value_or_null(std::string_view key) {
    Json* value = optional(key);
    // Copied, unlike in `value`, so the key can be read again.
    return value ? *value : Json(nullptr);
}

} // namespace quillora
