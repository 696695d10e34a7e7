#pragma once

#include "core/sync/sync_client.hpp"
#include "platform/runtime/memory_account.hpp"

#include <functional>

namespace quillora::sync {

// An exchange whose JSON body is read within room reserved for it in the process's memory
// account, and the room, held until the caller has done with the body and its value.
struct JsonReply {
    Exchange exchange;
    MemoryAccount::Charge room;
};

// Performs the request as exchange() does, for a reply whose body is read whole and parsed as
// JSON (parse_strict_json, parse_reply_json). Once `take_body` accepts the head, and before any
// body byte is kept, the room that the body and its value may take (peer_json_room of the
// declared length, or of the HTTP layer's cap when none is declared) is reserved: the exchange
// waits while the requests, answers and other bodies in flight leave too little, so that bodies
// read at once never hold more than the process's whole between them. Once the body is in, the
// room is cut to what its actual size needs. A shutdown during the wait ends the exchange as a
// shutdown does (ended_by_shutdown).
[[nodiscard]] JsonReply exchange_json(const SyncClient& client, http::Request request,
                                      const std::function<bool(const ReplyHead&)>& take_body);

} // namespace quillora::sync
