#pragma once

#include <string_view>

namespace quillora {

// How this platform's file system names a path, for the history, which records names as git
// records them on the platform: which bytes separate the names of a path, whether a path may
// begin with a drive, and which names a file on disk can have. On Linux only "/" separates, no
// path begins with a drive, and "\" and ":" are bytes of a name (git records `a\b` and
// `c:notes.tex` under those very names). A Windows build separates at "\" too, takes "c:" for a
// drive, and a name holding "\" or ":" (one a tree may hold) can be no file there: the history
// leaves such a name out and names it, never mapping it onto another path. Pure text work.

// Whether `c` separates two names of a path.
bool is_path_separator(char c);

// Whether the first name of a path, `first`, names a drive ("c:" and what follows it).
bool is_drive_prefix(std::string_view first);

// Whether a file on disk can have the name `name` (one component, no separator).
bool can_name_file(std::string_view name);

} // namespace quillora
