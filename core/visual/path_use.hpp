#pragma once

#include "platform/result.hpp"

#include <filesystem>

namespace quillora {

// One registration of a folder in the process-wide path-use registry; releasing it takes the
// registration back. Move-only, so each registration is released exactly once.
class PathUse {
  public:
    PathUse(const PathUse&) = delete;
    PathUse& operator=(const PathUse&) = delete;
    PathUse(PathUse&& other) noexcept;
    PathUse& operator=(PathUse&&) = delete;
    ~PathUse();

    const std::filesystem::path& path() const { return m_path; }

  private:
    friend Result<PathUse> register_path_use(std::filesystem::path path);
    explicit PathUse(std::filesystem::path path) : m_path(std::move(path)), m_live(true) {}
    std::filesystem::path m_path;
    bool m_live;
};

// Counts one more user of `path`. Paths are one key when they split into the same components
// ("/" and "\" both separate, repeated separators do not count); letter case counts. Fails with
// "poisoned lock: another task failed inside" when the registry's lock is poisoned. Never waits
// for the path; any thread.
[[nodiscard]] Result<PathUse> register_path_use(std::filesystem::path path);

// Whether some registration of `path` is live. Fails like register_path_use.
[[nodiscard]] Result<bool> path_in_use(const std::filesystem::path& path);

} // namespace quillora
