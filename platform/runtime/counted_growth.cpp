/*
 * Counts the growth of a piece of work in a memory account and words the refusals. A request is
 * compared first with the whole alone and then with what else is counted, so the message tells
 * which of the two stood in the way.
 */
#include "platform/runtime/counted_growth.hpp"

namespace quillora {

std::string larger_than_whole(std::string_view name, std::size_t limit) {
    return std::string(name) + ": larger than the " + std::to_string(limit) +
           " bytes the program may hold";
}

std::string no_room_beside(std::string_view name, std::size_t bytes, std::size_t counted,
                           std::size_t whole) {
    return std::string(name) + ": " + std::to_string(bytes) + " bytes more do not fit beside the " +
           std::to_string(counted) + " bytes the program holds of its " + std::to_string(whole);
}

std::string no_room_beside_waiting_holder(std::string_view name, std::size_t bytes,
                                          const MemoryAccount& account) {
    return no_room_beside(name, bytes, account.counted(), account.whole()) +
           ", while other work that holds room waits for more";
}

Status CountedGrowth::grow(std::size_t bytes) {
    std::size_t whole = m_account->whole();
    // A whole of 0 skips this check. Subtracting avoids the overflow a sum could have, and the
    // first comparison keeps the subtraction from wrapping: with a whole of 100 and 70 held, 30
    // more pass and 31 are refused.
    if (whole != 0 && (m_charge.bytes() > whole || bytes > whole - m_charge.bytes()))
        return failure(larger_than_whole(m_name, whole));
    if (!m_account->try_count_more(m_charge, bytes, MemoryAccount::Kind::Value))
        return failure(no_room_beside(m_name, bytes, m_account->counted(), whole));
    return {};
}

} // namespace quillora
