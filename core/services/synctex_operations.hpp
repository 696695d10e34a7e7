#pragma once

// The SyncTeX operations of `project_service`, run under the project operation lock after the
// project lookup.

#include "core/backend/backend.hpp"
#include "core/projects/registry.hpp"
#include "platform/json/json_store.hpp"
#include "platform/result.hpp"

#include <filesystem>
#include <string>

namespace quillora {

// "synctex_edit" {page, x, y}: the source of a click in the project's last built or loaded PDF,
// {file, line, column} with `file` relative to the build folder. Fails with "Missing page",
// "Missing x", "Missing y", "No build found for this project", "Synctex task panicked: ..."
// ("Failed to start a thread: ..." when its thread could not start) or the lookup's message.
// Once the arguments are read, the project is opened (open_project: a link at its path refused
// with its message) and the build folder entered through that opening, never through a link; a
// build folder that is missing or a link there has no SyncTeX data.
[[nodiscard]] Result<OrderedJson> run_synctex_edit(const Backend& backend, const Project& project,
                                                   const Json& args);

// "synctex_view" {mainFile, filePath, line, sourceLine, pdfRevision}: the box of a source line
// or null. Fails with "Missing <key>", the path rules' messages, "Invalid source line", the
// runtime's text of a failed task, or the lookup's message. Both lookups hear the backend's
// shutdown while they read the SyncTeX file and resolve its inputs ("Backend is shutting down").
// Once the arguments are checked, the project is opened (open_project) and everything the lookup
// reads is read through that opening (locate_synctex).
[[nodiscard]] Result<OrderedJson> run_synctex_view(const Backend& backend, const Project& project,
                                                   const Json& args);

// The lookup's file relative to the build folder: `build_dir` and a separator taken off its
// front, then a leading "./" (or ".\"). Other names stay as they are.
std::string relative_to_build(std::string file, const std::filesystem::path& build_dir);

} // namespace quillora
