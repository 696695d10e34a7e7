#pragma once

#include "platform/fs/file_lock.hpp"
#include "platform/result.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

namespace quillora {

// The proposals whose agent turn this backend runs. Each one's folder is held with an advisory
// lock from the moment the proposal becomes "running" or "repairing" until its turn ends; the
// lock goes with the process, so the start-up recovery of any instance sharing the data folder
// (this one's included) tells a turn that a live process still runs from one whose process is
// gone: FileLock::try_acquire of the folder finds it held. Thread-safe.
class ProposalOwners {
  public:
    ProposalOwners() = default;
    ProposalOwners(const ProposalOwners&) = delete;
    ProposalOwners& operator=(const ProposalOwners&) = delete;

    // Holds `folder`, the folder of proposal `id`, for this backend; one it holds already stays
    // held. Fails with "This chat already has an active turn or application" when another holder
    // has it, or with the system's text.
    [[nodiscard]] Status hold(const std::string& id, const std::filesystem::path& folder);

    // Lets go of proposal `id`: its turn has ended for this backend. Nothing when not held.
    void release(const std::string& id);

  private:
    std::mutex m_mutex;
    std::map<std::string, FileLock> m_held;
};

} // namespace quillora
