#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>

namespace quillora::testing {

// A view of the folder `source` at `mount_point` through bindfs, its server run in the
// foreground as a child of the test, so that the test can stop the server (SIGSTOP): every access
// to the mount then waits until it is resumed, as on a FUSE or NFS mount whose server stopped
// answering. The destructor resumes the server, unmounts lazily and ends the server. Mounting
// needs root and /dev/fuse (flagless_rename_mount_unavailable says why not). Move-only.
class PausableMount {
  public:
    // Mounts and waits until the mount answers; fails with the reason.
    static std::expected<PausableMount, std::string>
    mount(const std::filesystem::path& source, const std::filesystem::path& mount_point);

    PausableMount(PausableMount&& other) noexcept
        : m_mount_point(std::exchange(other.m_mount_point, {})),
          m_server(std::exchange(other.m_server, -1)) {}
    PausableMount& operator=(PausableMount&&) = delete;
    PausableMount(const PausableMount&) = delete;
    ~PausableMount();

    const std::filesystem::path& path() const { return m_mount_point; }
    // Stops the server: accesses to the mount wait from now on.
    void pause() const;
    // Lets the server answer again.
    void resume() const;

  private:
    PausableMount(std::filesystem::path mount_point, pid_t server)
        : m_mount_point(std::move(mount_point)), m_server(server) {}
    std::filesystem::path m_mount_point;
    pid_t m_server = -1;
};

} // namespace quillora::testing
