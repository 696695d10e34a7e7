#pragma once

#include "shell/invocation.hpp"

// Turns a routine's failure into the command's failure value: inside a command body,
// `auto value = TRY_COMMAND(routine(...));` returns the failure as the command's outcome.
#define TRY_COMMAND(expression)                                                                    \
    ({                                                                                             \
        auto&& command_result_ = (expression);                                                     \
        if (!command_result_)                                                                      \
            return std::unexpected(::quillora::Json(std::move(command_result_).error()));          \
        ::quillora::detail::take_value(command_result_);                                           \
    })
