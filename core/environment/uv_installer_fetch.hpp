#pragma once

#include "core/backend/shutdown_check.hpp"
#include "platform/result.hpp"

#include <filesystem>
#include <string>

namespace quillora {

// Where the uv installer script comes from.
struct UvInstallerSource {
    std::string url;
    std::string sha256; // lower- or upper-case hex; empty: the digest is not checked
};

struct FetchedInstaller {
    std::filesystem::path folder; // private to this installation; the caller removes it
    std::filesystem::path script;
};

// Downloads the script: https (TLS verified), or plain http to a loopback address only; 20 s to
// connect, 60 s in all, at most 1 MiB, abandoned when `shutdown` is raised. A given digest must
// match. The script is written into a new folder of mode 0700 under `temp_folder`. Fails with the
// reason, and then leaves nothing behind. Blocks the calling thread.
[[nodiscard]] Result<FetchedInstaller> fetch_uv_installer(const UvInstallerSource& source,
                                                          const std::filesystem::path& temp_folder,
                                                          const ShutdownCheck& shutdown);

// Whether `url` may be fetched: https anywhere, http only to 127.0.0.0/8, [::1] or localhost.
// Fails with the reason.
[[nodiscard]] Status check_installer_address(std::string_view url);

} // namespace quillora
