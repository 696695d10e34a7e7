#pragma once

#include "core/projects/project_handle.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/folder.hpp"
#include "platform/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillora {

// A project's environment folder held open: entered from its parent folder's opening, never
// through a link, so that the pip shims are written into this very folder's "bin" and a link put
// at ".venv" or ".venv/bin" (a cloned project can carry one) never leads a write elsewhere.
// Move-only; one thread at a time.
class HeldVenv {
  public:
    // Opens the environment folder `venv`. Fails with k_unsafe_prefix + "<path> is a symbolic
    // link; remove it and try again" when `venv` or its "bin" is a link, else with the system's
    // text ("<path>: <text>"). A missing "bin" is no failure: it holds nothing then.
    [[nodiscard]] static Result<HeldVenv> open(const std::filesystem::path& venv);

    // The entry `name` of "bin" itself (a link's own metadata); nothing when it is missing.
    [[nodiscard]] Result<std::optional<FileInfo>> bin_entry(const std::string& name);
    // The names in "bin" (none when it is missing).
    [[nodiscard]] Result<std::vector<std::string>> bin_names();
    // Writes `text` as the whole new file `name` of "bin" with the bits 0755, replacing (never
    // writing through) what stands there; "bin" is made when missing.
    [[nodiscard]] Status write_bin_file(const std::string& name, const std::string& text);
    // Makes the link `name` in "bin" to `target`; false when anything has that name already.
    [[nodiscard]] Result<bool> link_in_bin(const std::string& name, const std::string& target);
    // "bin" opened again as a folder of its own, for a program of the environment to be started
    // in (its handle path as the working folder): the very folder held, whatever its path names
    // by then. Fails when "bin" is missing.
    [[nodiscard]] Result<Folder> bin_folder();
    // Fails when the environment's path, or its "bin", no longer names the folder held (moved,
    // or swapped for a link): for the moment before a program of the environment is started.
    [[nodiscard]] Status check_in_place();

    static constexpr const char* k_unsafe_prefix = "Unsafe environment folder: ";

  private:
    HeldVenv(ProjectHandle parent, std::string name)
        : m_parent(std::move(parent)), m_name(std::move(name)) {}
    std::string bin() const { return m_name + "/bin"; }

    ProjectHandle m_parent;
    std::string m_name;
    bool m_folder = false; // the environment folder was there when it was opened
};

} // namespace quillora
