#pragma once

#include <cstddef>

namespace quillora {

// Marks a command as running, for as long as it lives (from the command's start until its answer
// is handed on). Free memory is handed back to the system only while no command runs: a command
// never pays the page faults of pages given back under it. Thread-safe.
class CommandInFlight {
  public:
    CommandInFlight();
    // The last command to end hands back what a release asked for meanwhile.
    ~CommandInFlight();
    CommandInFlight(const CommandInFlight&) = delete;
    CommandInFlight& operator=(const CommandInFlight&) = delete;
};

// release_free_memory_over(least) now when no command runs; else the release is put off until
// the last command running has ended, and made then by that command's thread. For a host that
// has gone idle.
void release_free_memory_when_idle(std::size_t least);

// Whether a command runs now (for tests).
bool command_in_flight();

} // namespace quillora
