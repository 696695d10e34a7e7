#pragma once

#include "platform/json/json_pieces.hpp"

#include <memory>
#include <string_view>

namespace quillora {

class LineWriter;

// The process's own diagnostic lines on standard error ("[latex] ...", "[js] ..."). Once
// use_diagnostics_writer() gave them a writer (the programs do at start-up), they go through it,
// so that a reader of standard error that stops reading never holds a stop; before, each is
// written with one write. Any thread.
void use_diagnostics_writer(std::shared_ptr<LineWriter> writer);

// Writes `line` (without its line end) as one diagnostic line.
void write_diagnostic(std::string_view line);
// The same for a line in pieces, which the writer takes over as they are: a long text moved in is
// written without being copied (once a writer is in use).
void write_diagnostic(JsonPieces line);

// For a program that cannot start (a thread it needs, a folder): writes `message` as one line on
// standard error, with one write, and ends the process at once with exit status 1, whatever
// threads run.
[[noreturn]] void refuse_to_start(std::string_view message);

} // namespace quillora
