#pragma once

#include "platform/result.hpp"

#include <map>
#include <string>
#include <string_view>

namespace quillora {

inline constexpr const char* k_manifest_options =
    "v1:synctex=1;interaction=nonstopmode;existing-bibliography-passes";

// What one captured build is made of; its compact JSON form names the artifact.
struct Manifest {
    std::string project;                       // the store folder's key (a project or proposal id)
    std::string main;                          // project-relative main document, "/" separated
    std::map<std::string, std::string> inputs; // path -> SHA-1 of the captured bytes, byte order
    std::string engine;                        // "pdflatex", "xelatex" or "lualatex"
    std::string options = k_manifest_options;
};

// The identity form: {"project","main","inputs","engine","options"} without a byte of white
// space, strings with the minimal JSON escapes ("/", U+007F and non-ASCII unescaped, other
// control characters as \u00xx). Fails only for text that is not UTF-8.
[[nodiscard]] Result<std::string> manifest_identity_text(const Manifest& manifest);

// The same document pretty-printed with two-space indentation, as manifest.json holds it.
[[nodiscard]] Result<std::string> manifest_file_text(const Manifest& manifest);

// Reads manifest.json: an object (keys in any order, unknown keys skipped, a repeated field
// refused, all five required; a path repeated within "inputs" keeps the later revision) or an
// array of the five values in order; only white space may surround it. Messages end with
// " at line <l> column <c>": "missing field `engine`", "duplicate field `main`", "invalid type:
// integer `5`, expected a string", "invalid type: ..., expected a map", "invalid length 2,
// expected struct Manifest with 5 elements", "trailing characters".
[[nodiscard]] Result<Manifest> parse_manifest(std::string_view text);

} // namespace quillora
