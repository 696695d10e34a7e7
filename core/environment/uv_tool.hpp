#pragma once

// The uv tool: where it is, whether it works, and its installation for the current user. The
// installation runs in the background; its output lines and its end reach the calling window as
// the events "uv-install-output" and "uv-install-complete".

#include "core/backend/backend.hpp"
#include "core/environment/uv_installer_fetch.hpp"
#include "platform/json/json_store.hpp"

#include <memory>
#include <string>

namespace quillora {

// The uv program: found on the process's PATH (never in the current folder), else the first
// existing of <home>/.local/bin/uv, <home>/.cargo/bin/uv and $XDG_BIN_HOME/uv (when set), with
// the backend's home folder; else the bare name "uv". Always yields a text.
std::string find_uv_executable(const Backend& backend);

// {installed, binary_path, version}: whether the located uv answers "--version" with exit code 0
// within 10 seconds and before shutdown; not installed is {false, null, null}. Opens an
// operation ("Backend is shutting down" once shutdown has begun). Blocks the calling thread.
[[nodiscard]] Result<OrderedJson> check_uv_status(const Backend& backend);

// The pinned uv installer script's address, or the one the environment names
// (QUILLORA_UV_INSTALLER_URL), with the digest QUILLORA_UV_INSTALLER_SHA256 when set.
UvInstallerSource uv_installer_source();

// Fetches the installer script (TLS verified, 20 s to connect, 60 s in all, at most 1 MiB,
// abandoned at shutdown) into a private folder under the backend's temporary folder, checks its
// digest, and starts it as `sh <script>` with UV_INSTALL_DIR=<home>/.local/bin in a background
// task that holds an operation of its own: every line the installer prints on either stream goes
// to `events` as UvOutput, and its end as UvComplete (true for exit code 0). Shutdown kills the
// installer's whole process group and sends UvComplete false before the task's operation
// closes. Returns once the installer runs; fails with "Backend is shutting down" or "Failed to run
// uv installer: <reason>" (then nothing runs). Blocks the calling thread while fetching.
[[nodiscard]] Status install_uv(const Backend& backend, std::shared_ptr<EventSink> events);

} // namespace quillora
