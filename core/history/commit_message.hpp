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
// The same with the summaries of some changed paths made already (summarize_sized_change), each
// in its place by path: one whose path is in `changes` too replaces the summary made from it.
std::string compose_agent_commit(const PreviousContents& previous, const FilePatch& changes,
                                 const std::map<std::string, ChangeSummary>& sized);

// What the summary of a change needs of a content too large to be compared line by line.
struct SizedContent {
    std::uint64_t size = 0;
    bool valid_text = false; // valid UTF-8 without a zero byte
};
// The summary of a change (none side: the path is absent there) whose contents together pass the
// size up to which changes are summarised line by line, the two differing: by its sizes alone, as
// an "asset" when either side is not valid text, else as a "file".
ChangeSummary summarize_sized_change(const std::string& path,
                                     const std::optional<SizedContent>& previous,
                                     const std::optional<SizedContent>& new_content);
// The size past which two contents together are summarised by their sizes alone.
inline constexpr std::uint64_t k_line_summary_bytes = 2'000'000;

} // namespace quillora
