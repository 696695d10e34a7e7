#pragma once

#include "core/proposals/proposal_record.hpp"
#include "core/review/review.hpp"
#include "platform/json/json_cursor.hpp"
#include "platform/json/pretty_writer.hpp"
#include "platform/json/record_fields.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora {

// The record of a proposal application in progress ("application.json"): the proposal as the
// application began, the project's files before and after it, and the Git target it expects.
// What undoing the application needs beyond the contents comes last: the permission bits of each
// changed file that existed before (`modes`), and the folders the application creates
// (`created_folders`, parents before their children), both by project-relative path. Journals
// written by earlier versions have neither: they read as empty.
struct Journal {
    Proposal proposal;
    FileMap before;
    FileMap after;
    std::optional<std::string> target;
    std::map<std::string, std::uint32_t> modes;
    std::vector<std::string> created_folders;
};

// The stored form: the four keys of the record in order, then "modes" and "createdFolders". Only
// the paths the application changes are written under "before" and "after" (every reader needs
// only those); the maps in memory may be full.
[[nodiscard]] Result<std::string> serialize_journal(const Journal& journal);
// Writes the stored form to the file `target` atomically (a temporary beside it, flushed once,
// renamed over it), generated into the file piece by piece: the text is never whole in memory.
// A failure leaves `target` as it was and returns the system's or the serialiser's text.
[[nodiscard]] Status write_journal_file(const std::filesystem::path& target,
                                        const Journal& journal);

// Reads a stored journal: one JSON object, nothing after it; unknown keys skipped; a known key
// twice, a missing required key or a value of another kind fails with a message and the place.
[[nodiscard]] Result<Journal> deserialize_journal(std::string_view text);

} // namespace quillora
