#include "shell/commands/text_reply.hpp"

#include "core/backend/answer_memory.hpp"
#include "shell/dispatcher.hpp"

namespace quillora {

CommandOutcome counted_text_reply(std::string text, std::string_view command,
                                  const ShutdownCheck& stop) {
    auto size = text_answer_room(text, std::string(command) + "'s text");
    if (!size)
        return std::unexpected(OrderedJson(std::move(size).error()));
    auto charge = reserve_answer_memory(stop, *size);
    if (!charge)
        return std::unexpected(OrderedJson(charge.error()));
    JsonPieces pieces;
    pieces.emplace_back(Json(std::move(text)).dump(-1, ' ', false, Json::error_handler_t::replace));
    pieces.emplace_back(std::move(*charge));
    return Reply::pieces(std::move(pieces));
}

} // namespace quillora
