#pragma once

#include "core/latex/compiler_process.hpp"
#include "platform/result.hpp"

#include <string>
#include <string_view>

namespace quillora {

// Whether some line of a LaTeX log begins with "!" or contains "Error:" (case-sensitive).
bool log_has_errors(std::string_view log);

// "Compiler subprocess failed (exit code: N)" or "(terminated by signal N)", followed for the
// standard error and then the standard output, when its trimmed text is not empty, by
// "\n---- stderr ----\n" (or stdout) and that text (invalid UTF-8 replaced).
std::string format_subprocess_failure(const CompilerOutput& output);

// The context of the first error blocks of a log (each an error line and the next 13, at most 5
// blocks) followed by "---- Engine output ----" and the log's last 20 lines; or the advice for a
// document without pages; or the log's last 500 bytes. Empty for an empty log.
std::string format_compile_diagnostics(std::string_view log);

// "Compilation failed (<backend label>)\n\n<detail>" with the log context appended. The detail is
// "No PDF generated" when the passes succeeded, the trimmed failure text otherwise, or a fixed
// text when that is empty.
std::string format_compile_failure(std::string_view backend_label, const Status& passes,
                                   std::string_view log);

// A file's text when it is readable and valid UTF-8, else "".
std::string read_utf8_or_empty(const std::filesystem::path& path);

} // namespace quillora
