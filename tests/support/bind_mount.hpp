#pragma once

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/mount.h>

namespace quillora::testing {

// A bind mount of the folder `source` at `mount_point`, unmounted (lazily) when it goes. Needs
// root: `error()` says why the mount was not made, and a test then skips.
class BindMount {
  public:
    BindMount(const std::filesystem::path& source, const std::filesystem::path& mount_point)
        : m_point(mount_point) {
        if (::mount(source.c_str(), mount_point.c_str(), nullptr, MS_BIND, nullptr) != 0)
            m_error = std::strerror(errno);
    }
    ~BindMount() {
        if (m_error.empty())
            ::umount2(m_point.c_str(), MNT_DETACH);
    }
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;
    const std::string& error() const { return m_error; }

  private:
    std::filesystem::path m_point;
    std::string m_error;
};

} // namespace quillora::testing
