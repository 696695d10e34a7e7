#pragma once

#include <string>
#include <system_error>

namespace quillora {

// The operating system's text for an error number, in the form "<description> (os error <n>)".
std::string os_error_text(int error_number);
std::string os_error_text(const std::error_code& error);

} // namespace quillora
