#pragma once

#include "platform/fs/folder.hpp"
#include "platform/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quillora {

// The program's own files inside a git folder the step holds open (RepositoryPlace::git_opening:
// "info/exclude"), read and written through that folder alone, whatever its path names by then.

// The text of the file `relative` (plain names, "/" between them) of the open git folder `git`:
// each folder on the way entered and the file opened without following a link; nothing when the
// file or a folder on its way is missing. A link on the way fails with "<relative part>: " +
// k_folder_link_text, a link at the file with the system's text; each failure is named
// "<relative>: <text>".
[[nodiscard]] Result<std::optional<std::string>> read_held_git_file(const Folder& git,
                                                                    const std::string& relative);

// Writes `text` as the whole file `relative` of the open git folder `git`: missing folders made,
// none entered through a link (that fails as above), the file written as a temporary beside it
// and renamed over whatever stands at its name, so that a link there, or a second name of a file
// elsewhere, is replaced and never written through. Fails with "<relative>: <text>".
[[nodiscard]] Status write_held_git_file(const Folder& git, const std::string& relative,
                                         std::string_view text);

} // namespace quillora
