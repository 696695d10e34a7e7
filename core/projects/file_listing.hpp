#pragma once

#include "core/backend/backend.hpp"
#include "core/projects/project_handle.hpp"

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora {

struct ListedFile {
    std::string path; // project-relative, "/" separators, U+FFFD for invalid UTF-8
    std::uint64_t size = 0;
    timespec modified{};
};

// The whole tree of a project: files and the folders entered, each in walk order (enumeration
// order, a folder before its contents).
struct ProjectListing {
    std::vector<ListedFile> files;
    std::vector<std::string> folders;
};

// Receives what a walk finds, in walk order. Paths are project-relative with "/" separators
// and U+FFFD for invalid UTF-8; they are valid only during the call.
class ListingVisitor {
  public:
    virtual ~ListingVisitor() = default;
    virtual void folder(std::string_view path) = 0;
    virtual void file(std::string_view path, std::uint64_t size, const timespec& modified) = 0;
};

// Walks the open `folder` (a folder of a project opened at a command's entry, or reached from it;
// its relative path `relative_folder`, "" for the root), depth first in
// enumeration order, a folder reported before its contents. Links are neither reported nor
// entered, and pipes, sockets and devices are not reported; hidden folders and tool folders (env,
// venv, target, __pycache__, node_modules) are skipped at every depth, files never. An entry
// removed between being listed and being read is left out (it is not there any more). A folder that
// cannot be opened or an entry that cannot be read fails the whole walk with the system's text,
// after "<relative path>: " below the root; `shutdown`, asked before each folder is entered, ends
// it with "Backend is shutting down".
[[nodiscard]] Status walk_project_listing(Folder& folder, std::string_view relative_folder,
                                          ListingVisitor& visitor,
                                          const ShutdownCheck& shutdown = {});

// Called with the name of each entry a walk takes (links aside), after the folder listed it and
// before its details are read, for tests that change the folder at that moment; empty by
// default. Set it while no walk runs.
void set_listing_entry_hook(std::function<void(std::string_view name)> hook);

// open_project's failure, or the walk of the project's root collected; the backend's shutdown
// ends the walk. Takes no lock; blocks (commands run it on the blocking pool).
[[nodiscard]] Result<ProjectListing> list_project_files(const Backend& backend,
                                                        std::string_view project_id);
// The same for the project `handle` opened at a command's entry: its root folder is walked,
// wherever the registered path leads now and whatever folder the handle entered last.
[[nodiscard]] Result<ProjectListing> list_open_project(const ProjectHandle& handle,
                                                       const ShutdownCheck& shutdown = {});

// The same listing as reply text {"files":[{"path","size","changeToken"}..],"folders":[..]},
// written while walking (the command's hot path).
[[nodiscard]] Result<std::string> list_project_files_json(const Backend& backend,
                                                          std::string_view project_id);

// The reply text of a collected listing.
std::string project_listing_reply(const ProjectListing& listing);

} // namespace quillora
