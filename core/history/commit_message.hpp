#pragma once

#include "core/history/repo_access.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillora {

// Bytes read in place, owned elsewhere.
using ByteView = std::span<const std::uint8_t>;

// Previous contents by path, viewed where they lie (a commit's blobs, say) instead of copied.
using PreviousContents = std::map<std::string, ByteView>;

// The phrase for the subject line and the paragraph for the body that describe one file change.
struct ChangeSummary {
    std::string subject_part;
    std::string detail;
};

// White space (Unicode White_Space) collapsed to single spaces, cut to `limit` characters with
// a final "…" when longer. Characters are Unicode scalar values.
std::string compact_text(std::string_view text, std::size_t limit);

// "docs(agent): " and the request's words, at most 100 characters, cut between words; nothing
// when the text holds no word.
std::optional<std::string> proposal_commit_subject(std::string_view text);

// The title of the last \part..\subsubsection command within the first `line_count` lines.
std::optional<std::string> find_section_title(std::string_view text, std::size_t line_count);

// Describes the change of one path against its previous content; nothing when unchanged.
// Thread-safe.
std::optional<ChangeSummary> summarize_agent_changes(const std::string& path,
                                                     const std::optional<Bytes>& new_content,
                                                     const FileMap& previous);
std::optional<ChangeSummary> summarize_agent_changes(const std::string& path,
                                                     const std::optional<Bytes>& new_content,
                                                     const PreviousContents& previous);

// The full "docs(agent): ..." message for the changes (subject naming the first two, then one
// paragraph per changed file). Never fails. Over a megabyte of text, up to three tasks of the
// process's pool summarise files beside the calling thread (not where the runtime is off); all
// are joined before it returns. Any thread.
std::string compose_agent_commit(const FileMap& previous, const FilePatch& changes);
std::string compose_agent_commit(const PreviousContents& previous, const FilePatch& changes);

} // namespace quillora
