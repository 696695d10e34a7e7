// The accepted change's message as it was made before the line comparison's shortcuts: every
// pair of texts through libgit2's patch, every section search from the first line. Kept verbatim
// as the reference the message is compared against.
#include "tests/core/history/commit_message_reference.hpp"

#include "core/history/storage/git_support.hpp"
#include "platform/text/lossy_utf8.hpp"
#include "platform/text/trim.hpp"

#include <git2.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace quillora::reference {

namespace {

// Builds a commit message from the files' previous contents and a patch of new ones. The message
// is composed path by path: each change becomes a subject part and a detail, and unchanged paths
// drop out. Text small enough is compared through a libgit2 patch, whose hunks give the line
// counts, the first changed lines and the section titles in force there; other content is
// described by its sizes alone. The composer then puts the first two subject parts on the subject
// line and the details of all of them in the body.
constexpr std::string_view k_subject_prefix = "docs(agent): ";
// The limit is on the old and new sizes added together, and the test is strictly greater: two
// texts of 1,000,000 bytes each are still compared by line.
constexpr std::size_t k_line_summary_limit = 2'000'000;

// Text is well-formed UTF-8 (what decode reads without a replacement) with no NUL byte.
bool is_valid_text(const Bytes& bytes) {
    // An empty vector's data() may be null, which memchr must not be given even for a length of
    // zero.
    if (bytes.empty())
        return true;
    if (std::memchr(bytes.data(), 0, bytes.size()))
        return false;
    return is_valid_utf8({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

// Expects a line already trimmed, since the backslash must be its first character. The name must
// be followed by stars, blanks, an optional bracket or the brace, so "\sectionmark{none}" gives
// nothing: after "section" comes 'm'. None of the names begins another, so a line that fails for
// its own command matches no later one either.
std::optional<std::string> section_title_of(std::string_view line) {
    static constexpr std::string_view commands[] = {"part", "chapter", "section", "subsection",
                                                    "subsubsection"};
    for (auto command : commands) {
        if (line.size() < command.size() + 1 || line[0] != '\\' ||
            line.substr(1, command.size()) != command)
            continue;
        std::size_t i = command.size() + 1;
        while (i < line.size() && line[i] == '*')
            ++i;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        // A bracketed short title is skipped and the braced one kept: "\section*[Short]{Long}"
        // gives "Long".
        if (i < line.size() && line[i] == '[') {
            auto close = line.find(']', i + 1);
            if (close == std::string_view::npos)
                continue;
            i = close + 1;
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
                ++i;
        }
        if (i >= line.size() || line[i] != '{')
            continue;
        // The first closing brace ends the title, so "{A \emph{b} c}" is read as "A \emph{b".
        auto close = line.find('}', i + 1);
        if (close == std::string_view::npos)
            continue;
        return compact_text(line.substr(i + 1, close - i - 1), 48);
    }
    return std::nullopt;
}

// What the walk over the hunks gathers: up to three different titles in hunk order, and the first
// removed and first added lines whose compacted text is not empty.
struct LineCounts {
    std::vector<std::string> titles;
    std::size_t added = 0;
    std::size_t removed = 0;
    std::string before;
    std::string after;
};

} // namespace

// Gives the last title within the first line_count lines: it walks forward and a later heading
// replaces an earlier one. A count of zero gives none, and a count past the end stops at the last
// line.
std::optional<std::string> find_section_title(std::string_view text, std::size_t line_count) {
    std::optional<std::string> title;
    std::size_t start = 0;
    for (std::size_t line_number = 0; line_number < line_count && start <= text.size();
         ++line_number) {
        auto end = text.find('\n', start);
        auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos
                                                                     : end - start);
        if (auto found = section_title_of(trim_ascii_space(line)))
            title = std::move(found);
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return title;
}

// Gives nothing when the contents are equal or the path is absent on both sides; otherwise the
// three verbs cover a path that is new, gone or changed.
std::optional<ChangeSummary> summarize_agent_changes(const std::string& path,
                                                     const std::optional<Bytes>& new_content,
                                                     const FileMap& previous_contents) {
    auto found = previous_contents.find(path);
    const Bytes* previous = found == previous_contents.end() ? nullptr : &found->second;
    if ((previous && new_content && *previous == *new_content) || (!previous && !new_content))
        return std::nullopt;
    std::string verb = !previous ? "add" : !new_content ? "remove" : "revise";
    auto display = compact_text(path, 80);
    static const Bytes empty;
    const Bytes& old_bytes = previous ? *previous : empty;
    const Bytes& new_bytes = new_content ? *new_content : empty;
    auto sizes = fmt::format("{} \u2192 {} bytes", old_bytes.size(), new_bytes.size());
    // Content that is not text is an asset whatever its size, and only text can be a file over the
    // limit. Both return before any comparison by line.
    const char* object = nullptr;
    if (!is_valid_text(old_bytes) || !is_valid_text(new_bytes))
        object = "asset";
    else if (old_bytes.size() + new_bytes.size() > k_line_summary_limit)
        object = "file";
    if (object)
        return ChangeSummary{fmt::format("{} {} {}", verb, object, display),
                             fmt::format("{}: {} {} ({})", display, verb, object, sizes)};

    std::string old_text(old_bytes.begin(), old_bytes.end());
    std::string new_text(new_bytes.begin(), new_bytes.end());
    ensure_git_initialized();
    git_diff_options options = GIT_DIFF_OPTIONS_INIT;
    // Without context a hunk covers changed lines only, so its start number can serve as the bound
    // of the title search.
    options.context_lines = 0;
    git_patch* raw = nullptr;
    if (git_patch_from_buffers(&raw, old_text.data(), old_text.size(), nullptr, new_text.data(),
                               new_text.size(), nullptr, &options) < 0)
        return ChangeSummary{fmt::format("{} {}", verb, display),
                             fmt::format("{}: {} ({})", display, verb, sizes)};
    PatchHandle patch(raw);
    LineCounts counts;
    bool tex = path.ends_with(".tex");
    for (std::size_t h = 0; h < git_patch_num_hunks(patch.get()); ++h) {
        const git_diff_hunk* hunk = nullptr;
        std::size_t lines = 0;
        if (git_patch_get_hunk(&hunk, &lines, patch.get(), h) < 0)
            continue;
        if (tex) {
            std::optional<std::string> title;
            // The search includes the hunk's first line, so a changed heading names itself.
            // Turning "\section{A}\nold\n" into "\section{A}\nnew\n" gives new_start 2 and the
            // title "A". A hunk that only deletes has no new lines, so the old text is searched
            // instead.
            if (hunk->new_lines > 0) {
                title = find_section_title(new_text, static_cast<std::size_t>(hunk->new_start));
                if (!title)
                    title = find_section_title(old_text, static_cast<std::size_t>(hunk->old_start));
            } else {
                title = find_section_title(old_text, static_cast<std::size_t>(hunk->old_start));
            }
            if (title && counts.titles.size() < 3 &&
                std::find(counts.titles.begin(), counts.titles.end(), *title) ==
                    counts.titles.end())
                counts.titles.push_back(*title);
        }
        for (std::size_t l = 0; l < lines; ++l) {
            const git_diff_line* line = nullptr;
            if (git_patch_get_line_in_hunk(&line, patch.get(), h, l) < 0)
                continue;
            std::string_view content(line->content, line->content_len);
            // libgit2 reports a missing final line feed as lines with other origins, which count
            // as neither added nor removed.
            if (line->origin == GIT_DIFF_LINE_DELETION) {
                ++counts.removed;
                if (counts.before.empty())
                    counts.before = compact_text(content, 160);
            } else if (line->origin == GIT_DIFF_LINE_ADDITION) {
                ++counts.added;
                if (counts.after.empty())
                    counts.after = compact_text(content, 160);
            }
        }
    }
    // A revision that only adds becomes "extend" and one that only removes "remove text from";
    // "add" and "remove" stay as they are.
    if (verb == "revise")
        verb = counts.added == 0 ? "remove text from" : counts.removed == 0 ? "extend" : "revise";
    std::string titles;
    for (const auto& title : counts.titles)
        titles += (titles.empty() ? "" : ", ") + title;
    // Section titles take the path's place in the subject; the path still opens the detail.
    const std::string& subject_object = titles.empty() ? display : titles;
    std::string subject = verb + " " + subject_object;
    // The new wording is preferred, and the removed one shown only when no added line left any
    // text.
    if (!counts.before.empty() || !counts.after.empty())
        subject += ": " + compact_text(counts.after.empty() ? counts.before : counts.after, 56);
    std::string detail =
        fmt::format("{}: {} (+{}/-{} lines)", display, verb, counts.added, counts.removed);
    if (!titles.empty())
        detail += "\nSections: " + titles;
    if (!counts.before.empty())
        detail += "\nBefore: " + counts.before;
    if (!counts.after.empty())
        detail += "\nAfter: " + counts.after;
    return ChangeSummary{std::move(subject), std::move(detail)};
}

std::string compose_agent_commit(const FileMap& previous, const FilePatch& changes) {
    std::vector<ChangeSummary> summaries;
    for (const auto& [path, content] : changes)
        if (auto summary = summarize_agent_changes(path, content, previous))
            summaries.push_back(std::move(*summary));
    std::string head;
    for (std::size_t i = 0; i < summaries.size() && i < 2; ++i)
        head += (i ? "; " : "") + summaries[i].subject_part;
    std::string tail =
        summaries.size() > 2 ? fmt::format(" (+{} files)", summaries.size() - 2) : std::string();
    std::string body;
    for (std::size_t i = 0; i < summaries.size(); ++i)
        body += (i ? "\n\n" : "") + summaries[i].detail;
    // The tail takes its length out of the head's limit, so the file count is not cut off: for
    // five summaries it is " (+3 files)", 11 characters, which leaves 76 for the head.
    return std::string(k_subject_prefix) + compact_text(head, 87 - tail.size()) + tail + "\n\n" +
           body;
}

} // namespace quillora::reference
