/*
 * Turns what a TeX run leaves behind (exit status, captured output, log text) into the messages a
 * user reads. format_compile_failure is the outer layer: it states the failure and appends
 * whatever format_compile_diagnostics extracts from the log, while format_subprocess_failure
 * describes a single tool run from its status and two output streams. The functions share no state
 * and can be called in any order.
 */
#include "core/latex/compile_diagnostics.hpp"

#include "platform/json/json_store.hpp"
#include "platform/text/lines.hpp"
#include "platform/text/lossy_utf8.hpp"
#include "platform/text/trim.hpp"

#include <fmt/format.h>

#include <vector>

namespace quillora {

namespace {

// Joins the half-open range [from, to); `to` must not exceed lines.size(), and an empty range
// gives "".
std::string join(const std::vector<std::string_view>& lines, std::size_t from, std::size_t to,
                 std::string_view separator) {
    std::string text;
    for (std::size_t i = from; i < to; ++i) {
        if (i > from)
            text += separator;
        text += lines[i];
    }
    return text;
}

std::string status_text(const ChildStatus& status) {
    if (status.kind == ChildStatus::Kind::Signaled)
        return fmt::format("terminated by signal {}", status.value);
    auto code = static_cast<std::uint32_t>(status.value);
    // Codes with the top bit set are printed in hexadecimal: a value of -1 becomes 0xffffffff
    // rather than 4294967295.
    if (code & 0x80000000u)
        return fmt::format("exit code: 0x{:x}", code);
    return fmt::format("exit code: {}", code);
}

} // namespace

bool log_has_errors(std::string_view log) {
    for (auto line : split_lines(log))
        if (line.starts_with('!') || line.find("Error:") != std::string_view::npos)
            return true;
    return false;
}

std::string format_subprocess_failure(const CompilerOutput& output) {
    std::string text = "Compiler subprocess failed (" + status_text(output.status) + ")";
    auto section = [&](const char* name, const std::string& bytes) {
        auto decoded = lossy_utf8(bytes);
        auto trimmed = trim_ascii_space(decoded);
        if (!trimmed.empty())
            text += fmt::format("\n---- {} ----\n{}", name, trimmed);
    };
    section("stderr", output.stderr_bytes);
    section("stdout", output.stdout_bytes);
    return text;
}

std::string format_compile_diagnostics(std::string_view log) {
    if (log.empty())
        return {};
    auto lines = split_lines(log);
    std::vector<std::string> blocks;
    for (std::size_t i = 0; i < lines.size() && blocks.size() < 5;) {
        auto line = lines[i];
        // Wider than log_has_errors: a lowercase "error:" opens a block here but does not count as
        // an error there.
        if (line.starts_with('!') || line.find("Error:") != std::string_view::npos ||
            line.find("error:") != std::string_view::npos) {
            auto end = std::min(lines.size(), i + 14);
            blocks.push_back(join(lines, i, end, "\n"));
            i = end;
            continue;
        }
        ++i;
    }
    if (!blocks.empty()) {
        std::string text;
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            if (i > 0)
                text += "\n\n";
            text += blocks[i];
        }
        text += "\n\n---- Engine output ----\n";
        auto from = lines.size() > 20 ? lines.size() - 20 : 0;
        text += join(lines, from, lines.size(), "\n");
        return text;
    }
    // Reached only when no error block was found, so an error takes precedence over this advice.
    for (auto line : lines)
        if (line.find("No pages of output") != std::string_view::npos)
            return "No pages of output. Add visible content to the document body.";
    if (log.size() <= 500)
        return std::string(log);
    // With 600 bytes the cut starts at 100; if bytes 100 and 101 continue a UTF-8 character, it
    // moves to 102 and 498 bytes are returned.
    auto cut = log.size() - 500;
    while (cut < log.size() && (static_cast<unsigned char>(log[cut]) & 0xC0) == 0x80)
        ++cut; // forward to the next character boundary
    return std::string(log.substr(cut));
}

std::string format_compile_failure(std::string_view backend_label, const Status& passes,
                                   std::string_view log) {
    std::string detail;
    if (passes) {
        detail = "No PDF generated";
    } else {
        auto trimmed = trim_ascii_space(passes.error());
        detail = trimmed.empty() ? "Compiler process failed without diagnostic output"
                                 : std::string(trimmed);
    }
    std::string text = fmt::format("Compilation failed ({})\n\n{}", backend_label, detail);
    auto diagnostics = format_compile_diagnostics(log);
    // A log of nothing but white space comes back unchanged from format_compile_diagnostics, so
    // the trimmed text is tested to avoid a heading with nothing under it.
    if (!trim_ascii_space(diagnostics).empty())
        text += "\n\n---- LaTeX log context ----\n" + diagnostics;
    return text;
}

std::string read_utf8_or_empty(const std::filesystem::path& path) {
    auto read = read_file_text(path);
    if (!read)
        return {};
    auto text = std::move(*read);
    if (!is_valid_utf8(text))
        return {};
    return text;
}

} // namespace quillora
