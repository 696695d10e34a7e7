#pragma once

#include "platform/json/json_pieces.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>
#include <utility>

namespace quillora {

// A reply's result and the room its value holds in the process's memory account (none for a
// small one). Whoever holds the value keeps the room with it, and hands both on together: the
// room is given back once its last holder lets it go.
struct AgentReply {
    nlohmann::json value;
    KeptWhileWritten room;
    std::size_t room_bytes = 0; // what `room` counts (for a request made while it is held)
};

// The rooms of two values held together, given back once both go.
[[nodiscard]] inline KeptWhileWritten rooms_together(KeptWhileWritten first,
                                                     KeptWhileWritten second) {
    if (!first)
        return second;
    if (!second)
        return first;
    return std::make_shared<std::pair<KeptWhileWritten, KeptWhileWritten>>(std::move(first),
                                                                           std::move(second));
}

} // namespace quillora
