#pragma once

#include "core/history/history_state.hpp"
#include "platform/result.hpp"

#include <filesystem>
#include <functional>
#include <string>

namespace quillora {

// The moments of a label's step, for tests: the repository checked and the label's name too,
// before the step's marker (Checked); after the last check of the repository's place, before the
// tag is written or deleted (Writing); after that (Written).
enum class LabelStep { Checked, Writing, Written };

// Installs a hook called at each moment (tests only; null removes it). Not thread-safe.
void set_label_hook(std::function<void(LabelStep)> hook);

// Each takes the project's history lock for its step (waiting until `stop`), as every history
// step does; a dead step's marker that its sweep leaves for the user is named in the history
// warning. The name is checked by the library's reference-name rules, a refused one failing with
// the library's own text; a tag that exists already fails with the library's "tag already
// exists".
// The tag is written and deleted through the repository's git folder as the step began with it
// (held open), never by its path: a `.git` swapped for a link to another repository meanwhile
// receives nothing, and the answer then says the place changed (after the write: that the step
// wrote only into the repository it held).
// Creates the lightweight tag "refs/tags/<label>" on the version, never replacing one. The label
// must be a valid tag name ("Failed to create label: " with the reason otherwise).
[[nodiscard]] Status add_history_label(const std::filesystem::path& project,
                                       const std::string& snapshot_id, const std::string& label,
                                       HistoryStop stop = nullptr);

// Deletes "refs/tags/<label>" ("Label not found: ", "Failed to delete label: ").
[[nodiscard]] Status remove_history_label(const std::filesystem::path& project,
                                          const std::string& label, HistoryStop stop = nullptr);

} // namespace quillora
