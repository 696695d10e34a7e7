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

// Writes every folder of the template, then every file, below the existing folder `destination`
// (creating missing folders; files are created or replaced, a link at a file's name replaced,
// never written through), through the open folder: a folder swapped for a link meanwhile fails
// the write. Fails with the system's text at the first error, and with "Backend is shutting
// down" when the backend's `shutdown` check is raised before a folder or file is written; what
// was written stays for the caller to remove.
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
// not exist ("Cannot create project (destination must not exist): <error>"). The project is made
// aside: a hidden staging folder beside the destination (template_record.hpp) is filled through
// the open folder, the revision checked again, and the folder moved to the destination in one
// rename that replaces nothing; then the folder is registered, only while the destination names
// that very folder (its identity, checked under the registry's lock). When writing (also when it
// stops at the backend's shutdown), the second check, the move or the registration fails, the
// staging folder or the new project folder is removed again (never through a link inside it). A run
// killed half-way is settled by the next start or by a retry for the same destination (known by
// its real path once its parent is made), which answers the project that run put in place when it
// was made from the same template revision; while the start-up settles what such a run left for
// this destination, the creation waits for it (await_template_destination).
// Blocking; any thread.
[[nodiscard]] Result<TemplateProject>
create_project_from_template(const Backend& backend, std::string_view id, std::string_view revision,
                             std::string_view destination,
                             const AfterTemplateCopy& after_copy = {});

// Points of a creation at which tests stop the process: the staging folder is complete and
// recorded (`Staged`), it has taken the destination's name and is not registered yet (`Placed`).
// Set it before creations run; null removes it.
enum class TemplateStep { Staged, Placed };
void set_template_step_hook(std::function<void(TemplateStep)> hook);
void template_step(TemplateStep step);

// {"project": {id, root, name}, "mainFile": ...}; fails like project_reply.
[[nodiscard]] Result<OrderedJson> template_project_reply(const TemplateProject& created);

} // namespace quillora
