#pragma once

#include "core/backend/shutdown_check.hpp"
#include "core/projects/project.hpp"
#include "core/templates/template_library.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace quillora {

// The answer of template_create_project: the registered project and the main document's key.
struct TemplateProject {
    Project project;
    std::string main_file;
};

// Writes every folder of the template, then every file, below `destination` (creating missing
// folders; files are created or replaced). Fails with the system's text at the first error, and
// with "Backend is shutting down" when the backend's `shutdown` check is raised before a folder
// or file is written; what was written stays for the caller to remove.
[[nodiscard]] Status write_template_files(const ResolvedTemplate& resolved,
                                          const std::filesystem::path& destination,
                                          const ShutdownCheck& shutdown = {});

// Called after the files are written and before the template is checked again; tests use it to
// change the template at that moment.
using AfterTemplateCopy = std::function<void()>;

// Checks the template's revision, then the destination: an absolute path without ".." ("Destination
// must be an absolute project path"), outside the library also after resolving links of its
// nearest existing ancestor and of its parent ("Choose a destination outside the template
// library"), with a parent ("Invalid destination") of which some ancestor exists ("Invalid
// destination parent"). Creates the missing parents and then the destination itself, which must
// not exist ("Cannot create project (destination must not exist): <error>"), writes the files,
// checks the revision again and registers the folder. When writing (also when it stops at the
// backend's shutdown), the second check or the registration fails, the new folder is removed
// again (never through a link inside it).
// Blocking; any thread.
[[nodiscard]] Result<TemplateProject>
create_project_from_template(const Backend& backend, std::string_view id, std::string_view revision,
                             std::string_view destination,
                             const AfterTemplateCopy& after_copy = {});

// {"project": {id, root, name}, "mainFile": ...}; fails like project_reply.
[[nodiscard]] Result<OrderedJson> template_project_reply(const TemplateProject& created);

} // namespace quillora
