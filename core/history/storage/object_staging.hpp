#pragma once

#include "platform/fs/file_status.hpp"
#include "platform/fs/folder.hpp"
#include "platform/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora {

// Where the loose objects a history step writes are made, so that every temporary file of
// theirs bears the step's name: while a step that noted it writes objects (StepMarker::
// note_objects) is under way on a thread, the object store of that repository (object_store.hpp)
// makes each loose object in "objects/quillora-objects-<the marker's uuid>/" (libgit2's own
// temporaries included), then moves it to its place. A killed step's staging folder is removed
// by the sweep of its dead marker; no file of another writer (a live git's or another libgit2
// program's temporary) is ever taken with it. One registration per thread; not shared.

// The staging folder's name for the marker `uuid`.
std::string object_staging_name(std::string_view uuid);

// Begins the staging of the objects folder `objects` (as the step reaches it) for the marker
// `uuid` on this thread. Fails with the system's text when the folder cannot be looked at.
[[nodiscard]] Status begin_object_staging(const std::filesystem::path& objects,
                                          const std::string& uuid);

// Ends the staging of the marker `uuid` on this thread, removing its staging folder if one was
// made (its objects all moved to their places by then; a temporary a failed write left goes with
// it). Never fails: what cannot be removed stays.
void end_object_staging(const std::string& uuid);

// The staging folder this thread's step uses for the objects folder of identity `objects`, as a
// path below that folder's path `reached`; created (never through a link) on first use. Nothing
// when no step of this thread stages objects there.
[[nodiscard]] Result<std::optional<std::filesystem::path>>
object_staging_folder(const FileIdentity& objects, const std::filesystem::path& reached);

// A step's staging of one objects folder, as a thread of the same step takes it over.
struct ObjectStaging {
    std::string uuid;
    FileIdentity objects;
    std::filesystem::path reached; // the objects folder as the step reaches it
};

// The stagings of this thread's step, for the threads it spreads its writes over.
std::vector<ObjectStaging> current_object_stagings();

// Makes `stagings` this thread's too while it lives (those it has already stay as they are);
// forgets them then, removing nothing: the step's own thread ends them.
class AdoptedObjectStagings {
  public:
    explicit AdoptedObjectStagings(const std::vector<ObjectStaging>& stagings);
    ~AdoptedObjectStagings();
    AdoptedObjectStagings(const AdoptedObjectStagings&) = delete;
    AdoptedObjectStagings& operator=(const AdoptedObjectStagings&) = delete;

  private:
    std::vector<std::string> m_adopted; // uuids
};

// Removes the staging folder `name` of the open objects folder `objects`, with what it holds
// (files, and folders one level down), never entering a link. Fails with the system's text.
[[nodiscard]] Status remove_object_staging(const Folder& objects, const std::string& name);

} // namespace quillora
