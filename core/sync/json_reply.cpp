#include "core/sync/json_reply.hpp"

#include "core/backend/answer_memory.hpp"
#include "core/sync/sync_json.hpp"
#include "core/sync/sync_text.hpp"
#include "platform/json/bounded_parse.hpp"

#include <algorithm>

namespace quillora::sync {

JsonReply exchange_json(const SyncClient& client, http::Request request,
                        const std::function<bool(const ReplyHead&)>& take_body) {
    JsonReply reply;
    std::string body;
    bool stopped = false;
    const std::uint64_t cap = request.max_body;
    request.on_body = [&body](std::string_view piece) {
        body.append(piece);
        return true;
    };
    reply.exchange = exchange(std::move(request), [&](const ReplyHead& head) {
        if (!take_body(head))
            return false;
        std::optional<std::uint64_t> length;
        if (auto text = head.header("content-length"))
            length = parse_unsigned_decimal(*text);
        std::uint64_t declared = length ? std::min(*length, cap) : cap;
        auto room =
            reserve_memory(client.shutdown, peer_json_room(static_cast<std::size_t>(declared),
                                                           k_sync_body_value_bytes));
        if (!room) {
            stopped = true;
            return false;
        }
        reply.room = std::move(*room);
        // A declared body arrives into one block; one of unknown size grows within its room.
        if (length)
            body.reserve(static_cast<std::size_t>(declared));
        return true;
    });
    if (stopped && reply.exchange.failure)
        reply.exchange.failure->error = http::Error::Cancelled;
    reply.exchange.body = std::move(body);
    reply.room.shrink_to(peer_json_room(reply.exchange.body.size(), k_sync_body_value_bytes));
    return reply;
}

} // namespace quillora::sync
