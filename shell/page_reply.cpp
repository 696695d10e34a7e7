#include "shell/page_reply.hpp"

#include "platform/runtime/counted_growth.hpp"

#include <memory>
#include <string_view>
#include <utility>

namespace quillora {

namespace {

constexpr std::string_view k_value_opening = "{\"ok\":true,\"value\":";
constexpr std::string_view k_error_opening = "{\"ok\":false,\"error\":";
constexpr std::string_view k_closing = "}";

// The text of a failure message as a JSON string, as Responder makes it.
std::string failure_json(const std::string& message) {
    return OrderedJson(message).dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

} // namespace

Result<PageReply> page_reply_of_pieces(JsonPieces pieces) {
    // The size of the text the pieces stand for, found by writing it to nothing.
    std::size_t value_size = 0;
    (void)write_json_pieces(pieces, [&value_size](std::string_view piece) {
        value_size += piece.size();
        return true;
    });
    const std::size_t size = k_value_opening.size() + value_size + k_closing.size();
    const std::size_t held = json_pieces_size(pieces);
    MemoryAccount& account = MemoryAccount::process();
    if (const std::size_t whole = account.whole();
        whole != 0 && (size > whole - std::min(held, whole)))
        return failure(larger_than_whole("the page's reply (" + std::to_string(held) +
                                             " bytes held, " + std::to_string(size) +
                                             " bytes as one text)",
                                         whole));
    PageReply reply;
    reply.room = account.count(size, MemoryAccount::Kind::Answer);
    reply.text.reserve(size);
    reply.text += k_value_opening;
    (void)write_json_pieces(pieces, [&reply](std::string_view piece) {
        reply.text += piece;
        return true;
    });
    reply.text += k_closing;
    // The pieces and the room they hold go now; the reply keeps its own.
    pieces = {};
    return reply;
}

PageReply page_reply_of_text(bool ok, std::string json_text) {
    PageReply reply;
    const auto opening = ok ? k_value_opening : k_error_opening;
    const std::size_t size = opening.size() + json_text.size() + k_closing.size();
    reply.room = MemoryAccount::process().count(size, MemoryAccount::Kind::Answer);
    // Made in the answer's own buffer where it has the room, so that it is not held twice.
    json_text.reserve(size);
    json_text.insert(0, opening);
    json_text += k_closing;
    reply.text = std::move(json_text);
    return reply;
}

Responder page_responder(std::move_only_function<void(PageReply)> deliver) {
    // One of the two is called, once: the responder delivers its first answer only.
    auto shared = std::make_shared<std::move_only_function<void(PageReply)>>(std::move(deliver));
    return Responder(
        [shared](bool ok, std::string json_text) {
            (*shared)(page_reply_of_text(ok, std::move(json_text)));
        },
        [shared](JsonPieces pieces) {
            auto reply = page_reply_of_pieces(std::move(pieces));
            (*shared)(reply ? std::move(*reply)
                            : page_reply_of_text(false, failure_json(reply.error())));
        });
}

} // namespace quillora
