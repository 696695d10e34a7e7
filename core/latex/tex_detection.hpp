#pragma once

#include "core/latex/tex_tools.hpp"
#include "platform/json/json_store.hpp"
#include "platform/runtime/watch.hpp"

#include <optional>
#include <string>
#include <vector>

namespace quillora {

// Which TeX engines can be started and the installed TeX version.
struct TexEngineStatus {
    std::vector<std::string> engines;   // found, in the order pdflatex, xelatex, lualatex
    std::optional<std::string> version; // first line of `pdflatex --version`

    bool available() const { return !engines.empty(); }
    // {"available", "engines", "version"} in this order; version null when absent.
    OrderedJson to_json() const;
};

// Looks the three engines up (nothing is started for that) and asks the pdflatex found for its
// version; a probe that cannot start, prints nothing or runs longer than 5 seconds gives no
// version (the probe's process group is then killed), and so does a probe that `cancel` cuts
// short. Never fails; nothing is cached. Blocking.
TexEngineStatus detect_tex_engines(const TexSearch& search = TexSearch::from_environment(),
                                   const WatchReceiver<bool>* cancel = nullptr);

// The first line of a version probe's output, without a "\r" before its line feed; nothing for
// empty output. Invalid UTF-8 is replaced.
std::optional<std::string> first_output_line(std::string_view output);

} // namespace quillora
