#include "tools/driver/request_budget.hpp"

namespace quillora {

ParseBudget RequestBudget::for_next_line() const {
    return ParseBudget{m_shared->bytes, m_shared->held.load()};
}

std::shared_ptr<const void> RequestBudget::hold(std::size_t bytes) const {
    m_shared->held += bytes;
    // Released when the last copy goes, and at once should the holder itself not be made.
    return std::shared_ptr<const void>(
        m_shared.get(), [shared = m_shared, bytes](const void*) { shared->held -= bytes; });
}

std::size_t RequestBudget::held() const {
    return m_shared->held.load();
}

} // namespace quillora
