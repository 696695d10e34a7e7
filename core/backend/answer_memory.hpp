#pragma once

#include "core/backend/shutdown_check.hpp"
#include "platform/json/json_pieces.hpp"
#include "platform/result.hpp"
#include "platform/runtime/memory_account.hpp"

#include <cstddef>
#include <string_view>

namespace quillora {

// Reserves `bytes` in the process's memory account (platform/runtime/memory_account.hpp) for the
// buffer an answer is about to be made from (a file's bytes, a PDF), waiting while answers in
// flight leave no room; fails with k_shutting_down once `stop` is raised, also while it waits.
// The charge is given back when the returned holder goes: put it in the answer's pieces, so that
// it goes once the answer is written. Blocks; call it holding no lock.
[[nodiscard]] Result<KeptWhileWritten> reserve_answer_memory(const ShutdownCheck& stop,
                                                             std::size_t bytes);

// The room an answer made of `text` as one JSON string takes: its escaped size (a zero byte
// takes six), found by a scan that writes nothing. When that alone passes the process's whole,
// the answer could never be made: "<name> (<size> bytes, <escaped> bytes as an answer): larger
// than the <whole> bytes the program may hold", at once.
[[nodiscard]] Result<std::size_t> text_answer_room(std::string_view text, std::string_view name);

// The same reservation as a charge of its own, for memory that is held while a peer's body or
// line is read and parsed (and may be given back in part as it turns out smaller). A room of
// 64 MiB or more hands the allocator's free memory back once it is given back.
[[nodiscard]] Result<MemoryAccount::Charge> reserve_memory(const ShutdownCheck& stop,
                                                           std::size_t bytes);

// The same reservation for the reply of a peer that may be slow to answer (a web service's body,
// taken before the request goes out): a charge of kind Peer, which the input of the host does
// not wait for until the reply begins to arrive (MemoryAccount::Charge::mark_arrived).
[[nodiscard]] Result<MemoryAccount::Charge> reserve_peer_memory(const ShutdownCheck& stop,
                                                                std::size_t bytes);

// Makes the room of a peer's reply (reserve_peer_memory) an answer's once the reply begins to
// arrive, waiting until it fits beside the answers and values counted
// What a refusal of room names when its caller names nothing.
inline constexpr std::string_view k_work_room = "the room of the work";

// Makes the room of a peer's reply (reserve_peer_memory) an answer's once the reply begins to
// arrive, waiting until it fits beside the answers and values counted
// (MemoryAccount::Charge::mark_arrived); fails with k_shutting_down once `stop` is raised, also
// while it waits, the room still a peer's, and with no_room_beside_waiting_holder's text naming
// `name` when it may not wait beside another holder of room. Blocks; call it holding no lock.
[[nodiscard]] Status peer_reply_arrived(const ShutdownCheck& stop, MemoryAccount::Charge& room,
                                        std::string_view name);

// The same reservation added to `held` (a charge reserve_memory gave, or none yet), which counts
// as the caller's own while it waits: room that grows with what it stands for (a line as it is
// read, then its value). A room of 64 MiB or more hands the allocator's free memory back once it
// is given back. Fails with k_shutting_down as reserve_memory does, `held` unchanged; and, while
// `held` holds room that another holder of room may be waiting for, at once with
// no_room_beside_waiting_holder's text naming `name` instead of waiting beside it
// (MemoryAccount::Conflict: with Outwait, the waiting holder is refused instead). `held` counts
// as `kind`: Value for what an unfinished line of a peer holds, which no answer and no input
// waits for as for an answer's (MemoryAccount::reserve_more). With LentRoom::LookedPast, for
// the reply of a peer that requests wait for, the room they lend to it counts as its own.
[[nodiscard]] Status
reserve_more_memory(const ShutdownCheck& stop, MemoryAccount::Charge& held, std::size_t bytes,
                    std::string_view name = k_work_room,
                    MemoryAccount::Conflict conflict = MemoryAccount::Conflict::Refuse,
                    MemoryAccount::Kind kind = MemoryAccount::Kind::Answer,
                    MemoryAccount::LentRoom lent = MemoryAccount::LentRoom::Counted);

} // namespace quillora
