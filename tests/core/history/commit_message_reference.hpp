#pragma once

#include "core/history/commit_message.hpp"

namespace quillora::reference {

// The message's functions as they were before the line comparison's shortcuts (the reference of
// the differential tests).
std::optional<std::string> find_section_title(std::string_view text, std::size_t line_count);
std::optional<ChangeSummary> summarize_agent_changes(const std::string& path,
                                                     const std::optional<Bytes>& new_content,
                                                     const FileMap& previous);
std::string compose_agent_commit(const FileMap& previous, const FilePatch& changes);

} // namespace quillora::reference
