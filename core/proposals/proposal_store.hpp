#pragma once

#include "core/backend/backend.hpp"
#include "core/proposals/proposal_record.hpp"

#include <filesystem>
#include <string_view>
#include <vector>

namespace quillora {

// The one "proposals" folder in the data folder, created with its parents when missing; fails
// with the system's text.
[[nodiscard]] Result<std::filesystem::path> proposals_root(const Backend& backend);

// "proposals/<id>", named with the id exactly as given once it parses as a UUID (else the UUID
// parser's message; nothing is built or created).
[[nodiscard]] Result<std::filesystem::path> proposal_dir(const Backend& backend,
                                                         std::string_view proposal_id);

// The record in the proposal's "state.json": the UUID parser's message, the system's text for a
// missing or unreadable file, or the reader's message. Reads only; any thread.
[[nodiscard]] Result<Proposal> load_proposal_state(const Backend& backend,
                                                   std::string_view proposal_id);

// The project's proposals that are not closed, in the order the folder enumerates them. Entries
// without a readable "state.json" are skipped; any other failure (a folder name that is not a
// UUID, a record that does not read) fails the whole listing. Reads only; any thread.
[[nodiscard]] Result<std::vector<Proposal>> list_proposals(const Backend& backend,
                                                           std::string_view project_id);

// Whether list_proposals finds at least one proposal of the project.
[[nodiscard]] Result<bool> has_open_proposals(const Backend& backend, std::string_view project_id);

} // namespace quillora
