#pragma once

#include "platform/runtime/line_writer.hpp"

namespace quillora {

// The driver's standard output: whole lines, written by a thread of its own, that hold nothing up
// after a stop (see LineWriter).
using OutputWriter = LineWriter;

} // namespace quillora
