// The SyncTeX lookups against the `synctex` program of TeX Live on files written by real
// pdflatex and xelatex runs.

#include "core/latex/synctex_edit.hpp"
#include "core/latex/synctex_map.hpp"
#include "core/latex/synctex_source.hpp"
#include "core/latex/synctex_syntax.hpp"
#include "core/latex/synctex_view.hpp"
#include "tests/support/forked_child.hpp"
#include "tests/support/generated_documents.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <tuple>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::write_text;

// Runs a program in `folder` and returns its standard output; standard error is dropped. The
// program is spawned, not forked: a fork copies the page tables of this large sanitized process.
std::string run(const fs::path& folder, const std::vector<std::string>& arguments) {
    const testing::PreparedExec program(
        arguments.front(), std::vector<std::string>(arguments.begin() + 1, arguments.end()));
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0)
        return {};
    pid_t child = program.spawn_in(folder.string(), pipe_ends[1]);
    ::close(pipe_ends[1]);
    std::string out;
    char buffer[65536];
    for (ssize_t n; child > 0 && (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_ends[0]);
    int status = 0;
    if (child > 0)
        ::waitpid(child, &status, 0);
    return out;
}

// The values of "Key:value" lines of the CLI's answer, one map per result.
std::vector<std::map<std::string, std::string>> cli_results(const std::string& output) {
    std::vector<std::map<std::string, std::string>> results;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string key = line.substr(0, colon);
        if (key == "Output" || results.empty())
            results.emplace_back();
        results.back()[key] = line.substr(colon + 1);
    }
    return results;
}

// An exclusive lock on a file, held while the object lives.
class FileLock {
  public:
    explicit FileLock(const fs::path& path)
        : m_fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        if (m_fd >= 0)
            ::flock(m_fd, LOCK_EX);
    }
    ~FileLock() {
        if (m_fd >= 0)
            ::close(m_fd);
    }

  private:
    int m_fd;
};

struct Document {
    std::string name;
    fs::path folder;
    fs::path pdf;
    fs::path synctex;
    char glyph = 'x'; // the record kind that marks characters
};

const char* k_chapter_one = R"(\chapter{Introduction}
The introduction explains what the thesis is about and why it matters.
It has a second sentence on its own line, and a formula $e^{i\pi}+1=0$.

\begin{itemize}
\item A first point that is made in a list.
\item A second point, with some more words to fill the line.
\end{itemize}
\input{chapters/part2/table}
)";

const char* k_table = R"(\begin{tabular}{ll}
Left cell & right cell \\
Another & row \\
\end{tabular}
)";

const char* k_chapter_two = R"(\chapter{Method}
The method chapter lives in a subfolder of its own.
Each line of it should be found again from the PDF.

\section{Details}
Some details follow here, written over several lines of source
so that the paragraph wraps across more than one line of output
in the PDF, which gives the lookups something to chew on.
)";

std::string main_document(const std::string& engine_comment) {
    return engine_comment + R"(\documentclass{report}
\begin{document}
\title{A Small Thesis}
\author{Someone}
\maketitle
\include{chapters/intro}
\include{chapters/part2/method}
\end{document}
)";
}

// Points on the glyphs of a page: just right of and above the character records ("x" of
// pdflatex, narrow "k" of xelatex) inside a box. TeX attributes the first records of each output
// line to the source line where the paragraph ends, as it does the line's box; those are left out,
// and so is the record that closes a line at its right edge. There the CLI (the node before the
// point in the box around it) and our lookup (the nearest record) must agree. Between lines, at
// line starts and ends and in the margins the two rules legitimately answer differently.
std::vector<std::pair<double, double>> points_on_glyphs(std::string_view text, std::uint32_t page,
                                                        char glyph) {
    struct Box {
        std::uint32_t line = 0;
        double right = 0;
        bool leading = true; // still in the records that carry the box's own line
    };
    std::vector<std::pair<double, double>> points;
    std::vector<Box> boxes;
    synctex::Units units;
    bool on_page = false;
    synctex::for_each_line(text, [&](std::string_view line) {
        if (units.apply(line))
            return true;
        char kind = line.front();
        double scale = units.scale();
        if (kind == '{') {
            on_page = synctex::page_of_open_line(line) == page;
        } else if (kind == '}') {
            on_page = false;
        } else if (kind == '(') {
            auto record = synctex::parse_record(line.substr(1));
            auto width = synctex::parse_i64(
                synctex::third_field(line).substr(0, synctex::third_field(line).find(',')));
            boxes.push_back({record ? record->line : 0,
                             record && width ? scale * double(record->x + *width) : 0});
        } else if (kind == ')') {
            if (!boxes.empty())
                boxes.pop_back();
        } else if (on_page && !boxes.empty() && (kind == 'x' || kind == 'k' || kind == 'g')) {
            auto record = synctex::parse_record(line.substr(1));
            if (!record)
                return true;
            Box& box = boxes.back();
            if (record->line != box.line)
                box.leading = false;
            double x = scale * double(record->x);
            // Wide kerns fill table cells and line ends; they are not characters.
            auto width = synctex::parse_i64(synctex::third_field(line));
            bool wide = kind == 'k' && width && *width > 5 * 65536;
            if (kind == glyph && !box.leading && !wide && x < box.right - 1)
                points.push_back({x + 0.5, scale * double(record->y) - 2});
        }
        return true;
    });
    return points;
}

class SynctexDocuments : public ::testing::Test {
  protected:
    // Builds the documents once: in a folder of the build tree that every test process of this
    // program shares (under a lock), rebuilt only when a source text changed.
    static void SetUpTestSuite() {
        fs::path root = SYNCTEX_FIXTURE_DIR;
        fs::create_directories(root);
        FileLock lock(root / "build.lock");
        auto prepare = [&](const std::string& name, const std::string& engine,
                           const std::string& synctex_flag, const std::string& stem,
                           const std::vector<std::pair<std::string, std::string>>& sources) {
            fs::path folder = root / name;
            bool changed = !fs::exists(folder / "done");
            for (const auto& [file, text] : sources) {
                std::error_code missing;
                if (fs::exists(folder / file, missing) && testing::read_text(folder / file) == text)
                    continue;
                write_text(folder / file, text);
                changed = true;
            }
            std::string synctex_file =
                stem + (synctex_flag == "-synctex=1" ? ".synctex.gz" : ".synctex");
            if (changed) {
                fs::remove(folder / "done");
                run(folder, {engine, synctex_flag, "-interaction=nonstopmode", stem + ".tex"});
                if (fs::exists(folder / synctex_file))
                    write_text(folder / "done", "");
            }
            s_documents.push_back(Document{name, folder, folder / (stem + ".pdf"),
                                           folder / synctex_file, engine == "xelatex" ? 'k' : 'x'});
        };
        const std::vector<std::pair<std::string, std::string>> thesis = {
            {"main.tex", main_document("")},
            {"chapters/intro.tex", k_chapter_one},
            {"chapters/part2/table.tex", k_table},
            {"chapters/part2/method.tex", k_chapter_two},
        };
        prepare("pdflatex", "pdflatex", "-synctex=1", "main", thesis);
        prepare("xelatex", "xelatex", "-synctex=-1", "main", thesis);
        prepare("long", "pdflatex", "-synctex=1", "long",
                {{"long.tex", testing::long_article(300)}});
    }
    static void TearDownTestSuite() { s_documents.clear(); }

    void SetUp() override {
        for (const Document& document : s_documents) {
            ASSERT_TRUE(fs::exists(document.pdf)) << document.name;
            ASSERT_TRUE(fs::exists(document.synctex)) << document.name;
        }
    }

    // The document built under `name`.
    static const Document& document_named(const std::string& name) {
        for (const Document& document : s_documents)
            if (document.name == name)
                return document;
        throw std::runtime_error("no document " + name);
    }

    static std::string text_of(const Document& document) {
        auto compression = document.synctex.extension() == ".gz" ? synctex::Compression::Gzip
                                                                 : synctex::Compression::Plain;
        auto text = synctex::read_source_text({document.synctex, compression});
        return text ? text->text : std::string();
    }

    static inline std::vector<Document> s_documents;
};

// Where the click lookup is compared with the CLI: a spread of about `spread` points over each of
// the pages of a document, `at_least` of them in all. The CLI reads the whole file for every
// point, so each page of the long document is a case of its own.
struct EditSample {
    std::string document;
    std::vector<std::uint32_t> pages;
    std::size_t spread;
    int at_least;
};

void PrintTo(const EditSample& sample, std::ostream* out) {
    *out << sample.document;
    for (std::uint32_t page : sample.pages)
        *out << " page " << page;
}

class SynctexOracle : public SynctexDocuments, public ::testing::WithParamInterface<EditSample> {};

TEST_P(SynctexOracle, EditNamesTheSameFileAndLineAsTheCli) {
    const EditSample& sample = GetParam();
    const Document& document = document_named(sample.document);
    std::string text = text_of(document);
    ASSERT_FALSE(text.empty());
    synctex::EditIndex edit_index = synctex::build_edit_index(text);
    int agree = 0, total = 0;
    for (std::uint32_t page : sample.pages) {
        auto points = points_on_glyphs(text, page, document.glyph);
        ASSERT_FALSE(points.empty()) << "page " << page;
        // A spread of points over the page: every k-th of them.
        std::size_t step = std::max<std::size_t>(1, points.size() / sample.spread);
        for (std::size_t index = 0; index < points.size(); index += step) {
            auto [x, y] = points[index];
            std::string where = std::to_string(page) + ":" + std::to_string(x) + ":" +
                                std::to_string(y) + ":" + document.pdf.filename().string();
            auto cli = cli_results(run(document.folder, {"synctex", "edit", "-o", where}));
            auto ours = synctex::nearest_source(edit_index, page, x, y);
            ++total;
            std::string cli_file = cli.empty() ? "" : cli[0]["Input"];
            std::string cli_line = cli.empty() ? "" : cli[0]["Line"];
            bool same =
                ours && !cli.empty() &&
                fs::path(ours->file).lexically_normal() == fs::path(cli_file).lexically_normal() &&
                std::to_string(ours->line) == cli_line;
            agree += same;
            EXPECT_TRUE(same) << where;
            if (!same)
                std::printf("%s %s: ours %s:%u cli %s:%s\n", document.name.c_str(), where.c_str(),
                            ours ? ours->file.c_str() : "-", ours ? ours->line : 0,
                            cli_file.c_str(), cli_line.c_str());
            std::fflush(stdout);
        }
    }
    std::printf("%s: %d of %d agree\n", document.name.c_str(), agree, total);
    EXPECT_GE(total, sample.at_least);
}

INSTANTIATE_TEST_SUITE_P(Pages, SynctexOracle,
                         ::testing::Values(EditSample{"pdflatex", {2, 3}, 15, 15},
                                           EditSample{"xelatex", {2, 3}, 15, 15},
                                           EditSample{"long", {1}, 6, 5},
                                           EditSample{"long", {150}, 6, 5},
                                           EditSample{"long", {280}, 6, 5}),
                         [](const ::testing::TestParamInfo<EditSample>& info) {
                             std::string name = info.param.document;
                             for (std::uint32_t page : info.param.pages)
                                 name += "_page" + std::to_string(page);
                             return name;
                         });

struct SourceFileLines {
    std::string file;
    std::vector<std::uint32_t> lines;
};

class SynctexOracleView : public SynctexDocuments,
                          public ::testing::WithParamInterface<std::string> {};

// Lines of running text, headings and table rows. (List items are left out: TeX files an item's
// line box under the line where the item's paragraph ends, the next "\item", and the two rules
// pick different boxes there.)
TEST_P(SynctexOracleView, ViewBoxesMatchTheCli) {
    const std::vector<SourceFileLines> thesis = {
        {"main.tex", {5}},
        {"chapters/intro.tex", {1, 2, 3}},
        {"chapters/part2/table.tex", {2, 3}},
        {"chapters/part2/method.tex", {1, 2, 3, 5, 6, 7, 8}},
    };
    const std::vector<SourceFileLines> long_lines = {{"long.tex", {4, 5, 7, 3000, 6406, 12007}}};
    constexpr double tolerance = 0.01;
    const Document& document = document_named(GetParam());
    std::string text = text_of(document);
    auto boxes = map_synctex_lines(text, document.folder);
    int compared = 0;
    for (const auto& [file, lines] : document.name == "long" ? long_lines : thesis) {
        for (std::uint32_t line : lines) {
            SCOPED_TRACE(file + ":" + std::to_string(line));
            auto cli = cli_results(
                run(document.folder, {"synctex", "view", "-i", std::to_string(line) + ":0:" + file,
                                      "-o", document.pdf.filename().string()}));
            auto ours = choose_source_box(boxes, file, line);
            ASSERT_EQ(ours.has_value(), !cli.empty());
            if (!ours)
                continue;
            bool found = false;
            for (auto& result : cli) {
                double height = std::stod(result["H"]);
                found = found || (std::stoul(result["Page"]) == ours->page &&
                                  std::abs(std::stod(result["h"]) - ours->x) < tolerance &&
                                  std::abs(std::stod(result["v"]) - height - ours->y) < tolerance &&
                                  std::abs(std::stod(result["W"]) - ours->w) < tolerance &&
                                  std::abs(height - ours->h) < tolerance);
            }
            ++compared;
            EXPECT_TRUE(found) << "ours: page " << ours->page << " x " << ours->x << " y "
                               << ours->y << " w " << ours->w << " h " << ours->h
                               << "; first of the CLI: page " << cli[0]["Page"] << " h "
                               << cli[0]["h"] << " v " << cli[0]["v"] << " W " << cli[0]["W"]
                               << " H " << cli[0]["H"];
        }
    }
    EXPECT_GT(compared, 4);
}

INSTANTIATE_TEST_SUITE_P(Documents, SynctexOracleView,
                         ::testing::Values("pdflatex", "xelatex", "long"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             return info.param;
                         });

} // namespace
} // namespace quillora
