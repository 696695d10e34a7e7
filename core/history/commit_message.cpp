/*
 * Turns a set of file changes into the text of a commit message: a subject of bounded length and a
 * body with one paragraph for each summary. Each path's old and new bytes are compared and put
 * into a summary of a subject part and a detail; binary or large contents get sizes alone, other
 * texts get changed line counts, section titles and first excerpts. The summaries may be made on
 * several threads, but are put together in path order, so the message does not depend on which
 * thread made which. Texts quoted in it first go through one step that joins white space and cuts
 * at a number of characters, not bytes.
 */
#include "core/history/commit_message.hpp"

#include "core/history/changed_lines.hpp"
#include "core/history/storage/git_support.hpp"
#include "platform/runtime/thread_pool.hpp"
#include "platform/text/lossy_utf8.hpp"
#include "platform/text/trim.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

namespace quillora {

namespace {

constexpr std::string_view k_subject_prefix = "docs(agent): ";
constexpr std::size_t k_subject_limit = 100;
// The length of the prefix "docs(agent): ", in bytes and in characters alike as it is ASCII. It
// must change together with the prefix, or subjects would be cut at the wrong place.
constexpr std::size_t k_prefix_length = 13;
constexpr std::size_t k_line_summary_limit = k_line_summary_bytes;

// Decodes UTF-8 into scalar values; invalid sequences become U+FFFD.
std::u32string decode(std::string_view text) {
    std::u32string out;
    // A sequence never gives more scalar values than it has bytes, so this room is always enough.
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        char32_t value = 0;
        std::size_t length = 0;
        if (c < 0x80) {
            value = c;
            length = 1;
        } else if ((c & 0xE0) == 0xC0) {
            value = c & 0x1F;
            length = 2;
        } else if ((c & 0xF0) == 0xE0) {
            value = c & 0x0F;
            length = 3;
        } else if ((c & 0xF8) == 0xF0) {
            value = c & 0x07;
            length = 4;
        }
        // Checked before the bytes that follow are read, so a sequence cut off by the end of the
        // text is never read past it. A length still 0 means a byte that cannot start a sequence.
        bool valid = length > 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            value = (value << 6) | (next & 0x3F);
        }
        // Well-formed bits can still spell a value that UTF-8 forbids: a form longer than needed
        // (C0 80 for 0), a surrogate, or a value above 10FFFF.
        if (valid && ((length == 2 && value < 0x80) || (length == 3 && value < 0x800) ||
                      (length == 4 && (value < 0x10000 || value > 0x10FFFF)) ||
                      (value >= 0xD800 && value <= 0xDFFF)))
            valid = false;
        if (!valid) {
            // Just one byte is skipped, so that a good character right after a bad byte is kept. A
            // text ending in E2 82 gives two replacements, one for each byte.
            out.push_back(0xFFFD);
            i += 1;
            continue;
        }
        out.push_back(value);
        i += length;
    }
    return out;
}

std::string encode(std::u32string_view text) {
    std::string out;
    for (char32_t c : text)
        append_utf8(out, c);
    return out;
}

// The characters with Unicode's White_Space property, listed here so that the result does not hang
// on the locale. The zero-width space (200B) is not among them.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Joins each run of white space into one space and drops it at both ends: "  a \n b " gives "a b".
// A space is held back until a character follows it, so one at the end is never written; one at
// the start is not even noted, as the output is still empty. The result therefore never holds a
// line feed and fits on one line.
std::u32string collapse(std::string_view text) {
    std::u32string out;
    bool pending_space = false;
    for (char32_t c : decode(text)) {
        if (is_white_space(c)) {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space)
            out.push_back(U' ');
        pending_space = false;
        out.push_back(c);
    }
    return out;
}

// Text is well-formed UTF-8 (what decode reads without a replacement) with no NUL byte.
bool is_valid_text(ByteView bytes) {
    // An empty view may have a null data pointer, which memchr must not be given even for a length
    // of 0.
    if (bytes.empty())
        return true;
    if (std::memchr(bytes.data(), 0, bytes.size()))
        return false;
    return is_valid_utf8({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

// The title when `line` starts with a sectioning command, cut to 48 characters:
// "\section*[Short]{Long title}" gives "Long title". The line must come without leading white
// space, as the backslash is looked for at its first character. Starred forms and the optional
// argument are stepped over, and a brace must come next, so "\partial{x}" is not taken for a part.
std::optional<std::string> section_title_of(std::string_view line) {
    static constexpr std::string_view commands[] = {"part", "chapter", "section", "subsection",
                                                    "subsubsection"};
    for (auto command : commands) {
        // The length is tested first: it is what makes reading line[0] valid on an empty line.
        if (line.size() < command.size() + 1 || line[0] != '\\' ||
            line.substr(1, command.size()) != command)
            continue;
        std::size_t i = command.size() + 1;
        while (i < line.size() && line[i] == '*')
            ++i;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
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
        auto close = line.find('}', i + 1);
        if (close == std::string_view::npos)
            continue;
        return compact_text(line.substr(i + 1, close - i - 1), 48);
    }
    return std::nullopt;
}

// The last section title within the first lines of a text, for line counts asked in rising order:
// the lines already read are not read again (a smaller count starts over).
class SectionScan {
  public:
    explicit SectionScan(std::string_view text) : m_text(text) {}

    // The returned reference is to the scan's own member, so the next call may change what it
    // shows. The line numbered `line_count` is itself read, so a title on that very line counts.
    const std::optional<std::string>& title_through(std::size_t line_count) {
        if (line_count < m_lines_read)
            *this = SectionScan(m_text);
        // A last line without a line feed sets the offset to one past the size, which ends the
        // scan even when more lines are asked for.
        while (m_lines_read < line_count && m_next <= m_text.size()) {
            auto end = m_text.find('\n', m_next);
            auto line = m_text.substr(m_next, end == std::string_view::npos ? std::string_view::npos
                                                                            : end - m_next);
            // A later title replaces an earlier one whatever their levels, so the nearest title
            // above wins: a subsection after a chapter gives the subsection.
            if (auto found = section_title_of(trim_ascii_space(line)))
                m_title = std::move(found);
            ++m_lines_read;
            m_next = end == std::string_view::npos ? m_text.size() + 1 : end + 1;
        }
        return m_title;
    }

  private:
    std::string_view m_text;
    std::size_t m_next = 0;
    std::size_t m_lines_read = 0;
    std::optional<std::string> m_title;
};

// Walks the lines of a text forward, as the changed ranges come in rising order.
class LineWalk {
  public:
    explicit LineWalk(std::string_view text) : m_text(text) {}

    // The first of `count` lines from the 1-based line `start` whose excerpt holds a word, or
    // nothing when none does.
    std::string first_excerpt(int start, int count) {
        // A range of no lines names the line before it, possibly 0. It is answered before the walk
        // moves, so it cannot send the walk back to the top.
        if (count <= 0)
            return {};
        auto wanted = static_cast<std::size_t>(start);
        if (wanted < m_line)
            *this = LineWalk(m_text);
        for (; m_line < wanted && m_next < m_text.size(); ++m_line)
            m_next = line_end(m_next);
        for (int i = 0; i < count && m_next < m_text.size(); ++i, ++m_line) {
            auto end = line_end(m_next);
            // White space alone makes an empty excerpt, and the next line of the range is tried
            // then.
            auto excerpt = compact_text(m_text.substr(m_next, end - m_next), 160);
            m_next = end;
            if (!excerpt.empty())
                return excerpt;
        }
        return {};
    }

  private:
    std::size_t line_end(std::size_t start) const {
        auto end = m_text.find('\n', start);
        return end == std::string_view::npos ? m_text.size() : end + 1;
    }

    std::string_view m_text;
    std::size_t m_next = 0; // the offset where the line numbered m_line starts
    std::size_t m_line = 1;
};

// What the changed ranges of one path add up to: up to three different section titles in the order
// met, the line totals, and the first excerpt that is not empty from the removed and from the
// added lines.
struct LineCounts {
    std::vector<std::string> titles;
    std::size_t added = 0;
    std::size_t removed = 0;
    std::string before;
    std::string after;
};

} // namespace

// The limit counts characters after white space is joined, and the ellipsis is one of them:
// "abcdefg" with a limit of 5 gives "abcd" and the ellipsis. A text of exactly `limit` characters
// is left whole.
std::string compact_text(std::string_view text, std::size_t limit) {
    auto collapsed = collapse(text);
    if (collapsed.size() <= limit)
        return encode(collapsed);
    // A limit of 0 is taken apart because limit - 1 would wrap round to a huge count and keep the
    // whole text. A non-empty text then becomes the ellipsis alone.
    std::u32string cut = limit == 0 ? std::u32string() : collapsed.substr(0, limit - 1);
    cut.push_back(U'\u2026');
    return encode(cut);
}

std::optional<std::string> proposal_commit_subject(std::string_view text) {
    auto collapsed = collapse(text);
    if (collapsed.empty())
        return std::nullopt;
    // With a limit of 100 and a prefix of 13, up to 87 characters go in whole.
    if (collapsed.size() <= k_subject_limit - k_prefix_length)
        return std::string(k_subject_prefix) + encode(collapsed);
    // 86 characters are kept here, which leaves one for the ellipsis. The cut then moves back to
    // the last space, so as not to end within a word; 86 characters without a space are cut where
    // they stand. The collapsed text never starts with a space, so the head cannot become empty.
    auto head = collapsed.substr(0, k_subject_limit - 1 - k_prefix_length);
    auto space = head.rfind(U' ');
    if (space != std::u32string::npos)
        head = head.substr(0, space);
    head.push_back(U'\u2026');
    return std::string(k_subject_prefix) + encode(head);
}

std::optional<std::string> find_section_title(std::string_view text, std::size_t line_count) {
    SectionScan scan(text);
    return scan.title_through(line_count);
}

namespace {

// The summary of one path's change from `previous` (none: the path is new).
std::optional<ChangeSummary> summarize_change(const std::string& path,
                                              const std::optional<Bytes>& new_content,
                                              std::optional<ByteView> previous) {
    // No summary for a path whose bytes are the same, or that is missing on both sides. A missing
    // file and an empty one differ: adding an empty file still gives a summary.
    if ((previous && new_content && std::ranges::equal(*previous, *new_content)) ||
        (!previous && !new_content))
        return std::nullopt;
    std::string verb = !previous ? "add" : !new_content ? "remove" : "revise";
    auto display = compact_text(path, 80);
    ByteView old_bytes = previous ? *previous : ByteView();
    ByteView new_bytes = new_content ? ByteView(*new_content) : ByteView();
    auto sizes = fmt::format("{} \u2192 {} bytes", old_bytes.size(), new_bytes.size());
    // Settled before any line is compared: the comparison would take a text with a zero byte for
    // binary, and the size limit, on both sides together, bounds its work.
    const char* object = nullptr;
    if (!is_valid_text(old_bytes) || !is_valid_text(new_bytes))
        object = "asset";
    else if (old_bytes.size() + new_bytes.size() > k_line_summary_limit)
        object = "file";
    if (object)
        return ChangeSummary{fmt::format("{} {} {}", verb, object, display),
                             fmt::format("{}: {} {} ({})", display, verb, object, sizes)};

    std::string_view old_text(reinterpret_cast<const char*>(old_bytes.data()), old_bytes.size());
    std::string_view new_text(reinterpret_cast<const char*>(new_bytes.data()), new_bytes.size());
    // The line comparison needs libgit2 initialised, and nothing before this point does.
    ensure_git_initialized();
    auto hunks = changed_line_hunks(old_text, new_text);
    // A failed comparison costs only the line details: the path still gets a summary with its
    // sizes.
    if (!hunks)
        return ChangeSummary{fmt::format("{} {}", verb, display),
                             fmt::format("{}: {} ({})", display, verb, sizes)};
    LineCounts counts;
    bool tex = path.ends_with(".tex");
    SectionScan old_sections(old_text);
    SectionScan new_sections(new_text);
    LineWalk old_lines(old_text);
    LineWalk new_lines(new_text);
    for (const auto& hunk : *hunks) {
        // Beyond three titles no other is listed, so the search stops there.
        if (tex && counts.titles.size() < 3) {
            std::optional<std::string> title;
            if (hunk.new_lines > 0) {
                title = new_sections.title_through(static_cast<std::size_t>(hunk.new_start));
                if (!title)
                    title = old_sections.title_through(static_cast<std::size_t>(hunk.old_start));
            } else {
                title = old_sections.title_through(static_cast<std::size_t>(hunk.old_start));
            }
            if (title && std::find(counts.titles.begin(), counts.titles.end(), *title) ==
                             counts.titles.end())
                counts.titles.push_back(*title);
        }
        // With no context lines a range's lines are exactly its deletions and additions.
        counts.removed += static_cast<std::size_t>(hunk.old_lines);
        counts.added += static_cast<std::size_t>(hunk.new_lines);
        // Asked again for each range until one gives an excerpt, so a change that starts with
        // blank lines is still quoted.
        if (counts.before.empty())
            counts.before = old_lines.first_excerpt(hunk.old_start, hunk.old_lines);
        if (counts.after.empty())
            counts.after = new_lines.first_excerpt(hunk.new_start, hunk.new_lines);
    }
    // Only a path present on both sides gets a finer verb: +0/-2 is "remove text from", +3/-0 is
    // "extend". An edited line counts once on each side, so it stays "revise".
    if (verb == "revise")
        verb = counts.added == 0 ? "remove text from" : counts.removed == 0 ? "extend" : "revise";
    std::string titles;
    for (const auto& title : counts.titles)
        titles += (titles.empty() ? "" : ", ") + title;
    // Titles take the path's place in the subject; the detail names the path in either case.
    const std::string& subject_object = titles.empty() ? display : titles;
    std::string subject = verb + " " + subject_object;
    // The new wording is quoted first; the old one stands in when nothing with a word was added.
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

// Looks a path up in either kind of map. The view borrows the map's bytes, so the map must outlive
// it unchanged. A path not found gives nothing, which makes the change an addition, while an empty
// content gives an empty view.
template <class Contents>
std::optional<ByteView> previous_of(const Contents& contents, const std::string& path) {
    auto found = contents.find(path);
    if (found == contents.end())
        return std::nullopt;
    return ByteView(found->second);
}

} // namespace

std::optional<ChangeSummary> summarize_agent_changes(const std::string& path,
                                                     const std::optional<Bytes>& new_content,
                                                     const FileMap& previous) {
    return summarize_change(path, new_content, previous_of(previous, path));
}

std::optional<ChangeSummary> summarize_agent_changes(const std::string& path,
                                                     const std::optional<Bytes>& new_content,
                                                     const PreviousContents& previous) {
    return summarize_change(path, new_content, previous_of(previous, path));
}

namespace {

// Below this much text the summaries are made on the calling thread alone: helpers would cost
// more than they save.
constexpr std::size_t k_shared_summary_bytes = 1'000'000;
constexpr std::size_t k_summary_helpers = 3;

// The summaries of the changes in path order, each in its place. A large set is shared out,
// file by file, between the calling thread and up to three helper tasks, which are all joined
// before this returns; an exception that escapes a summary is thrown again here.
template <class Contents>
std::vector<std::optional<ChangeSummary>> summarize_all(const Contents& previous,
                                                        const FilePatch& changes) {
    // Pointers to the entries let the threads pick a change by number; `changes` must stay as it
    // is until all are joined.
    std::vector<const FilePatch::value_type*> entries;
    entries.reserve(changes.size());
    std::size_t bytes = 0;
    for (const auto& entry : changes) {
        entries.push_back(&entry);
        auto old = previous.find(entry.first);
        bytes += (entry.second ? entry.second->size() : 0) +
                 (old == previous.end() ? 0 : old->second.size());
    }
    // Full size from the start: each thread then writes to its own places, with no lock and no
    // move of the elements.
    std::vector<std::optional<ChangeSummary>> summaries(entries.size());
    // Each index is handed out once, so a thread with a long file does not hold up the others,
    // which go on with the rest.
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    // An exception is returned as a value, not thrown, because the helpers use this function's
    // locals by reference: all must be joined before it is left. The flag makes the other threads
    // stop at their next change.
    auto work = [&]() -> std::exception_ptr {
        try {
            for (auto i = next++; i < entries.size() && !failed; i = next++)
                summaries[i] = summarize_change(entries[i]->first, entries[i]->second,
                                                previous_of(previous, entries[i]->first));
        } catch (...) {
            failed = true;
            return std::current_exception();
        }
        return nullptr;
    };
    std::vector<Task<std::exception_ptr>> helpers;
    // At least four changes for each helper: 7 changes give one, 12 give three, and fewer than
    // four give none. hardware_concurrency may return 0 when it cannot tell, and then no helper
    // starts.
    auto wanted = std::min<std::size_t>(
        {k_summary_helpers, entries.size() / 4, std::thread::hardware_concurrency()});
    if (bytes >= k_shared_summary_bytes && runtime_available()) {
        try {
            // Room first: a helper once started is never dropped unjoined by a failed push.
            helpers.reserve(wanted);
            for (std::size_t i = 0; i < wanted; ++i)
                helpers.push_back(spawn(work));
        } catch (...) {
            // Helpers that could not be made leave their share to the others.
        }
    }
    // The calling thread takes changes until none is left, so all are done even with no helper at
    // all.
    auto failure = work();
    // A helper that could not start ran nothing: the calling thread has done its share.
    for (auto& helper : helpers)
        if (auto ended = helper.join(); ended && *ended && !failure)
            failure = *ended;
    // Reached only once the helpers are joined. The calling thread's own exception goes before a
    // helper's.
    if (failure)
        std::rethrow_exception(failure);
    return summaries;
}

// Merges the summaries made here with the `sized` ones, then builds the subject from the first two
// and the body from all of them. The merge goes forward once through both, so it relies on
// `changes` being in the same path order as `sized`.
template <class Contents>
std::string compose_message(const Contents& previous, const FilePatch& changes,
                            const std::map<std::string, ChangeSummary>& sized = {}) {
    std::vector<ChangeSummary> summaries;
    auto others = sized.begin();
    auto summarised = summarize_all(previous, changes);
    std::size_t at = 0;
    // Both in path order: the sized summaries take their places among the others.
    for (const auto& [path, content] : changes) {
        for (; others != sized.end() && others->first < path; ++others)
            summaries.push_back(others->second);
        // A path in both sets is told once, by its sized summary.
        if (others != sized.end() && others->first == path)
            summaries.push_back((others++)->second);
        else if (summarised[at])
            summaries.push_back(std::move(*summarised[at]));
        // Moves on for every change, also one without a summary, as the results hold a place for
        // each.
        ++at;
    }
    for (; others != sized.end(); ++others)
        summaries.push_back(others->second);
    std::string head;
    for (std::size_t i = 0; i < summaries.size() && i < 2; ++i)
        head += (i ? "; " : "") + summaries[i].subject_part;
    // Three summaries give " (+1 files)": the count is of those the subject does not show.
    std::string tail =
        summaries.size() > 2 ? fmt::format(" (+{} files)", summaries.size() - 2) : std::string();
    std::string body;
    for (std::size_t i = 0; i < summaries.size(); ++i)
        body += (i ? "\n\n" : "") + summaries[i].detail;
    // 87 is the limit of 100 less the prefix of 13. The tail is ASCII, so its bytes are its
    // characters: one of 11 leaves 76 for the head. The tail is added after the cut, so the count
    // of files is never cut off.
    return std::string(k_subject_prefix) + compact_text(head, 87 - tail.size()) + tail + "\n\n" +
           body;
}

} // namespace

std::string compose_agent_commit(const FileMap& previous, const FilePatch& changes) {
    return compose_message(previous, changes);
}

std::string compose_agent_commit(const PreviousContents& previous, const FilePatch& changes) {
    return compose_message(previous, changes);
}

std::string compose_agent_commit(const PreviousContents& previous, const FilePatch& changes,
                                 const std::map<std::string, ChangeSummary>& sized) {
    return compose_message(previous, changes, sized);
}

// Made from sizes and the text flag alone, in the words the full summary uses for large or binary
// contents, so both kinds read alike in one message. Nothing is compared: equal sizes still give a
// summary. A missing side counts as 0 bytes and does not affect the choice between "file" and
// "asset".
ChangeSummary summarize_sized_change(const std::string& path,
                                     const std::optional<SizedContent>& previous,
                                     const std::optional<SizedContent>& new_content) {
    std::string verb = !previous ? "add" : !new_content ? "remove" : "revise";
    auto display = compact_text(path, 80);
    auto old_size = previous ? previous->size : 0;
    auto new_size = new_content ? new_content->size : 0;
    bool text = (!previous || previous->valid_text) && (!new_content || new_content->valid_text);
    const char* object = text ? "file" : "asset";
    return ChangeSummary{
        fmt::format("{} {} {}", verb, object, display),
        fmt::format("{}: {} {} ({} \u2192 {} bytes)", display, verb, object, old_size, new_size)};
}

} // namespace quillora
