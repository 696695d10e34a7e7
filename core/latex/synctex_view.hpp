#pragma once

// The jump from a source line to its rectangle on the PDF page.

#include "core/backend/shutdown_check.hpp"
#include "core/latex/source_box.hpp"
#include "platform/fs/folder.hpp"
#include "platform/json/json_store.hpp"
#include "platform/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillora {

// The box that answers a cursor on `line` of `file`: among the boxes of that file on lines
// `line` to `line` + 2 the one nearest in lines, then on the lowest page, then topmost; the
// earlier one in the list at equal keys. Nothing when none qualifies.
std::optional<SourceBox> choose_source_box(const std::vector<SourceBox>& boxes,
                                           const std::string& file, std::uint32_t line);

// The box of the source line under the editor's cursor in the last built PDF of `main_file` of
// the project whose folder is `root`, held open by the command as `project`: the PDF, its
// SyncTeX file and the source are read through that opening, one folder at a time from it and
// never through a link (the path names what is found; the inputs' names are still resolved
// against the PDF's folder by its path, looking at no content).
// Nothing (not a failure) when that PDF is not the one the front end shows (`pdf_revision`, its
// SHA-1), when it has no SyncTeX file, when `file_path` cannot be read or its line `line` no
// longer reads `source_line`, or when no box belongs to the line or the two after it. A PDF in the
// build folder is compared with the build folder's copy of the source. Fails with the messages of
// built_pdf_path and of the path rules (by the text), "Invalid PDF directory", the bare error text
// of an unreadable SyncTeX file (k_synctex_too_large also when its inputs, resolved against the
// PDF's folder, would hold more than the file's budget leaves), or "Backend is shutting down"
// once `stop` is raised while the file is read or its inputs are resolved. Blocks; reads the
// SyncTeX file through the shared cache.
[[nodiscard]] Result<std::optional<SourceBox>>
locate_synctex(const Folder& project, const std::string& root, const std::string& main_file,
               const std::string& file_path, std::uint32_t line, const std::string& source_line,
               const std::string& pdf_revision, const ShutdownCheck& stop = {});

// The body of "synctex_view": locate_synctex's box as JSON, null for nothing.
[[nodiscard]] Result<OrderedJson>
synctex_view_task(const Folder& project, const std::string& root, const std::string& main_file,
                  const std::string& file_path, std::uint32_t line, const std::string& source_line,
                  const std::string& pdf_revision, const ShutdownCheck& stop = {});

} // namespace quillora
