#pragma once

#include <filesystem>
#include <string>

namespace quillora::bench {

// A benchmark program's scratch space. `start_scratch` (called first thing by the benchmarks'
// main, while the program has a single thread) makes a fresh folder in the system's temporary
// folder, points TMPDIR at it (so `std::filesystem::temp_directory_path()` and every child
// started afterwards write there) and starts a small watcher process, outside the terminal's
// process group, that removes every folder handed to `remove_when_done` once the program ends,
// however it ends: a normal end, a failed benchmark, an uncaught exception, Ctrl-C, a kill.
// On a normal end `finish_scratch` removes them itself and waits for the watcher, so nothing is
// left when the program's exit status is known. Throws, saying why, when the temporary folder lies
// inside a git work tree: a project made there would find that repository, and its history would
// write its exclusions into it. Not thread-safe: call from the main thread.
std::filesystem::path start_scratch(const std::string& program);

// Adds a folder (and everything in it) to what is removed when the program ends.
void remove_when_done(const std::filesystem::path& folder);

// Removes the scratch folders now and ends the watcher; runs at exit on its own.
void finish_scratch();

} // namespace quillora::bench
