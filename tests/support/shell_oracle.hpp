#pragma once

#include <string>

namespace quillora::testing {

// The standard output of a shell command line (a test's oracle), without trailing line breaks
// and blanks.
std::string shell_output(const std::string& command);

} // namespace quillora::testing
