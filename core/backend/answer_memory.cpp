#include "core/backend/answer_memory.hpp"

#include "platform/json/json_text_size.hpp"
#include "platform/runtime/counted_growth.hpp"
#include "platform/runtime/memory_account.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

namespace quillora {

namespace {

// A room this large, once given back, is worth handing the allocator's free blocks back for:
// what the value it stood for freed would otherwise stay beside the next large value.
constexpr std::size_t k_large_room_bytes = std::size_t(64) << 20;

} // namespace

namespace {

// Runs `wait` (a wait in the process's account that ends once the flag it is given is set) so
// that `stop` ends it: what `wait` gave, or none when the stop was raised before it began.
template <class Wait>
auto wait_within_stop(const ShutdownCheck& stop, Wait wait)
    -> std::optional<decltype(wait(std::declval<const std::atomic<bool>&>()))> {
    MemoryAccount& account = MemoryAccount::process();
    // Set by the stop's signal, which then wakes the wait; the wait never asks the signal itself
    // while it holds the account's lock.
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    auto listener = stop.listen([stopped, &account] {
        stopped->store(true);
        account.wake_waiters();
    });
    if (stop.raised())
        return std::nullopt;
    return wait(*stopped);
}

// `bytes` more of `kind` in `held`, waiting for room; k_shutting_down once `stop` is raised, and
// the refusal of a holder of room that may not wait beside another, naming `name`.
Status reserve_into(const ShutdownCheck& stop, MemoryAccount::Charge& held, std::size_t bytes,
                    MemoryAccount::Kind kind = MemoryAccount::Kind::Answer,
                    std::string_view name = k_work_room,
                    MemoryAccount::Conflict conflict = MemoryAccount::Conflict::Refuse,
                    MemoryAccount::LentRoom lent = MemoryAccount::LentRoom::Counted) {
    MemoryAccount& account = MemoryAccount::process();
    auto reserved = wait_within_stop(stop, [&](const std::atomic<bool>& stopped) {
        return account.reserve_more(held, bytes, stopped, kind, conflict, lent);
    });
    if (!reserved)
        return failure(k_shutting_down);
    switch (*reserved) {
    case MemoryAccount::Reserved::Taken:
    case MemoryAccount::Reserved::Waits:
        return {};
    case MemoryAccount::Reserved::Stopped:
        break;
    case MemoryAccount::Reserved::Refused:
        return failure(no_room_beside_waiting_holder(name, bytes, account));
    }
    return failure(k_shutting_down);
}

} // namespace

Result<KeptWhileWritten> reserve_answer_memory(const ShutdownCheck& stop, std::size_t bytes) {
    // An answer's room goes on the writer's thread once it is written, where free memory is
    // handed back only while no command runs.
    MemoryAccount::Charge charge;
    TRY(reserve_into(stop, charge, bytes));
    return KeptWhileWritten(std::make_shared<MemoryAccount::Charge>(std::move(charge)));
}

Result<MemoryAccount::Charge> reserve_memory(const ShutdownCheck& stop, std::size_t bytes) {
    MemoryAccount::Charge charge;
    TRY(reserve_more_memory(stop, charge, bytes));
    return charge;
}

Result<MemoryAccount::Charge> reserve_peer_memory(const ShutdownCheck& stop, std::size_t bytes) {
    MemoryAccount::Charge charge;
    TRY(reserve_into(stop, charge, bytes, MemoryAccount::Kind::Peer));
    charge.trim_when_released(k_large_room_bytes);
    return charge;
}

Status peer_reply_arrived(const ShutdownCheck& stop, MemoryAccount::Charge& room,
                          std::string_view name) {
    auto arrived = wait_within_stop(
        stop, [&](const std::atomic<bool>& stopped) { return room.mark_arrived(stopped); });
    if (arrived == MemoryAccount::Reserved::Refused)
        return failure(no_room_beside_waiting_holder(name, room.bytes(), MemoryAccount::process()));
    if (arrived != MemoryAccount::Reserved::Taken)
        return failure(k_shutting_down);
    return {};
}

Status reserve_more_memory(const ShutdownCheck& stop, MemoryAccount::Charge& held,
                           std::size_t bytes, std::string_view name,
                           MemoryAccount::Conflict conflict, MemoryAccount::Kind kind,
                           MemoryAccount::LentRoom lent) {
    TRY(reserve_into(stop, held, bytes, kind, name, conflict, lent));
    held.trim_when_released(k_large_room_bytes);
    return {};
}

Result<std::size_t> text_answer_room(std::string_view text, std::string_view name) {
    std::size_t escaped = json_string_text_size(text);
    std::size_t whole = MemoryAccount::process().whole();
    if (whole != 0 && escaped > whole)
        return failure(larger_than_whole(std::string(name) + " (" + std::to_string(text.size()) +
                                             " bytes, " + std::to_string(escaped) +
                                             " bytes as an answer)",
                                         whole));
    return escaped;
}

} // namespace quillora
