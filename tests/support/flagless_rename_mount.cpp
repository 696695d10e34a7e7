/*
 * Mounts a folder through bindfs by shell commands, then proves with a trial rename that the mount
 * behaves as the tests need. The object owns the mount through its path, and an empty path means
 * there is nothing to unmount.
 */
#include "tests/support/flagless_rename_mount.hpp"

#include "tests/support/test_support.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace quillora::testing {

namespace fs = std::filesystem;

namespace {

// Quotes a path for the shell. A single quote inside closes the string, adds an escaped quote and
// reopens it: it's becomes 'it'\''s'.
std::string quoted(const fs::path& path) {
    std::string text = "'";
    for (char c : path.string())
        text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return text + "'";
}

} // namespace

std::optional<std::string> flagless_rename_mount_unavailable() {
    if (::geteuid() != 0)
        return "a FUSE mount of our own needs root";
    if (::access("/dev/fuse", R_OK | W_OK) != 0)
        return "no /dev/fuse here";
    return std::nullopt;
}

std::expected<FlaglessRenameMount, std::string>
FlaglessRenameMount::mount(const fs::path& source, const fs::path& mount_point) {
    fs::create_directories(source);
    fs::create_directories(mount_point);
    auto output = shell_transcript("/usr/bin/bindfs " + quoted(source) + " " + quoted(mount_point));
    if (output.find("(exit ") != std::string::npos)
        return std::unexpected("bindfs failed: " + output);
    // Made before the probe so that a failure below unmounts through the destructor.
    FlaglessRenameMount mounted(mount_point);
    // The mount is only useful while it refuses the no-replace rename.
    auto probe = mount_point / ".flag-probe";
    write_text(probe, "probe");
    int renamed = ::renameat2(AT_FDCWD, probe.c_str(), AT_FDCWD,
                              (mount_point / ".flag-probe-2").c_str(), RENAME_NOREPLACE);
    // Saved at once, since the removals below may change errno.
    int error_number = errno;
    fs::remove(probe);
    fs::remove(mount_point / ".flag-probe-2");
    if (renamed == 0 || error_number != EINVAL)
        return std::unexpected("the mount does not refuse the no-replace rename");
    // The move empties the local object's path, so its destructor leaves the returned mount in
    // place.
    return mounted;
}

FlaglessRenameMount::~FlaglessRenameMount() {
    if (!m_mount_point.empty())
        (void)shell_transcript("/usr/bin/fusermount3 -u -z " + quoted(m_mount_point));
}

} // namespace quillora::testing
