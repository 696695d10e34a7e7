#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillora {

// The engine a document asks for; Unspecified documents are built with pdflatex.
enum class TexEngine { Pdflatex, Xelatex, Lualatex, Unspecified };

enum class BibliographyTool { Biber, Bibtex, None };

// "pdflatex", "xelatex", "lualatex"; "pdflatex" for Unspecified.
const char* engine_executable_name(TexEngine engine);
const char* bibliography_executable_name(BibliographyTool tool);

// The engine named by the first "% !TEX program = <engine>" line among the first 20 lines of the
// document ("!TEX" and "program" case-sensitive, spaces between the parts optional, the value
// compared case-insensitively; "latex" means pdflatex). The first such line decides even when
// its value names no known engine (Unspecified). No such line: Unspecified.
TexEngine engine_from_magic_comment(std::string_view document);

// The final component of a "/"-separated project-relative path without its last extension (a
// name whose only "." is its first character keeps it whole: ".tex" stays ".tex"). Trailing "/"
// and "." components do not count. Nothing when no name is left or the last one is "..".
std::optional<std::string> main_file_stem(std::string_view main_file);

} // namespace quillora
