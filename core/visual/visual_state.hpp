#pragma once

// The visual part of a project's pending review, read and updated in the stored review file as a
// parsed JSON document, so that every form of the file that carries "active" and "visual" works.

#include "core/backend/backend.hpp"
#include "core/visual/visual_review.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace quillora {

// What the visual review reads of a stored review.
struct ReviewVisualState {
    bool active = false; // "active" when it is a JSON boolean, else false
    std::optional<VisualReview> visual;
};

// Reads the stored review file at `path`: the system's text when it cannot be read, the JSON
// reader's text when it is not JSON, the record reader's text for a bad "visual". Takes no lock:
// the caller holds the projects lock.
[[nodiscard]] Result<ReviewVisualState> load_visual_state(const std::filesystem::path& path);

// Under the projects lock, rewrites the stored record's state and error when the record still has
// `generation` and `expected_after`; a record of another generation, a missing or null "visual"
// and an unchanged record leave the file untouched. A rewrite writes the whole parsed document
// back (keys in byte order at every level). Fails with the poisoned-lock message, the review
// path's text, the system's text (a missing file is not created again), the JSON reader's text,
// the record reader's text or the writer's text. Blocking; any thread.
[[nodiscard]] Status update_visual_state(const Backend& backend, const std::string& project_id,
                                         const std::string& generation,
                                         const std::optional<std::string>& expected_after,
                                         const std::string& state,
                                         const std::optional<std::string>& error);

} // namespace quillora
