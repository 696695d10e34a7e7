/*
 * Looks up one key of an operation's arguments and gives its value back only in the type asked
 * for, so a missing key and a wrong type look alike to the caller.
 */
#include "core/services/service_args.hpp"

namespace quillora {

namespace {

// The pointer leads into `args` and is good only while that value lives unchanged.
const Json* find_arg(const Json& args, std::string_view key) {
    if (!args.is_object())
        return nullptr;
    auto found = args.find(key);
    return found == args.end() ? nullptr : &*found;
}

} // namespace

Result<std::string> require_string_arg(const Json& args, std::string_view key) {
    const Json* value = find_arg(args, key);
    if (!value || !value->is_string())
        return failure("Missing " + std::string(key));
    return value->get<std::string>();
}

std::optional<std::uint64_t> unsigned_arg(const Json& args, std::string_view key) {
    const Json* value = find_arg(args, key);
    if (!value)
        return std::nullopt;
    if (value->is_number_unsigned())
        return value->get<std::uint64_t>();
    // A Json made from a signed C++ integer is stored as signed even when it is 5, so values from
    // 0 up are accepted here too.
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    return std::nullopt;
}

std::optional<double> number_arg(const Json& args, std::string_view key) {
    const Json* value = find_arg(args, key);
    if (!value || !value->is_number())
        return std::nullopt;
    return value->get<double>();
}

} // namespace quillora
