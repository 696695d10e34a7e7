#pragma once

#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quillora {

class Folder;

// The temporary files of atomic writes (atomic_temporary_path): "<stem>.<uuid>.tmp", the uuid a
// version-4 one in hyphenated lower case. A write that is killed leaves one behind; these
// helpers let the next writer of the same paths find and remove it, and let scans pass it over.

// Whether `name` is such a temporary's name (a stem of at least one character).
bool is_atomic_temporary_name(std::string_view name);

// Removes, in the open folder `folder` (wherever it is now), the temporaries of the atomic writes
// of the files whose stems (names without their last extension) are `stems`; failures are
// ignored.
void remove_atomic_temporaries_of(Folder& folder, const std::set<std::string>& stems);

// The file system's clock now, as it stamps the files it writes (the system's coarse real-time
// clock): a file whose last write is stamped before this moment was last written before it.
timespec file_clock_now();

// Whether the time `time` lies before `moment`.
bool is_before(const timespec& time, const timespec& moment);

// Removes the regular file `name` of the open folder `folder` when its last write is stamped
// before `before` and no write in progress holds it (hold_atomic_temporary, by any process);
// whether it was removed. The caller has checked that `name` has a temporary's shape.
bool remove_abandoned_temporary(Folder& folder, const std::string& name, const timespec& before);

// Removes, in the open folder `folder` (wherever it is now), the regular files named as
// temporaries of atomic writes (of any stem) as remove_abandoned_temporary does: left by a
// killed process, never one that a running write (of any instance) has begun. Returns how many were
// removed; failures are ignored.
std::size_t remove_atomic_temporaries_written_before(Folder& folder, const timespec& before);

} // namespace quillora
