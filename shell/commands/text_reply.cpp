#include "shell/commands/text_reply.hpp"

#include "core/backend/answer_memory.hpp"
#include "platform/json/json_text_size.hpp"
#include "platform/runtime/memory_account.hpp"
#include "shell/dispatcher.hpp"

namespace quillora {

CommandOutcome counted_text_reply(std::string text, std::string_view command,
                                  const ShutdownCheck& stop) {
    Json value(std::move(text));
    std::size_t size = 0;
    try {
        size = json_text_size(value);
    } catch (const Json::type_error&) {
        // Not UTF-8: written with replacement characters, each no longer than the escape of
        // the byte it stands for.
        size = 6 * value.get_ref<const std::string&>().size() + 2;
    }
    std::size_t whole = MemoryAccount::process().whole();
    if (whole != 0 && size > whole)
        return std::unexpected(OrderedJson(out_of_memory_message(command)));
    auto charge = reserve_answer_memory(stop, size);
    if (!charge)
        return std::unexpected(OrderedJson(charge.error()));
    JsonPieces pieces;
    pieces.emplace_back(value.dump(-1, ' ', false, Json::error_handler_t::replace));
    pieces.emplace_back(std::move(*charge));
    return Reply::pieces(std::move(pieces));
}

} // namespace quillora
