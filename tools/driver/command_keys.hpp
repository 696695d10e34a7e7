#pragma once

#include "platform/json/json_store.hpp"

#include <optional>
#include <span>
#include <string_view>

namespace quillora {

// The keys of the argument object that the command `name` reads, in the order it reads them (as
// the driver's reference lists them); none for a name the driver does not know.
[[nodiscard]] std::optional<std::span<const std::string_view>>
command_argument_keys(std::string_view name);

// Drops the members of `args` that the command `name` does not read, so that a request in flight
// holds only what its command uses. Arguments that are no object, and those of a command whose
// keys are not known, stay as they are.
void keep_read_arguments(std::string_view name, Json& args);

} // namespace quillora
