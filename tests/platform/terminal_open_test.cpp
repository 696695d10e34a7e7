// A project file may be a device: every open of an existing file by its name, made without
// waiting, leaves a terminal found there as it is, never the controlling terminal of a process
// that has none (a session leader, as a program started from a desktop can be).
#include "platform/fs/file.hpp"
#include "platform/fs/file_io.hpp"
#include "platform/fs/file_lock.hpp"
#include "platform/fs/folder.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/fs/tree_writer.hpp"
#include "platform/fs/written_files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;

// Whether the process has a controlling terminal now.
bool has_controlling_terminal() {
    int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0)
        return false;
    ::close(tty);
    return true;
}

TEST(TerminalOpen, ATerminalAtAFilesNameNeverBecomesTheControllingOne) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> open;
    };
    const OpenOptions no_wait{Access::Read, Creation::OpenExisting, Links::NoFollow,
                              Blocking::NoWait};
    const Case cases[] = {
        {"open_file", [&](const fs::path& path) { (void)open_file(path, no_wait); }},
        {"open_regular_file", [](const fs::path& path) { (void)open_regular_file(path); }},
        {"read_file_no_follow", [](const fs::path& path) { (void)read_file_no_follow(path); }},
        {"Folder::open_file",
         [&](const fs::path& path) {
             if (auto folder = Folder::open(path.parent_path()))
                 (void)folder->open_file(path.filename().c_str(), no_wait);
         }},
        {"TreeWriter::read_file",
         [](const fs::path& path) {
             if (auto writer = TreeWriter::open(path.parent_path()))
                 (void)writer->read_file(path.filename().native());
         }},
        {"FileLock::try_acquire", [](const fs::path& path) { (void)FileLock::try_acquire(path); }},
        {"WrittenFiles::note",
         [](const fs::path& path) {
             if (auto folder = Folder::open(path.parent_path())) {
                 WrittenFiles written;
                 (void)written.note(folder->native_handle(), path.filename().c_str());
             }
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0)
            GTEST_SKIP() << "no pseudo-terminals here";
        ASSERT_EQ(::grantpt(master), 0);
        ASSERT_EQ(::unlockpt(master), 0);
        const fs::path terminal = ::ptsname(master);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // A new session has no controlling terminal until it opens one without O_NOCTTY.
            if (::setsid() < 0 || has_controlling_terminal())
                ::_exit(2);
            c.open(terminal);
            ::_exit(has_controlling_terminal() ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ::close(master);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the terminal became the controlling one";
    }
}

} // namespace
} // namespace quillora
