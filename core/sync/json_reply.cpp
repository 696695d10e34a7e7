#include "core/sync/json_reply.hpp"

#include "core/backend/answer_memory.hpp"
#include "core/sync/sync_json.hpp"
#include "core/sync/sync_text.hpp"
#include "platform/json/bounded_parse.hpp"

#include <algorithm>
#include <optional>

namespace quillora::sync {

JsonReply exchange_json(const SyncClient& client, http::Request request,
                        const std::function<bool(const ReplyHead&)>& take_body) {
    JsonReply reply;
    const std::uint64_t cap = request.max_body;
    // Taken before the request goes out, so that a server is never kept waiting mid-reply; a
    // peer's room until the reply begins to arrive, so that a silent server holds up no input.
    auto room = reserve_peer_memory(
        client.shutdown, peer_json_room(static_cast<std::size_t>(cap), k_sync_body_value_bytes));
    if (!room) {
        reply.exchange.failure = http::Failure{http::Error::Cancelled, room.error()};
        return reply;
    }
    reply.room = std::move(*room);
    std::string body;
    request.on_body = [&body](std::string_view piece) {
        body.append(piece);
        return true;
    };
    // A shutdown while the reply waits for its room ends the exchange as a shutdown does, and
    // so does a refusal of that room beside other work that waits for room, with its cause.
    std::optional<http::Failure> refused_on_arrival;
    reply.exchange = exchange(std::move(request), [&](const ReplyHead& head) {
        if (auto arrived = peer_reply_arrived(client.shutdown, reply.room, "the service's reply");
            !arrived) {
            refused_on_arrival = http::Failure{
                arrived.error() == k_shutting_down ? http::Error::Cancelled : http::Error::Sink,
                arrived.error()};
            return false;
        }
        if (!take_body(head))
            return false;
        std::optional<std::uint64_t> length;
        if (auto text = head.header("content-length"))
            length = parse_unsigned_decimal(*text);
        if (length && *length <= cap) {
            // A declared body arrives into one block, and needs no more room than its size.
            reply.room.shrink_to(
                peer_json_room(static_cast<std::size_t>(*length), k_sync_body_value_bytes));
            body.reserve(static_cast<std::size_t>(*length));
        }
        return true;
    });
    if (refused_on_arrival)
        reply.exchange.failure = std::move(*refused_on_arrival);
    reply.exchange.body = std::move(body);
    reply.room.shrink_to(peer_json_room(reply.exchange.body.size(), k_sync_body_value_bytes));
    return reply;
}

} // namespace quillora::sync
