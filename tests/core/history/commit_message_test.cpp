// The accepted change's message against its reference (the message as it was made through
// libgit2's patch for every pair of texts): tables of edge cases and thousands of generated and
// mutated texts, compared byte for byte; and the line comparison's shortcut against the library.
#include "core/history/changed_lines.hpp"
#include "core/history/commit_message.hpp"
#include "core/history/storage/git_support.hpp"
#include "tests/core/history/commit_message_reference.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <random>

namespace quillora {
namespace {

using namespace std::string_literals;
using testing::bytes_of;

// The same contents viewed in place, as a commit's blobs are read.
PreviousContents views_of(const FileMap& contents) {
    PreviousContents views;
    for (const auto& [path, bytes] : contents)
        views[path] = ByteView(bytes);
    return views;
}

// Lines that exercise the message: section commands (starred, with short titles, near misses),
// blank and white-space-only lines, carriage returns, non-ASCII text, control characters.
const std::vector<std::string> k_lines = {
    "",
    " ",
    "\t  ",
    "x",
    "y",
    "z",
    "x\r",
    "\r",
    "\\section{Introduction}",
    "\\section*[Short]{A much longer title}",
    "  \\subsection{Methods}  ",
    "\\subsubsection {Deep}",
    "\\chapter{Chapter}",
    "\\part{Part}",
    "\\sectionmark{none}",
    "\\section{Results}\r",
    "\\section{Unclosed",
    "Some text with \xC3\xA9 and \xE2\x80\xA8 separators.",
    "control \x01\x02\x7F characters",
    "\xEF\xBB\xBF byte order mark",
    std::string(300, 'w'),
    "A sentence of words, with a comma and more words than fit in fifty-six characters.",
};

struct Generator {
    std::mt19937 random;

    std::size_t below(std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
    }
    bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }

    std::string line() {
        if (chance(15))
            return "word " + std::to_string(below(30));
        return k_lines[below(k_lines.size())];
    }
    std::vector<std::string> lines(std::size_t most) {
        std::vector<std::string> out(below(most + 1));
        for (auto& item : out)
            item = line();
        return out;
    }
    // Mutates like an editor: inserts, deletes, replaces, duplicates and moves lines.
    std::vector<std::string> mutate(std::vector<std::string> lines) {
        for (auto edits = below(6); edits > 0; --edits) {
            auto at = below(lines.size() + 1);
            switch (below(5)) {
            case 0:
                lines.insert(lines.begin() + static_cast<long>(at), line());
                break;
            case 1:
                if (at < lines.size())
                    lines.erase(lines.begin() + static_cast<long>(at));
                break;
            case 2:
                if (at < lines.size())
                    lines[at] = line();
                break;
            case 3: {
                auto end = std::min(lines.size(), at + below(5));
                std::vector<std::string> block(lines.begin() + static_cast<long>(at),
                                               lines.begin() + static_cast<long>(end));
                lines.insert(lines.begin() + static_cast<long>(below(lines.size() + 1)),
                             block.begin(), block.end());
                break;
            }
            default:
                if (!lines.empty())
                    std::rotate(lines.begin(),
                                lines.begin() + static_cast<long>(below(lines.size())),
                                lines.end());
            }
        }
        return lines;
    }
    std::string join(const std::vector<std::string>& lines, const char* feed, bool final_feed) {
        std::string text;
        for (std::size_t i = 0; i < lines.size(); ++i)
            text += lines[i] + (i + 1 < lines.size() || final_feed ? feed : "");
        return text;
    }
    // A pair of texts: the second a mutation of the first, one passage of it rewritten (with
    // new lines or with lines of the pool, which may equal the lines around it), a rewrite that
    // shares no line with it, or unrelated; each with line feeds or CRLF, with or without a final
    // line feed.
    std::pair<std::string, std::string> pair() {
        auto old_lines = lines(40);
        std::vector<std::string> new_lines;
        switch (below(5)) {
        case 0:
            new_lines = lines(40);
            break;
        case 1:
            for (const auto& item : old_lines)
                new_lines.push_back("new " + item);
            break;
        case 2: {
            auto from = below(old_lines.size() + 1);
            auto to = from + below(old_lines.size() - from + 1);
            new_lines.assign(old_lines.begin(), old_lines.begin() + static_cast<long>(from));
            bool fresh = chance(50);
            for (auto count = below(6); count > 0; --count)
                new_lines.push_back(fresh ? "passage " + std::to_string(below(20)) : line());
            new_lines.insert(new_lines.end(), old_lines.begin() + static_cast<long>(to),
                             old_lines.end());
            break;
        }
        default:
            new_lines = mutate(old_lines);
        }
        // Now and then a text that is no text: invalid UTF-8 or a zero byte.
        if (!new_lines.empty() && chance(4))
            new_lines[below(new_lines.size())] += chance(50) ? "\xFF"s : "\0"s;
        const char* feed = chance(15) ? "\r\n" : "\n";
        return {join(old_lines, feed, chance(80)),
                join(new_lines, chance(90) ? feed : "\r\n", chance(80))};
    }
};

std::string text_of(const std::optional<ChangeSummary>& summary) {
    return summary ? summary->subject_part + "\n--\n" + summary->detail : "<none>";
}

// The generated cases of a comparison are shared out between shards, each a test of its own (one
// ctest entry), so that they run side by side: shard s compares the cases s, s + k_shards, ...
// Each case draws from a random source of its own (case_random), so a shard generates only its
// cases, and together the shards compare every case.
constexpr int k_shards = 4;

class GeneratedShard : public ::testing::TestWithParam<int> {};

// The random source of case `number` of the comparison seeded with `seed`.
std::mt19937 case_random(unsigned seed, int number) {
    std::seed_seq sequence{seed, static_cast<unsigned>(number)};
    return std::mt19937(sequence);
}

std::string shard_name(const ::testing::TestParamInfo<int>& info) {
    return "shard_" + std::to_string(info.param);
}

class ChangedLines : public GeneratedShard {};

TEST_P(ChangedLines, TheShortcutGivesTheLibrarysRanges) {
    ensure_git_initialized();
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"", "a\n"},
        {"a\n", ""},
        {"a", "a\n"},
        {"a\n", "a"},
        {"a\nb", "b\na"},
        {"\n", "\n\n"},
        {"\n", "x"},
        {"a\r\nb\r\n", "a\nb\n"},
        {"x\ny\n", "y\nx\n"},
        {"a\nb\nc", "d\ne\nf\n"},
        {"same\n", "same\n"},
        {"a\na\na\n", "b\n"},
        {"\r", "\r\n"},
    };
    for (const auto& [old_text, new_text] : cases)
        EXPECT_EQ(changed_line_hunks(old_text, new_text),
                  changed_line_hunks_by_library(old_text, new_text))
            << "old: " << old_text << "\nnew: " << new_text;
    int answered_without_library = 0;
    for (int i = GetParam(); i < 20'000; i += k_shards) {
        Generator generator{case_random(64, i)};
        auto [old_text, new_text] = generator.pair();
        if (new_text.find('\0') != std::string::npos)
            continue; // binary to the library, never handed to it
        auto expected = changed_line_hunks_by_library(old_text, new_text);
        ASSERT_EQ(changed_line_hunks(old_text, new_text), expected)
            << "case " << i << "\nold: " << old_text << "\nnew: " << new_text;
        if (auto block = single_changed_block(old_text, new_text)) {
            ++answered_without_library;
            ASSERT_EQ(expected, std::vector<LineHunk>{*block}) << "case " << i;
        }
    }
    // The shortcut is taken often enough for the comparison to speak for it.
    EXPECT_GT(answered_without_library, 6'000 / k_shards) << answered_without_library;
}

INSTANTIATE_TEST_SUITE_P(Generated, ChangedLines, ::testing::Range(0, k_shards), shard_name);

TEST(CommitMessages, SummariesAreThoseOfTheReference) {
    struct Case {
        std::string path;
        std::optional<std::string> old_text; // none: the path is new
        std::optional<std::string> new_text; // none: the path is removed
    };
    // Texts of a million bytes, two of which are at the limit of the line-by-line summary.
    std::string huge;
    std::string rewritten;
    for (int i = 0; huge.size() < 1'000'000 || rewritten.size() < 1'000'000; ++i) {
        huge += "Line " + std::to_string(i) + " of a long text.\n";
        rewritten += "Rewritten line " + std::to_string(i) + ".\n";
    }
    huge.resize(1'000'000);
    rewritten.resize(1'000'000);
    const Case cases[] = {
        {"main.tex", std::nullopt, ""},
        {"main.tex", "", std::nullopt},
        {"main.tex", "", "\\section{A}\nline\n"},
        {"main.tex", "\\section{A}\nline\n", ""},
        {"main.tex", "\\section{A}\nline", "\\section{A}\nline\n"},
        {"main.tex", "\\section{A}\r\nold\r\n", "\\section{A}\r\nnew\r\n"},
        {"main.tex", "\n\n\n", "\n \n\n"},
        {"figure.png", "\x89PNG\0\x01"s, "\x89PNG\0\x02"s},
        {"notes.tex", "caf\xC3\xA9\n", "caf\xE9\n"},
        {"big.tex", huge, huge + "x"},
        {"big.tex", huge, huge.substr(1)},
        {"limit.tex", huge, "New" + huge.substr(3)},
        {"limit.tex", huge, rewritten},
        {"limit.tex", "", huge + huge},
        {"line.tex", std::string(400'000, 'a'), std::string(400'000, 'b')},
        {"control.tex", "\x01\x02\x03\n", "\x01\x02\x04\n"},
        {"MAIN.TEX", "\\section{A}\nold\n", "\\section{A}\nnew\n"},
        {std::string(90, 'p') + ".tex", "a\n", "b\n"},
        {"many.tex",
         "\\section{1}\na\n\\section{2}\nb\n\\section{3}\nc\n\\section{4}\nd\n\\section{2}\ne\n",
         "\\section{1}\nA\n\\section{2}\nB\n\\section{3}\nC\n\\section{4}\nD\n\\section{2}\nE\n"},
    };
    for (const auto& c : cases) {
        FileMap previous;
        if (c.old_text)
            previous[c.path] = bytes_of(*c.old_text);
        std::optional<Bytes> content;
        if (c.new_text)
            content = bytes_of(*c.new_text);
        EXPECT_EQ(text_of(summarize_agent_changes(c.path, content, previous)),
                  text_of(reference::summarize_agent_changes(c.path, content, previous)))
            << c.path << ": " << c.old_text.value_or("<none>").substr(0, 80);
    }
}

// Summaries and whole messages of generated changes against the reference.
class CommitMessageShards : public GeneratedShard {};

TEST_P(CommitMessageShards, GeneratedSummariesAreThoseOfTheReference) {
    const char* paths[] = {"main.tex", "chapters/intro.tex", "notes.txt", "a.tex.bak"};
    for (int i = GetParam(); i < 5'000; i += k_shards) {
        Generator generator{case_random(18, i)};
        auto [old_text, new_text] = generator.pair();
        std::string path = paths[generator.below(std::size(paths))];
        FileMap previous;
        if (!generator.chance(5))
            previous[path] = bytes_of(old_text);
        std::optional<Bytes> content;
        if (!generator.chance(5))
            content = bytes_of(new_text);
        ASSERT_EQ(text_of(summarize_agent_changes(path, content, previous)),
                  text_of(reference::summarize_agent_changes(path, content, previous)))
            << "case " << i << " " << path << "\nold: " << old_text << "\nnew: " << new_text;
    }
}

TEST_P(CommitMessageShards, MessagesOfManyFilesAreThoseOfTheReference) {
    for (int i = GetParam(); i < 2'000; i += k_shards) {
        Generator generator{case_random(2000, i)};
        FileMap previous;
        FilePatch changes;
        for (auto files = generator.below(6); files > 0; --files) {
            auto path = "part" + std::to_string(generator.below(8)) + ".tex";
            auto [old_text, new_text] = generator.pair();
            if (!generator.chance(10))
                previous[path] = bytes_of(old_text);
            if (generator.chance(10))
                changes[path] = std::nullopt;
            else
                changes[path] = bytes_of(generator.chance(10) ? old_text : new_text);
        }
        auto expected = reference::compose_agent_commit(previous, changes);
        ASSERT_EQ(compose_agent_commit(previous, changes), expected) << "case " << i;
        ASSERT_EQ(compose_agent_commit(views_of(previous), changes), expected) << "case " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(CommitMessages, CommitMessageShards, ::testing::Range(0, k_shards),
                         shard_name);

// Over a megabyte of text the summaries are shared out between threads; the message keeps the
// path order.
TEST(CommitMessages, MessagesOfLargeSetsAreThoseOfTheReference) {
    Generator generator{std::mt19937(1500)};
    FileMap previous;
    FilePatch changes;
    for (int i = 0; i < 600; ++i) {
        std::string filler;
        for (int line = 0; line < 80; ++line)
            filler += "Line " + std::to_string(line) + " of file " + std::to_string(i) + ".\n";
        auto [old_text, new_text] = generator.pair();
        auto path = "chapter" + std::to_string(i) + ".tex";
        if (!generator.chance(10))
            previous[path] = bytes_of(filler + old_text);
        changes[path] = bytes_of(filler + new_text);
    }
    auto expected = reference::compose_agent_commit(previous, changes);
    EXPECT_EQ(compose_agent_commit(previous, changes), expected);
    EXPECT_EQ(compose_agent_commit(views_of(previous), changes), expected);
}

TEST(CommitMessages, SectionTitlesAreThoseOfTheReference) {
    Generator generator{std::mt19937(6107)};
    for (int i = 0; i < 5'000; ++i) {
        auto text = generator.join(generator.lines(30), generator.chance(20) ? "\r\n" : "\n",
                                   generator.chance(70));
        auto count = generator.below(40);
        ASSERT_EQ(find_section_title(text, count), reference::find_section_title(text, count))
            << "case " << i << " through line " << count << "\n"
            << text;
    }
}

} // namespace
} // namespace quillora
