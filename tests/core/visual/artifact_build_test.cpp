/*
 * Drives the visual build end to end: each fixture test captures a set of inputs as an artifact
 * folder, builds the returned id, then lists and reads the folder to see what the build left
 * there. The compiles are real, and the log kept by the wrapper script tells a reused output from
 * a fresh one. Capture has to come first, because the id it returns names the folder that a build
 * checks and fills. The last test needs no compiler: it hands store_artifact_locations a SyncTeX
 * text made in memory and compares the stored list with what map_synctex_lines gives for the same
 * text.
 */
#include "core/latex/synctex_map.hpp"
#include "core/visual/artifact_build.hpp"
#include "core/visual/artifact_store.hpp"
#include "core/visual/path_use.hpp"
#include "tests/core/visual/visual_test_support.hpp"
#include "tests/support/gzip_text.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace quillora {
namespace {

using testing::bytes_of;
using testing::read_text;
using testing::TempDir;
using testing::write_program;
using testing::write_text;
namespace fs = std::filesystem;

// Real pdflatex through a wrapper that counts its compile runs.
class ArtifactBuildTest : public ::testing::Test {
  protected:
    fs::path store() const {
        return m_test.backend->data / "visual-reviews" / testing::k_visual_key;
    }
    Result<std::string> capture(const std::string& main, BuildInputs inputs) {
        return capture_build_manifest(m_test.backend, testing::k_visual_key, main,
                                      std::move(inputs));
    }
    void SetUp() override {
        // The version query is passed on without being logged, so only real compiles add a line.
        // exec with the quoted arguments keeps them intact and lets the compiler's own exit status
        // through.
        write_program(m_dir / "tools/pdflatex", "[ \"$1\" = --version ] || echo run >> '" +
                                                    (m_dir / "runs").string() +
                                                    "'\nexec /usr/bin/pdflatex \"$@\"");
        // The search set below names the tools folder, so bibtex has to stand there beside the
        // wrapper.
        fs::create_symlink("/usr/bin/bibtex", m_dir / "tools/bibtex");
        m_options.preview.search = TexSearch{(m_dir / "tools").string(), {}};
    }
    Status build(const std::string& id) {
        return build_visual_review(m_test.backend, testing::k_visual_key, id, m_options);
    }
    // One build may run the compiler more than once, so tests compare this count with an earlier
    // one instead of expecting a fixed number.
    int runs() const {
        auto text = read_text(m_dir / "runs");
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }
    // Sorted because directory iteration has no fixed order. Only the top level is listed, so the
    // whole inputs tree counts as one name.
    std::vector<std::string> entries(const fs::path& folder) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Declared before m_test, which is built from its path; destruction goes the other way, so the
    // backend is gone before its folder is.
    TempDir m_dir;
    testing::TestBackend m_test{m_dir.path()};
    // Every build() of a test gets this same object, so a callback set here stays in force for
    // later builds until it is cleared.
    VisualBuildOptions m_options;
};

TEST_F(ArtifactBuildTest, BuildsOnceWithLocationsAndReusesTheOutput) {
    // The main document lies in a subfolder but names its part from the root of the inputs, so the
    // compile has to resolve names from that root.
    auto id = capture("chapters/thesis.tex",
                      {{"chapters/thesis.tex",
                        bytes_of("\\documentclass{article}\n\\begin{document}\nVisual side\n"
                                 "\\input{chapters/part}\n\\end{document}\n")},
                       {"chapters/part.tex", bytes_of("Second line\n")}});
    ASSERT_TRUE(id) << id.error();
    // A file that the manifest does not list must not make the build fail.
    write_text(store() / *id / "inputs/extra.tex", "not listed");
    std::vector<std::uint64_t> ready_sizes; // told of the PDF by a compile, never by a reuse
    m_options.on_pdf_ready = [&](std::uint64_t size) { ready_sizes.push_back(size); };
    // The streamed build runs only when the assertion fails; on a pass there has been one build.
    ASSERT_TRUE(build(*id)) << build(*id).error();
    auto artifact = store() / *id;
    EXPECT_EQ(ready_sizes, std::vector<std::uint64_t>{fs::file_size(artifact / "output.pdf")});
    // The exact list also shows that output.tmp and the build- work folder are gone.
    EXPECT_EQ(entries(artifact),
              (std::vector<std::string>{"inputs", "locations.json", "manifest.json", "output.pdf",
                                        "output.synctex.gz"}));
    EXPECT_EQ(read_text(store() / "latest.json"), "\"" + *id + "\"");
    // Forty hex digits and two quotes, so no line end follows the id.
    EXPECT_EQ(read_text(store() / "latest.json").size(), 42u);
    // Stored as the whole list would be stored.
    EXPECT_EQ(read_text(artifact / "locations.json"),
              OrderedJson::parse(read_text(artifact / "locations.json")).dump(2));
    auto locations = Json::parse(read_text(artifact / "locations.json"));
    ASSERT_FALSE(locations.empty());
    // Boxes must name the included file by its path in the project, not by where it lay during the
    // compile.
    bool part_seen = false;
    for (const auto& box : locations)
        part_seen = part_seen || box["file"] == "chapters/part.tex";
    EXPECT_TRUE(part_seen) << locations.dump();
    auto built_runs = runs();

    // A reused output still has old work folders cleared away, nested content included.
    fs::create_directories(artifact / "build-leftover/x");
    ASSERT_TRUE(build(*id));
    EXPECT_EQ(runs(), built_runs);
    EXPECT_EQ(ready_sizes.size(), 1u);
    EXPECT_FALSE(fs::exists(artifact / "build-leftover"));
}

TEST_F(ArtifactBuildTest, FailuresLeaveNoWorkFolder) {
    auto id = capture("main.tex", {{"main.tex", bytes_of("\\documentclass{article}\n")},
                                   {"fig.txt", bytes_of("data")}});
    ASSERT_TRUE(id);
    // The file no longer matches the hash taken at capture. That is found before any compile, so
    // the unfinished main document plays no part in the error.
    write_text(store() / *id / "inputs/fig.txt", "edited");
    EXPECT_EQ(build(*id).error(), "Captured build input is corrupt");
    EXPECT_EQ(entries(store() / *id), (std::vector<std::string>{"inputs", "manifest.json"}));

    // The byte FF never occurs in UTF-8. Capture takes the bytes as they are; the build is what
    // refuses them, since it needs the main document as text.
    auto not_utf8 = capture("main.tex", {{"main.tex", bytes_of("\\documentclass{article}\xFF")}});
    ASSERT_TRUE(not_utf8);
    EXPECT_EQ(build(*not_utf8).error(), "stream did not contain valid UTF-8");

    // Well formed as an id but never captured: the build must fail without creating the folder.
    auto never = std::string(40, 'a');
    EXPECT_TRUE(build(never).error().starts_with("No such file or directory"));
    EXPECT_FALSE(fs::exists(store() / never));

    // The document switches SyncTeX off itself, so the compile yields a PDF and no SyncTeX file.
    // That is a success with an empty list, not a failure.
    auto plain = capture("main.tex", {{"main.tex", bytes_of("\\synctex=0\\documentclass{article}"
                                                            "\\begin{document}x\\end{document}")}});
    ASSERT_TRUE(plain);
    ASSERT_TRUE(build(*plain)) << build(*plain).error();
    EXPECT_EQ(read_text(store() / *plain / "locations.json"), "[]");
    EXPECT_FALSE(fs::exists(store() / *plain / "output.synctex.gz"));
}

TEST_F(ArtifactBuildTest, ShutdownWhileWaitingForTheLockReleasesTheRegistration) {
    auto id = capture("main.tex", {{"main.tex", bytes_of("x")}});
    ASSERT_TRUE(id);
    // Held until the end of the test, so the build below can only come back through the shutdown.
    auto held = visual_build_lock().lock();
    Status result = failure("not run");
    std::thread waiter([&] { result = build(*id); });
    // Waits until the build is queued for the lock; a shutdown sent sooner could end it before it
    // got there, and the wait would go untested.
    while (visual_build_lock().queued_waiters() == 0)
        std::this_thread::yield();
    // The folder is registered as in use before the lock is won, so it counts as used while the
    // build still waits.
    EXPECT_TRUE(*path_in_use(store() / *id));
    m_test.backend->shutdown.send(true);
    waiter.join();
    EXPECT_EQ(result.error(), "Backend is shutting down");
    EXPECT_FALSE(*path_in_use(store() / *id));
    EXPECT_EQ(entries(store() / *id), (std::vector<std::string>{"inputs", "manifest.json"}));
}

// The text becomes part of the captured input, so a different text gives a different artifact id.
std::string small_document(const std::string& text) {
    return "\\documentclass{article}\n\\begin{document}\n" + text + "\n\\end{document}\n";
}

TEST_F(ArtifactBuildTest, OneArtifactRequestedTwiceTogetherCompilesOnce) {
    auto alone = capture("main.tex", {{"main.tex", bytes_of(small_document("Alone"))}});
    ASSERT_TRUE(alone);
    ASSERT_TRUE(build(*alone));
    auto one_build = runs();
    // With a count of zero the final comparison would hold without any compile.
    ASSERT_GT(one_build, 0);
    auto shared = capture("main.tex", {{"main.tex", bytes_of(small_document("Twice"))}});
    ASSERT_TRUE(shared);
    // Both start as failures, so a thread that never stored its result cannot pass for a success.
    Status first = failure("not run");
    Status second = failure("not run");
    std::thread a([&] { first = build(*shared); });
    std::thread b([&] { second = build(*shared); });
    a.join();
    b.join();
    EXPECT_TRUE(first) << first.error();
    EXPECT_TRUE(second) << second.error();
    // If one build takes 2 runs, the total must be 4: 2 for the first artifact and 2 for the
    // shared one. A second compile of the shared one would make it 6.
    EXPECT_EQ(runs(), 2 * one_build);
}

// The process stopping between output.tmp and output.pdf: the folder as it was at that moment
// is put back, and the next build finishes the artifact from scratch.
TEST_F(ArtifactBuildTest, ABuildStoppedBeforeTheRenameIsRedoneWhole) {
    auto id = capture("main.tex", {{"main.tex", bytes_of(small_document("Stopped"))}});
    ASSERT_TRUE(id);
    auto artifact = store() / *id;
    auto frozen = m_dir / "frozen";
    m_options.before_output_rename = [&] {
        fs::copy(artifact, frozen, fs::copy_options::recursive);
    };
    ASSERT_TRUE(build(*id));
    // The finished folder has to go first, since a rename cannot replace a directory that has
    // content.
    fs::remove_all(artifact);
    fs::rename(frozen, artifact);
    auto names = entries(artifact);
    EXPECT_TRUE(std::any_of(names.begin(), names.end(),
                            [](const std::string& name) { return name.starts_with("build-"); }));
    EXPECT_TRUE(fs::exists(artifact / "output.tmp"));
    EXPECT_FALSE(fs::exists(artifact / "output.pdf"));

    // Cleared so that the second build does not take another copy.
    m_options.before_output_rename = nullptr;
    ASSERT_TRUE(build(*id));
    EXPECT_EQ(entries(artifact),
              (std::vector<std::string>{"inputs", "locations.json", "manifest.json", "output.pdf",
                                        "output.synctex.gz"}));
    EXPECT_TRUE(read_text(artifact / "output.pdf").starts_with("%PDF-"));
}

// The locations of a work folder's SyncTeX file, without a compile: stored as the list of
// map_synctex_lines would be stored, or refused for what the file would cost.
TEST(ArtifactLocations, HostileShapesAreAnsweredOrRefusedAndStoredAsTheWholeList) {
    // Gives the tags 1 to 3 their files and opens sheet 1. The third file is never written to the
    // work folder.
    const std::string head = "SyncTeX Version:1\nInput:1:main.tex\nInput:2:part.tex\n"
                             "Input:3:missing.tex\nContent:\n{1\n";
    // Adds whole records until the text reaches size, so it may run over by part of one record. A
    // non-empty open starts a box, which is then closed before the sheet.
    auto repeated = [&](std::size_t size, const std::string& record, const std::string& open) {
        std::string text = head + open;
        while (text.size() < size)
            text += record;
        return text + (open.empty() ? "" : ")\n") + "}1\n";
    };
    // Covers repeated points on one line, a second input, the missing file, numbers with a sign,
    // an exponent or a fraction, and a second sheet.
    std::string mixed = head + "(1,1:10,100:300,8,2\nx1,1:3,4\nx1,1:5,6\nx2,7:5,6\nx3,2:1,1\n"
                               "g2,8:1,1\n)\nh2,9:20,-40:1e2,3.25,0.5\n}1\n{2\n(1,4:0,0:1,1,1\n"
                               "k1,4:1,1:1\n)\n}2\n";
    struct Case {
        const char* name;
        std::string text;
        bool answered;
    };
    const Case cases[] = {
        {"boxes and points of two files", mixed, true},
        {"a point repeated by the hundred thousand",
         repeated(4 << 20, "x1,4:1,1\n", "(1,1:10,100:300,8,2\n"), true},
        {"distinct points by the hundred thousand",
         [&] {
             std::string text = head + "(1,1:10,100:300,8,2\n";
             for (int n = 0; text.size() < (4 << 20); ++n)
                 text += "x1," + std::to_string(n % 5000 + 2) + ":" + std::to_string(n) + ",1\n";
             return text + ")\n}1\n";
         }(),
         true},
        {"empty boxes by the million", repeated(8 << 20, "h1,4:1,1:1,1,1\n", ""), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::path work = dir / "work";
        fs::path artifact = dir / "artifact";
        fs::create_directories(work);
        fs::create_directories(artifact);
        write_text(work / "main.tex", "x");
        write_text(work / "part.tex", "x");
        write_text(work / "main.synctex.gz", testing::gzip_text(c.text));
        auto stored = store_artifact_locations(artifact, work, "main.tex");
        if (!c.answered) {
            ASSERT_FALSE(stored);
            EXPECT_EQ(stored.error(), "Failed to read synctex.gz: SyncTeX file too large");
            EXPECT_FALSE(fs::exists(artifact / "locations.json"));
            continue;
        }
        ASSERT_TRUE(stored) << stored.error();
        // The reference holds the whole list in memory and dumps it at once; the stored file must
        // match it byte for byte.
        OrderedJson whole = OrderedJson::array();
        for (const SourceBox& box : map_synctex_lines(c.text, work))
            whole.push_back(to_json(box));
        EXPECT_EQ(*stored, whole.size());
        EXPECT_EQ(read_text(artifact / "locations.json"), whole.dump(2));
        EXPECT_EQ(read_text(artifact / "output.synctex.gz"), testing::gzip_text(c.text));
    }

    // Without a SyncTeX file the list is empty; a stop ends the mapping and writes nothing.
    TempDir dir;
    fs::create_directories(dir / "work");
    fs::create_directories(dir / "artifact");
    ASSERT_EQ(store_artifact_locations(dir / "artifact", dir / "work", "main.tex"), 0u);
    EXPECT_EQ(read_text(dir / "artifact/locations.json"), "[]");
    // Removed so that the last check can only find a list written by the stopped call.
    fs::remove(dir / "artifact/locations.json");
    write_text(dir / "work/main.synctex.gz", testing::gzip_text(mixed));
    auto stopped = store_artifact_locations(dir / "artifact", dir / "work", "main.tex",
                                            ShutdownCheck([] { return true; }));
    EXPECT_EQ(stopped.error(), "Backend is shutting down");
    EXPECT_FALSE(fs::exists(dir / "artifact/locations.json"));
}

} // namespace
} // namespace quillora
