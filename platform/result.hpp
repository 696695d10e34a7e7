#pragma once

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace quillora {

// Errors are values: a failure carries the message that reaches the user unchanged.
template <class T> using Result = std::expected<T, std::string>;
using Status = Result<void>;

// Stands in for "no data" in lock templates.
struct Unit {};

[[nodiscard]] inline std::unexpected<std::string> failure(std::string message) {
    return std::unexpected<std::string>(std::move(message));
}

namespace detail {
template <class T, class E> decltype(auto) take_value(std::expected<T, E>& result) {
    if constexpr (std::is_void_v<T>)
        return;
    else
        return std::move(*result);
}
} // namespace detail

} // namespace quillora

// Evaluates a Result; returns its failure from the enclosing function, else yields its value.
#define TRY(expression)                                                                            \
    ({                                                                                             \
        auto&& try_result_ = (expression);                                                         \
        if (!try_result_)                                                                          \
            return std::unexpected(std::move(try_result_).error());                                \
        ::quillora::detail::take_value(try_result_);                                               \
    })
