#pragma once

#include "platform/json/json_pieces.hpp"
#include "platform/result.hpp"
#include "platform/runtime/memory_account.hpp"
#include "shell/invocation.hpp"

#include <functional>
#include <string>

namespace quillora {

// The text a page's script receives for one answer, {"ok":true,"value":<value>} or
// {"ok":false,"error":<failure>}: the window host hands it over as one string, so it is made
// whole, and counted in the process's memory account from before it is made until the page has
// it (this goes: the text first, then its room).
struct PageReply {
    MemoryAccount::Charge room;
    std::string text;
};

// The reply of a value in pieces (a long text's JSON string, byte lists), made at once in one
// string of exactly its size. Its room is counted before a byte of it is made, at once and without
// waiting (the caller still holds the room of the pieces, and a holder of room that waited for
// more could wait for itself); the pieces go as soon as it is made. Refused, nothing made, when
// the reply beside the pieces could never fit the process's whole: "the page's reply (<pieces>
// bytes held, <reply> bytes as one text): larger than the <whole> bytes the program may hold".
[[nodiscard]] Result<PageReply> page_reply_of_pieces(JsonPieces pieces);

// The reply of an answer already made as one text (a failure, or a value made whole), counted as
// it stands: it is in memory already.
[[nodiscard]] PageReply page_reply_of_text(bool ok, std::string json_text);

// An invocation's responder for a window host: its answer becomes a PageReply, handed to
// `deliver` on the thread that answers (a value in pieces made by page_reply_of_pieces; when that
// is refused, the page gets the refusal as the answer's failure).
[[nodiscard]] Responder page_responder(std::move_only_function<void(PageReply)> deliver);

} // namespace quillora
