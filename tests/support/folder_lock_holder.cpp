/*
 * Forks a child that takes the folder's lock and reports over one pipe, then blocks on a second
 * until release() closes the other end.
 */
#include "tests/support/folder_lock_holder.hpp"

#include "platform/fs/file_lock.hpp"
#include "tests/support/forked_child.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace quillora::testing {

FolderLockHolder::FolderLockHolder(const std::filesystem::path& folder) {
    int ready[2], hold[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(hold), 0);
    m_pid = fork_when_threads_sleep();
    // The child must close its own copy of hold's write end, or its read would never see the end
    // of the pipe.
    if (m_pid == 0) {
        ::close(ready[0]);
        ::close(hold[1]);
        auto lock = FileLock::acquire(folder);
        char byte = lock ? 1 : 0;
        (void)!::write(ready[1], &byte, 1);
        (void)!::read(hold[0], &byte, 1); // until the test closes its end
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    m_hold = hold[1];
    char byte = 0;
    EXPECT_EQ(::read(ready[0], &byte, 1), 1);
    EXPECT_EQ(byte, 1);
    ::close(ready[0]);
}

void FolderLockHolder::release() {
    if (m_pid <= 0)
        return;
    ::close(m_hold);
    ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
}

} // namespace quillora::testing
