#pragma once

#include "platform/json/byte_array.hpp"
#include "platform/result.hpp"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quillora {

// Kept files of a template: key ("/"-separated path relative to the template folder) to bytes,
// ordered by the key's bytes.
using TemplateFiles = std::map<std::string, Bytes>;

inline constexpr const char* k_relative_path_message =
    "mainFile must be a relative .tex path inside the template";

// How many components a path text has when both "/" and "\" separate them: empty pieces and
// "." pieces after the first do not count; a leading separator, a drive ("C:") or a network
// share prefix count as one each.
std::size_t path_component_count(std::string_view text);

// The relative-path rule for template ids, keys and mainFile: refused (with
// k_relative_path_message) when empty, holding "\" or ":", starting at a root, starting with a
// "." component or holding a ".." component.
[[nodiscard]] Status validate_main_file(std::string_view text);

// Names that a template walk skips, files and folders alike: tool and version-control folders
// by exact name, build by-products by their lower-cased ending.
bool is_skipped_template_name(std::string_view name);

// The keys whose lower-cased form ends with ".tex", in key order.
std::vector<std::string> collect_tex_files(const TemplateFiles& files);
// The same of keys given in order.
std::vector<std::string> collect_tex_keys(const std::vector<std::string>& keys);

// Whether the bytes (read as UTF-8, bad sequences replaced) hold "\documentclass" followed by
// "[", "{" or a White_Space character, outside a "%" comment.
bool has_documentclass(std::string_view bytes);

// has_documentclass over bytes handed over a piece at a time, holding only the last few bytes of
// the line being read: add() each piece in order, then finish(). Not thread-safe.
class DocumentclassScan {
  public:
    void add(std::string_view bytes);
    // Whether the bytes added hold the command, the last line included.
    bool finish();

  private:
    // Looks at the line read so far (`line`, without its end): whole, or cut at a piece's end.
    void look_at(std::string_view line, bool whole);

    std::string m_tail; // the current line's last bytes, before any "%"
    bool m_commented = false;
    bool m_found = false;
};

} // namespace quillora
