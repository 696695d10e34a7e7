#pragma once

#include "shell/invocation.hpp"

// Turns a routine's failure into the command's failure value: inside a command body,
// `auto value = TRY_COMMAND(routine(...));` returns the failure as the command's outcome.
// The failure is copied rather than moved out: after a move, GCC 12's optimiser loses track of
// which member of the result is alive and warns that its destructor frees the message's inline
// buffer (-Wfree-nonheap-object, a false positive); a copy on the failure path costs nothing.
#define TRY_COMMAND(expression)                                                                    \
    ({                                                                                             \
        auto&& command_result_ = (expression);                                                     \
        if (!command_result_)                                                                      \
            return std::unexpected(::quillora::Json(command_result_.error()));                     \
        ::quillora::detail::take_value(command_result_);                                           \
    })
