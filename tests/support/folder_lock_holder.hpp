#pragma once

#include <filesystem>
#include <sys/types.h>

namespace quillora::testing {

// Another process holds the advisory lock of a folder (the data folder's, as another instance
// inside its locked section would), from the constructor until release() or the destructor.
// One thread at a time.
class FolderLockHolder {
  public:
    explicit FolderLockHolder(const std::filesystem::path& folder);
    ~FolderLockHolder() { release(); }
    FolderLockHolder(const FolderLockHolder&) = delete;
    FolderLockHolder& operator=(const FolderLockHolder&) = delete;

    // Lets the lock go and waits for the holding process to end.
    void release();

  private:
    pid_t m_pid = -1;
    int m_hold = -1;
};

} // namespace quillora::testing
