// The compile, the last PDF's load and both SyncTeX lookups against what another program can put
// in the project's place: a link at the registered path, at `.orvel` or at `.orvel/build`, there
// before the command or put there while it runs (through the commands' own hooks). An outside
// tree beside the project holds the same names with other SyncTeX records: it must stay as it
// was, and no answer may come from it.
#include "core/latex/compile_pipeline.hpp"
#include "core/latex/existing_pdf.hpp"
#include "core/latex/synctex_cache.hpp"
#include "core/projects/registry.hpp"
#include "core/services/project_service.hpp"
#include "platform/hash.hpp"
#include "platform/json/json_pieces.hpp"
#include "platform/process/find_executable.hpp"
#include "platform/text/lossy_utf8.hpp"
#include "tests/support/project_beside_outside.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::write_text;

const char* k_document = "\\documentclass{article}\n\\begin{document}\nInside.\n\\end{document}\n";
const char* k_pdf = "%PDF-1.5 inside";
const char* k_outside_pdf = "%PDF-1.5 OUTSIDE";

// The answer that carries `text`'s bytes.
std::string bytes_json(std::string_view text) {
    std::string json = "[";
    for (unsigned char c : text)
        json += (json.size() > 1 ? "," : "") + std::to_string(c);
    return json + "]";
}

// A SyncTeX file whose one point lies at (x, 20) on page 1 and comes from `line` of main.tex.
std::string synctex_text(int line, int x) {
    return "SyncTeX Version:1\nInput:1:main.tex\nOutput:pdf\nMagnification:1000\nUnit:1\n"
           "X Offset:0\nY Offset:0\nContent:\n{1\n(1," +
           std::to_string(line) + ":" + std::to_string(x) + ",20:9,9,0\n)\n}1\nPostamble:\n";
}

// A built project: its sources, and a PDF with its SyncTeX file in the build folder.
void write_built_project(const fs::path& folder, const char* pdf, int line, int x) {
    write_text(folder / "main.tex", k_document);
    write_text(folder / ".orvel/build/main.tex", k_document);
    write_text(folder / ".orvel/build/main.pdf", pdf);
    write_text(folder / ".orvel/build/main.synctex", synctex_text(line, x));
}

enum class Place { Root, Orvel, Build };
enum class Moment { Before, During };

const char* place_text(Place place) {
    switch (place) {
    case Place::Root:
        return "";
    case Place::Orvel:
        return ".orvel";
    case Place::Build:
        return ".orvel/build";
    }
    return "";
}

struct Held : testing::ProjectBesideOutside {
    Held() {
        write_built_project(root, k_pdf, 1, 10);
        // The outside tree answers another PDF, and line 2 at x 70: a command that read it would
        // say so.
        write_built_project(outside, k_outside_pdf, 2, 70);
        project = *register_project(test.backend, root);
        outside_before = testing::tree_snapshot(outside);
        synctex::SynctexCache::shared().clear();
    }
    ~Held() {
        // The SyncTeX preload a build or a PDF load started reads the load hook.
        test.backend->latex.wait_preloads();
        set_compile_mirrored_hook(nullptr);
        set_pdf_candidates_hook(nullptr);
        synctex::set_synctex_load_hook(nullptr);
    }

    Result<std::string> service(const std::string& operation, const Json& args) {
        auto reply = run_project_service(test.backend, project.id, operation, args);
        if (!reply)
            return failure(reply.error());
        return reply->json_text.empty() ? join_json_pieces(reply->pieces) : reply->json_text;
    }
    // The project's last build, as a compile records it (no preload runs).
    void record_build() {
        test.backend->latex.record_build(lossy_path_text(project.root),
                                         BuildRecord{project.root / ".orvel/build", "main"});
    }
    // Puts a link to the outside tree's twin at `place` (what stood there goes aside).
    void swap(Place place) {
        fs::path relative = place_text(place);
        if (relative.empty())
            testing::swap_for_link(root, temp / "aside", outside);
        else
            testing::swap_for_link(root / relative, temp / "aside", outside / relative);
    }
};

struct Command {
    const char* name;
    const char* operation;
    Json args;
    // Installs the hook at which a swap "during" the command is made.
    std::function<void(std::function<void()>)> arm;
};

std::vector<Command> commands() {
    Json view = {{"mainFile", "main.tex"},
                 {"filePath", "main.tex"},
                 {"line", 1},
                 {"sourceLine", "\\documentclass{article}"},
                 {"pdfRevision", sha1_hex(std::string_view(k_pdf))}};
    // Once the file is found through the opening, just before it is read.
    auto at_synctex_load = [](std::function<void()> swap) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        synctex::set_synctex_load_hook([swap, done](const fs::path&) {
            if (!done->exchange(true))
                swap();
        });
    };
    return {
        {"compile_latex",
         "compile_latex",
         {{"mainFile", "main.tex"}},
         [](std::function<void()> swap) { set_compile_mirrored_hook(swap); }},
        {"load_existing_pdf",
         "load_existing_pdf",
         {{"mainFile", "main.tex"}},
         [](std::function<void()> swap) { set_pdf_candidates_hook(swap); }},
        {"synctex_view", "synctex_view", view, at_synctex_load},
        {"synctex_edit", "synctex_edit", {{"page", 1}, {"x", 0}, {"y", 0}}, at_synctex_load},
    };
}

// What a command answers when the swap is there before it starts: a link at the registered path
// is refused by name, and one on the way to the PDF by the path rules; a build folder reached
// only through a link holds nothing for the PDF-to-source lookup.
std::string expected_before(const std::string& command, Place place, const fs::path& root) {
    if (place == Place::Root)
        return root.string() + ": the project folder is a symbolic link; it is not followed";
    if (command == "compile_latex")
        return "Unsafe build folder: " + (root / place_text(place)).string() +
               " is a symbolic link; remove it and compile again";
    if (command == "synctex_edit")
        return "No synctex data found. Recompile with synctex enabled.";
    return "Symlink operations are not supported";
}

TEST(ProjectHold, TheBuildCommandsReadAndWriteOnlyTheProjectTheyOpened) {
    bool tex = find_executable("pdflatex").has_value();
    for (const Command& command : commands()) {
        for (Moment moment : {Moment::Before, Moment::During}) {
            for (Place place : {Place::Root, Place::Orvel, Place::Build}) {
                std::string name = command.name;
                SCOPED_TRACE(name + (moment == Moment::Before ? ", before" : ", during") +
                             ", link at '" + place_text(place) + "'");
                if (name == "compile_latex" && !tex)
                    continue;
                Held f;
                f.record_build();
                // The answer with nothing swapped, for the lookups (then read afresh).
                std::optional<Result<std::string>> unswapped;
                if (name.starts_with("synctex_")) {
                    unswapped = f.service(command.operation, command.args);
                    ASSERT_TRUE(*unswapped) << unswapped->error();
                    ASSERT_NE(**unswapped, "null");
                    synctex::SynctexCache::shared().clear();
                }
                if (moment == Moment::Before)
                    f.swap(place);
                else
                    command.arm([&f, place] { f.swap(place); });
                auto answer = f.service(command.operation, command.args);
                EXPECT_EQ(testing::tree_snapshot(f.outside), f.outside_before);
                if (moment == Moment::Before) {
                    std::string expected = expected_before(name, place, f.root);
                    EXPECT_EQ(answer ? *answer : answer.error(), expected);
                    continue;
                }
                ASSERT_TRUE(
                    fs::is_symlink(place == Place::Root ? f.root : f.root / place_text(place)))
                    << "not swapped";
                ASSERT_TRUE(answer) << answer.error();
                if (unswapped) {
                    EXPECT_EQ(*answer, **unswapped); // the project's own records
                } else if (name == "compile_latex") {
                    EXPECT_TRUE(answer->starts_with("[37,80,68,70,45")) << "not a PDF";
                } else if (place == Place::Root) {
                    EXPECT_EQ(*answer, bytes_json(k_pdf));
                } else {
                    // The build folder, now a link, is not entered: no PDF of it is answered.
                    EXPECT_EQ(*answer, "null");
                }
            }
        }
    }
}

} // namespace
} // namespace quillora
