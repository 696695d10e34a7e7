#pragma once

#include "core/backend/counted_read.hpp"
#include "core/backend/shutdown_check.hpp"
#include "shell/invocation.hpp"

#include <string>
#include <string_view>

namespace quillora {

// The answer of a command whose value is one long text (a file's content): the text as a JSON
// string, made only as the answer is written, a bounded piece at a time, so that the text is
// held once. The text comes with the room it was read in (counted before it was read), and keeps
// it until the answer is written: room beyond the text's own is given back, and room the text
// lacks is taken first, waiting while the answers in flight leave none ("Backend is shutting
// down" once `stop` is raised). A text whose escaped form would pass the process's whole is
// refused at once, text_answer_room naming "<command>'s text".
[[nodiscard]] CommandOutcome counted_text_reply(CountedText text, std::string_view command,
                                                const ShutdownCheck& stop);

} // namespace quillora
