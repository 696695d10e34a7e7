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
// JSON (parse_strict_json, parse_reply_json). Before the request goes out, the room that the
// largest body the HTTP layer takes and its value may hold (peer_json_room) is reserved in the
// process's memory account: the call waits while the requests, answers and other bodies in
// flight leave too little, so that bodies read at once never hold more than the process's whole
// between them, and a server is never kept waiting mid-reply. Until the reply's head arrives the
// room is a peer's, which the host's input does not wait for (a silent server never holds up
// the lines after it); from then on an answer's, once it fits beside the answers and values
// counted (a long line that took its room meanwhile goes first: the body waits unread until
// then). The room is cut to what the declared length needs once the head is in, and to what the
// body's size needs once it is in. A shutdown during either wait ends the call as a shutdown
// ends an exchange (ended_by_shutdown).
[[nodiscard]] JsonReply exchange_json(const SyncClient& client, http::Request request,
                                      const std::function<bool(const ReplyHead&)>& take_body);

} // namespace quillora::sync
