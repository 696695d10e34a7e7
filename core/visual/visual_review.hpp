#pragma once

#include <optional>
#include <string>

namespace quillora {

// Builds of the main document before and after the reviewed change. `state` is kept as text:
// "preparing", "ready" or "unavailable" when stored; any other text is carried along unchanged.
struct VisualReview {
    std::string generation;
    std::string main;
    std::string state;
    std::optional<std::string> before; // artifact ids
    std::optional<std::string> after;
    std::optional<std::string> error;
    bool operator==(const VisualReview&) const = default;
};

} // namespace quillora
