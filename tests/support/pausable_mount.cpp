/*
 * Runs bindfs as a child process and drives it with signals, while the PausableMount object owns
 * both the child and the mount. Mounting counts as done once the folder's device number changes.
 */
#include "tests/support/pausable_mount.hpp"

#include "tests/support/forked_child.hpp"
#include "tests/support/test_support.hpp"

#include <chrono>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quillora::testing {

namespace fs = std::filesystem;

namespace {

// The device of the folder `path`; 0 when it cannot be read.
dev_t device_of(const fs::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_dev : 0;
}

} // namespace

std::expected<PausableMount, std::string> PausableMount::mount(const fs::path& source,
                                                               const fs::path& mount_point) {
    if (::access("/usr/bin/bindfs", X_OK) != 0)
        return std::unexpected("bindfs is not installed");
    fs::create_directories(source);
    fs::create_directories(mount_point);
    dev_t before = device_of(mount_point);
    // Prepared before the fork, so the child has only to call exec().
    const PreparedExec bindfs("/usr/bin/bindfs", {"-f", source.string(), mount_point.string()});
    pid_t server = ::fork();
    if (server == 0)
        bindfs.exec();
    if (server < 0)
        return std::unexpected("fork failed");
    // Owned before the wait, so that a timeout also unmounts and reaps the child through the
    // destructor.
    PausableMount mounted(mount_point, server);
    if (!eventually([&] { return device_of(mount_point) != before; }, std::chrono::seconds(10)))
        return std::unexpected("bindfs did not mount " + mount_point.string());
    return mounted;
}

void PausableMount::pause() const {
    ::kill(m_server, SIGSTOP);
}

void PausableMount::resume() const {
    ::kill(m_server, SIGCONT);
}

PausableMount::~PausableMount() {
    // A moved-from object holds -1, and kill(-1, ...) would signal every process it may.
    if (m_server < 0)
        return;
    // A stopped process does not act on SIGTERM until continued, and waitpid would then hang.
    resume();
    (void)shell_transcript("/usr/bin/fusermount3 -u -z '" + m_mount_point.string() + "'");
    ::kill(m_server, SIGTERM);
    int status = 0;
    ::waitpid(m_server, &status, 0);
}

} // namespace quillora::testing
