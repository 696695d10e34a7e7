#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace quillora::testing {

// A view of the folder `source` at `mount_point` through bindfs, a FUSE file system that answers
// every rename with flags (the no-replace rename among them) with EINVAL, as the NFS client, 9p
// and many FUSE file systems do; it has hard links. Unmounted when destroyed (lazily, so a
// process still inside does not keep it). Mounting needs root and /dev/fuse:
// `flagless_rename_mount_unavailable` says why not where they are missing. Move-only.
class FlaglessRenameMount {
  public:
    // Mounts and checks that the mount does refuse the no-replace rename; fails with the reason.
    static std::expected<FlaglessRenameMount, std::string>
    mount(const std::filesystem::path& source, const std::filesystem::path& mount_point);

    FlaglessRenameMount(FlaglessRenameMount&& other) noexcept
        : m_mount_point(std::exchange(other.m_mount_point, {})) {}
    FlaglessRenameMount& operator=(FlaglessRenameMount&&) = delete;
    FlaglessRenameMount(const FlaglessRenameMount&) = delete;
    ~FlaglessRenameMount();

    const std::filesystem::path& path() const { return m_mount_point; }

  private:
    explicit FlaglessRenameMount(std::filesystem::path mount_point)
        : m_mount_point(std::move(mount_point)) {}
    std::filesystem::path m_mount_point;
};

std::optional<std::string> flagless_rename_mount_unavailable();

} // namespace quillora::testing
