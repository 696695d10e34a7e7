#pragma once

#include "platform/result.hpp"
#include "platform/runtime/memory_account.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace quillora {

// "<name>: larger than the <limit> bytes the program may hold": the refusal of what would pass
// what the process's memory account lets one thing hold, given before it is read or grown.
[[nodiscard]] std::string larger_than_whole(std::string_view name, std::size_t limit);

// "<name>: <bytes> bytes more do not fit beside the <counted> bytes the program holds of its
// <whole>": the refusal of growth that would pass the whole only because of what else is held.
[[nodiscard]] std::string no_room_beside(std::string_view name, std::size_t bytes,
                                         std::size_t counted, std::size_t whole);

// no_room_beside's text for what `account` counts now, followed by ", while other work that holds
// room waits for more": the refusal of a holder of room that may not wait beside another
// (MemoryAccount::Reserved::Refused).
[[nodiscard]] std::string no_room_beside_waiting_holder(std::string_view name, std::size_t bytes,
                                                        const MemoryAccount& account);

// What a piece of work collects across steps (pages of a listing, the records a start-up
// settles), counted in an account as it grows and given back when this goes. Growth never waits:
// past the whole, or beside what else is counted, it is refused at once by name. Move-only; one
// thread at a time.
class CountedGrowth {
  public:
    explicit CountedGrowth(std::string name, MemoryAccount& account = MemoryAccount::process())
        : m_name(std::move(name)), m_account(&account) {}

    // Counts `bytes` more; fails with larger_than_whole when this alone would pass the whole,
    // with no_room_beside when it fits the whole but not beside what else is counted now.
    [[nodiscard]] Status grow(std::size_t bytes);
    std::size_t bytes() const { return m_charge.bytes(); }

  private:
    std::string m_name;
    MemoryAccount* m_account;
    MemoryAccount::Charge m_charge;
};

} // namespace quillora
