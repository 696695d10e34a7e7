#include "shell/commands/text_reply.hpp"

#include "core/backend/answer_memory.hpp"
#include "shell/dispatcher.hpp"

#include <cstdint>
#include <memory>

namespace quillora {

CommandOutcome counted_text_reply(CountedText text, std::string_view command,
                                  const ShutdownCheck& stop) {
    auto size = text_answer_room(text.text, std::string(command) + "'s text");
    if (!size)
        return std::unexpected(OrderedJson(std::move(size).error()));
    MemoryAccount::Charge room = std::move(text.charge);
    std::size_t held = text.text.capacity();
    if (room.bytes() < held) {
        if (auto taken = reserve_more_memory(stop, room, held - room.bytes()); !taken)
            return std::unexpected(OrderedJson(taken.error()));
    }
    room.shrink_to(held);
    // Given back on the writer's thread once the answer is written, where free memory is handed
    // back only while no command runs.
    room.trim_when_released(SIZE_MAX);
    JsonPieces pieces;
    pieces.emplace_back(JsonStringOf{std::move(text.text)});
    // After the text, so that the text has gone when its room is given back.
    pieces.emplace_back(KeptWhileWritten(std::make_shared<MemoryAccount::Charge>(std::move(room))));
    return Reply::pieces(std::move(pieces));
}

} // namespace quillora
