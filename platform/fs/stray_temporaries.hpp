#pragma once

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

} // namespace quillora
