#pragma once

#include "core/backend/shutdown_check.hpp"
#include "shell/invocation.hpp"

#include <string>
#include <string_view>

namespace quillora {

// The answer of a command whose value is one long text (a file's content): the text as a JSON
// string, counted in the process's memory account at its escaped size before that is made, and
// held there until the answer is written. It waits while the answers in flight leave no room;
// an escaped text larger than the process's whole is never made: it is refused at once,
// text_answer_room naming "<command>'s text". "Backend is shutting down" once `stop` is raised.
[[nodiscard]] CommandOutcome counted_text_reply(std::string text, std::string_view command,
                                                const ShutdownCheck& stop);

} // namespace quillora
