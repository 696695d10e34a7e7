#pragma once

// Where uv's settings files move its cache. uv reads a project's own settings (its uv.toml, else
// the [tool.uv] table of its pyproject.toml), the user's (uv/uv.toml in $XDG_CONFIG_HOME, else
// ~/.config) and the system's (uv/uv.toml in each of $XDG_CONFIG_DIRS, else /etc); a project's
// settings win over the user's, the user's over the system's, and $UV_CACHE_DIR over them all.
// $UV_CONFIG_FILE takes the place of every one of those files, and $UV_NO_CONFIG turns them off.

#include "platform/fs/folder.hpp"
#include "platform/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillora {

// Which table of a settings file holds uv's settings.
enum class UvSettingsKind {
    UvToml,    // its top
    Pyproject, // [tool.uv]
};

// The `cache-dir` a settings file's text sets (read as TOML is written by hand: a key line in the
// table, a one-line basic or literal string); none when it sets none. Fails with what is wrong
// when the key is there but its value is not a one-line string.
[[nodiscard]] Result<std::optional<std::string>> uv_cache_dir_setting(std::string_view text,
                                                                      UvSettingsKind kind);

// The cache folder the user's or the system's settings (or $UV_CONFIG_FILE) set, the user's first:
// "~/" stands for `home`; a relative one (it names a place beneath the folder uv runs in) and
// a file that cannot be read count as none.
[[nodiscard]] std::optional<std::filesystem::path>
configured_uv_cache(const std::filesystem::path& home);

// Whether uv reads the settings of the project it runs in (no $UV_CONFIG_FILE nor $UV_NO_CONFIG).
[[nodiscard]] bool uv_reads_project_settings();

// Fails, naming the file and the key, when the project's own settings move uv's cache outside the
// project folder held open as `project` (whose path now is `project_path`): settings carried in
// with a project may not widen where uv writes. A cache-dir that cannot be read counts as outside;
// a settings file that is a link is not read (what uv writes by it is still confined).
[[nodiscard]] Status check_project_uv_cache(const Folder& project,
                                            const std::filesystem::path& project_path);

} // namespace quillora
