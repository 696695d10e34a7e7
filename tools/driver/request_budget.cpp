#include "tools/driver/request_budget.hpp"

#include "platform/runtime/memory_account.hpp"

namespace quillora {

namespace {

// Requests whose values held this much give their memory back when they end.
constexpr std::size_t k_large_request_bytes = std::size_t(16) << 20;

} // namespace

ParseBudget RequestBudget::for_next_line() const {
    return ParseBudget{m_shared->bytes, m_shared->held.load()};
}

std::shared_ptr<const void> RequestBudget::hold(std::size_t bytes) const {
    m_shared->held += bytes;
    // Counted in the process's account too, where the answers in flight make room for them. A
    // large request's memory goes back to the system before its room does.
    auto counted = std::make_shared<MemoryAccount::Charge>(
        MemoryAccount::process().count(bytes, MemoryAccount::Kind::Value));
    counted->trim_when_released(k_large_request_bytes);
    // Released when the last copy goes, and at once should the holder itself not be made.
    return std::shared_ptr<const void>(m_shared.get(),
                                       [shared = m_shared, bytes, counted](const void*) mutable {
                                           counted.reset();
                                           shared->held -= bytes;
                                       });
}

std::size_t RequestBudget::held() const {
    return m_shared->held.load();
}

} // namespace quillora
