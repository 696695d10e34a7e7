#pragma once

#include "platform/result.hpp"

#include <filesystem>

namespace quillora {

} // namespace quillora
