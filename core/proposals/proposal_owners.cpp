/*
 * Keeps one folder lock per proposal id in a mutex-guarded map: holding a held id again takes no
 * second lock, so one release frees the folder.
 */
#include "core/proposals/proposal_owners.hpp"

namespace quillora {

Status ProposalOwners::hold(const std::string& id, const std::filesystem::path& folder) {
    std::lock_guard lock(m_mutex);
    if (m_held.contains(id))
        return {};
    auto taken = TRY(FileLock::try_acquire(folder));
    if (!taken)
        return failure("This chat already has an active turn or application");
    m_held.emplace(id, std::move(*taken));
    return {};
}

void ProposalOwners::release(const std::string& id) {
    std::lock_guard lock(m_mutex);
    m_held.erase(id);
}

} // namespace quillora
