/*
 * Picks the engine from a document's own text and turns engine and bibliography choices into
 * program names. The document is scanned line by line, each line peeled part by part until only
 * the engine's value is left. A separate helper cuts a project path down to the bare name of its
 * main file. All of it works on the given text and touches no files.
 */
#include "core/latex/tex_engine.hpp"
#include "platform/text/trim.hpp"

#include <algorithm>
#include <cctype>

namespace quillora {

namespace {

// The rest after `prefix` with surrounding space trimmed, when the trimmed text begins with it.
std::optional<std::string_view> after(std::string_view text, std::string_view prefix) {
    text = trim_ascii_space(text);
    if (!text.starts_with(prefix))
        return std::nullopt;
    return trim_ascii_space(text.substr(prefix.size()));
}

// Each part is looked for only in what the part before it left, so both "%!TEX program=xelatex"
// and "% !TEX program = xelatex" give "xelatex". An empty value still counts as found.
std::optional<std::string_view> magic_program_value(std::string_view line) {
    auto rest = after(line, "%");
    if (rest)
        rest = after(*rest, "!TEX");
    if (rest)
        rest = after(*rest, "program");
    if (rest)
        rest = after(*rest, "=");
    return rest;
}

} // namespace

const char* engine_executable_name(TexEngine engine) {
    switch (engine) {
    case TexEngine::Xelatex:
        return "xelatex";
    case TexEngine::Lualatex:
        return "lualatex";
    case TexEngine::Pdflatex:
    case TexEngine::Unspecified:
        break;
    }
    return "pdflatex";
}

const char* bibliography_executable_name(BibliographyTool tool) {
    return tool == BibliographyTool::Biber ? "biber" : "bibtex";
}

TexEngine engine_from_magic_comment(std::string_view document) {
    for (int line_number = 0; line_number < 20 && !document.empty(); ++line_number) {
        auto end = document.find('\n');
        auto line = document.substr(0, end);
        // A last line without a line feed leaves nothing behind, which ends the loop.
        document = end == std::string_view::npos ? std::string_view{} : document.substr(end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        auto value = magic_program_value(line);
        if (!value)
            continue;
        std::string lower(*value);
        // The lambda takes unsigned char because tolower is undefined for negative values, which
        // non-ASCII bytes can have as plain char.
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (lower == "pdflatex" || lower == "latex")
            return TexEngine::Pdflatex;
        if (lower == "xelatex")
            return TexEngine::Xelatex;
        if (lower == "lualatex")
            return TexEngine::Lualatex;
        return TexEngine::Unspecified;
    }
    return TexEngine::Unspecified;
}

std::optional<std::string> main_file_stem(std::string_view main_file) {
    // The last component that is not empty and not "." (as a path library reads it).
    std::string_view name;
    // Works from the right: "out/main.tex/./" drops "", then ".", and stops at "main.tex".
    while (!main_file.empty()) {
        auto slash = main_file.rfind('/');
        auto last = slash == std::string_view::npos ? main_file : main_file.substr(slash + 1);
        main_file =
            slash == std::string_view::npos ? std::string_view{} : main_file.substr(0, slash);
        if (!last.empty() && last != ".") {
            name = last;
            break;
        }
    }
    if (name.empty() || name == "..")
        return std::nullopt;
    auto dot = name.rfind('.');
    // Only the last dot cuts: "paper.v2.tex" gives "paper.v2".
    if (dot == std::string_view::npos || dot == 0)
        return std::string(name);
    return std::string(name.substr(0, dot));
}

} // namespace quillora
