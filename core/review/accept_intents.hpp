#pragma once

#include "core/backend/backend.hpp"

#include <string>
#include <vector>

namespace quillora {

// The projects that have an acceptance intent in the data folder, in listing order.
std::vector<std::string> accept_intent_projects(const Backend& backend);

// Finishes the acceptance intent of `project_id`, if it has one (the start-up's step for one
// project). Fails only when the intent is there but cannot be read (refused for its size, out of
// memory, unreadable), with the reader's message: the intent is then left for a later start.
// Absorbs every other failure. The intent is read holding no lock, waiting for room in the
// process's memory account ("Backend is shutting down" once the shutdown ends the wait): the
// caller holds none.
[[nodiscard]] Status replay_accept_intent(const Backend& backend, const std::string& project_id);

// The projects that have a stored review in the data folder, in listing order (what is found
// when the folder cannot be read to its end). At start-up, after the project's undo and
// acceptance intents are finished, each is brought up to date with update_turn_review.
std::vector<std::string> stored_review_projects(const Backend& backend);

// Run once at start-up: removes the blob folders "review-<projectId>.blobs" of the data folder
// whose review file is gone (a review resolved by a run killed before it removed them). Takes
// the projects lock and the data folder's lock; every failure is ignored.
void remove_orphaned_review_blobs(const Backend& backend);

} // namespace quillora
