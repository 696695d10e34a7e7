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

// A project's environment folder ".venv" held open through the command's opening of the project:
// entered from the project folder that opening holds, never through a link and never by the
// project's path again, so that the pip shims are written into this very folder's "bin" and a
// link put at the project's path, at ".venv" or at ".venv/bin" (a cloned project can carry one)
// never leads a write elsewhere. It moves the opening's current folder as it goes (each call
// enters what it needs). Move-only; one thread at a time, with the opening it holds.
class HeldVenv {
  public:
    // Opens ".venv" of the project open in `project`, whose path `venv` names in texts. Fails
    // with k_unsafe_prefix + "<path> is a symbolic link; remove it and try again" when ".venv"
    // or its "bin" is a link, else with the system's text ("<path>: <text>"). A missing "bin" is
    // no failure: it holds nothing then. `project` must outlive the result.
    [[nodiscard]] static Result<HeldVenv> open(ProjectHandle& project,
                                               const std::filesystem::path& venv);

    // The entry `name` of "bin" itself (a link's own metadata); nothing when it is missing.
    [[nodiscard]] Result<std::optional<FileInfo>> bin_entry(const std::string& name);
    // The names in "bin" (none when it is missing).
    [[nodiscard]] Result<std::vector<std::string>> bin_names();
    // Writes `text` as the whole new file `name` of "bin" with the bits 0755, through a temporary
    // renamed over what stands there: a link or a second name of another file at `name` is
    // replaced, never written through. "bin" is made when missing.
    [[nodiscard]] Status write_bin_file(const std::string& name, const std::string& text);
    // Makes the link `name` in "bin" to `target`; false when anything has that name already.
    [[nodiscard]] Result<bool> link_in_bin(const std::string& name, const std::string& target);
    // "bin" opened again as a folder of its own, for a program of the environment to be started
    // in (its handle path as the working folder): the very folder held, whatever its path names
    // by then. Fails when "bin" is missing.
    [[nodiscard]] Result<Folder> bin_folder();
    // Fails when the project's path, the environment's or its "bin"'s no longer names the folder
    // held (moved, or swapped for a link): for the moments before and after a program of the
    // environment runs, which finds its environment by these paths.
    [[nodiscard]] Status check_in_place();

    static constexpr const char* k_unsafe_prefix = "Unsafe environment folder: ";

  private:
    HeldVenv(ProjectHandle& project, std::string name)
        : m_project(&project), m_name(std::move(name)) {}
    std::string bin() const { return m_name + "/bin"; }

    ProjectHandle* m_project;
    std::string m_name;
    bool m_folder = false; // the environment folder was there when it was opened
};

} // namespace quillora
