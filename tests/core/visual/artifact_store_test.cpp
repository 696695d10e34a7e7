/*
 * Holds the capture of build inputs to exact text and files. A capture checks the main document,
 * picks the engine from its text, hashes the inputs into a manifest and takes the SHA-1 of the
 * manifest's compact form as the artifact id. It writes the inputs before manifest.json, so a
 * folder without that file is an unfinished capture. The fixture tests go through a backend in a
 * temporary folder, while the tests of run_spread and of the path registry stand alone.
 */
#include "core/visual/artifact_store.hpp"
#include "core/visual/manifest.hpp"
#include "core/visual/path_use.hpp"
#include "platform/hash.hpp"
#include "tests/core/visual/visual_test_support.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace quillora {
namespace {

using testing::bytes_of;
using testing::read_text;
using testing::TempDir;
using testing::write_program;
using testing::write_text;
namespace fs = std::filesystem;

class ArtifactStoreTest : public ::testing::Test {
  protected:
    fs::path store() const {
        return m_test.backend->data / "visual-reviews" / testing::k_visual_key;
    }
    // The key can be replaced to show that it takes part in the id.
    Result<std::string> capture(const std::string& main, BuildInputs inputs,
                                const std::string& key = testing::k_visual_key) {
        return capture_build_manifest(m_test.backend, key, main, std::move(inputs));
    }

    TempDir m_dir;
    testing::TestBackend m_test{m_dir.path()};
};

TEST_F(ArtifactStoreTest, IdentityTextAndFileForm) {
    Manifest manifest{testing::k_visual_key,
                      "main.tex",
                      {{"main.tex", sha1_hex(std::string_view("abc"))}},
                      "pdflatex"};
    auto identity = manifest_identity_text(manifest);
    ASSERT_TRUE(identity);
    // The id is a hash of this text, so a change of field order, spacing or the options string
    // would give every artifact a new id and leave the stored ones unfound.
    EXPECT_EQ(*identity,
              R"({"project":"6f1c2e8a-3b4d-4c5e-9f60-718293a4b5c6","main":"main.tex","inputs":)"
              R"({"main.tex":"a9993e364706816aba3e25717850c26c9cd0d89d"},"engine":"pdflatex",)"
              R"("options":"v1:synctex=1;interaction=nonstopmode;existing-bibliography-passes"})");
    EXPECT_EQ(identity->size(), 231u);
    auto id = capture("main.tex", {{"main.tex", bytes_of("abc")}});
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(*id, sha1_hex(*identity));
    // The file holds the same fields indented. Hashing manifest.json itself would therefore not
    // give the id.
    EXPECT_EQ(read_text(store() / *id / "manifest.json"), *manifest_file_text(manifest));
    EXPECT_EQ(read_text(store() / *id / "manifest.json"),
              "{\n  \"project\": \"" + testing::k_visual_key +
                  "\",\n  \"main\": \"main.tex\",\n  \"inputs\": {\n    \"main.tex\": "
                  "\"a9993e364706816aba3e25717850c26c9cd0d89d\"\n  },\n  \"engine\": "
                  "\"pdflatex\",\n  \"options\": "
                  "\"v1:synctex=1;interaction=nonstopmode;existing-bibliography-passes\"\n}");

    // The tab must come out as an escape while the two bytes of the accented letter stay as they
    // are. No value holds a space, so a space found in the text could only come from a separator.
    Manifest escaped{
        testing::k_visual_key, "a\tb\xC3\xA9/x.tex", {{"a\tb\xC3\xA9/x.tex", "0"}}, "pdflatex"};
    auto text = manifest_identity_text(escaped);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("a\\tb\xC3\xA9/x.tex"), std::string::npos);
    EXPECT_EQ(text->find(' '), std::string::npos);
}

TEST_F(ArtifactStoreTest, CaptureRulesAndEngineChoice) {
    BuildInputs inputs{{"main.tex", bytes_of("x")}, {"sub/b.tex", bytes_of("y")}};
    // The main path is compared with the input names exactly: a leading ./ or another letter case
    // is not resolved. The refusal comes before any folder is made.
    EXPECT_EQ(capture("./main.tex", inputs).error(), "Main document missing from captured inputs");
    EXPECT_EQ(capture("Main.tex", inputs).error(), "Main document missing from captured inputs");
    EXPECT_FALSE(fs::exists(m_test.backend->data / "visual-reviews"));

    auto first = capture("main.tex", inputs);
    ASSERT_TRUE(first);
    // An unchanged time shows that a second capture of the same inputs leaves the finished
    // manifest alone.
    auto manifest_time = fs::last_write_time(store() / *first / "manifest.json");
    EXPECT_EQ(capture("main.tex", inputs), first);
    EXPECT_EQ(fs::last_write_time(store() / *first / "manifest.json"), manifest_time);
    EXPECT_EQ(read_text(store() / *first / "inputs/sub/b.tex"), "y");

    // New content, an added file that nothing refers to, and the same key in upper case each lead
    // to another id.
    auto changed = inputs;
    changed["sub/b.tex"] = bytes_of("z");
    EXPECT_NE(capture("main.tex", changed), first);
    changed = inputs;
    changed["unused.bib"] = bytes_of("");
    EXPECT_NE(capture("main.tex", changed), first);
    EXPECT_NE(capture("main.tex", inputs, "6F1C2E8A-3B4D-4C5E-9F60-718293A4B5C6"), first);

    struct Case {
        std::string main_text;
        std::string engine;
    };
    std::string twenty_lines(20, '\n');
    // The engine name is matched without regard to case and with or without spaces around it;
    // plain latex and unknown names fall back to pdflatex.
    std::vector<Case> cases = {
        {"% !TEX program = XeLaTeX\n", "xelatex"},
        {"%!TEX program=lualatex\n", "lualatex"},
        {"% !TEX program = latex\n", "pdflatex"},
        {"% !TEX program = context\n", "pdflatex"},
        {twenty_lines + "% !TEX program = xelatex\n", "pdflatex"},
    };
    for (const auto& test : cases) {
        auto id = capture("main.tex", {{"main.tex", bytes_of(test.main_text)}});
        ASSERT_TRUE(id);
        auto manifest = parse_manifest(read_text(store() / *id / "manifest.json"));
        ASSERT_TRUE(manifest) << manifest.error();
        EXPECT_EQ(manifest->engine, test.engine) << test.main_text;
    }

    // A refused input path: earlier inputs written, no manifest; a retry writes them again.
    BuildInputs bad{{"a.tex", bytes_of("a")}, {"main.tex", bytes_of("m")}, {"z\\y.tex", {}}};
    EXPECT_EQ(capture("main.tex", bad).error(), "Expected a project-relative path");
    // Collected before the next refused capture, whose different inputs belong to a different id
    // and could add a second folder.
    std::vector<fs::path> partial;
    for (const auto& entry : fs::directory_iterator(store()))
        if (!fs::exists(entry.path() / "manifest.json") && entry.is_directory())
            partial.push_back(entry.path());
    ASSERT_EQ(partial.size(), 1u);
    EXPECT_EQ(read_text(partial[0] / "inputs/main.tex"), "m");
    EXPECT_EQ(capture("main.tex",
                      {{"a.tex", bytes_of("a")}, {"main.tex", bytes_of("m")}, {"c:d.tex", {}}})
                  .error(),
              "Expected a project-relative path");

    // An interrupted capture (inputs, no manifest) is written again as a whole by the next one.
    BuildInputs set{{"main.tex", bytes_of("whole")}, {"fig/a.png", bytes_of("\x89PNG\r\n")}};
    auto id = capture("main.tex", set);
    ASSERT_TRUE(id);
    // Without its manifest the folder counts as unfinished. The shortened file shows whether the
    // next capture writes the inputs again or keeps what it finds.
    fs::remove(store() / *id / "manifest.json");
    write_text(store() / *id / "inputs/main.tex", "trunc");
    ASSERT_EQ(capture("main.tex", set), id);
    EXPECT_EQ(read_text(store() / *id / "inputs/main.tex"), "whole");
    EXPECT_TRUE(fs::exists(store() / *id / "manifest.json"));
}

TEST_F(ArtifactStoreTest, IdentifiersAreCheckedBeforeUse) {
    // Lengths of 39 and 41 are refused, and so is the right length with a letter that is not a hex
    // digit.
    EXPECT_EQ(artifact_dir(m_test.backend, "not-a-uuid", std::string(39, 'a')).error(),
              "Invalid artifact identifier");
    EXPECT_EQ(artifact_dir(m_test.backend, testing::k_visual_key, std::string(41, 'a')).error(),
              "Invalid artifact identifier");
    EXPECT_EQ(
        artifact_dir(m_test.backend, testing::k_visual_key, std::string(39, 'a') + "g").error(),
        "Invalid artifact identifier");
    // Upper-case digits are accepted, and the folder keeps the spelling given. The braced key
    // below is treated the same way.
    auto upper = artifact_dir(m_test.backend, testing::k_visual_key, std::string(40, 'A'));
    ASSERT_TRUE(upper);
    EXPECT_EQ(upper->filename(), std::string(40, 'A'));
    EXPECT_FALSE(artifact_dir(m_test.backend, "nope", std::string(40, 'a')));
    auto braced = visual_reviews_dir(m_test.backend, "{" + testing::k_visual_key + "}");
    ASSERT_TRUE(braced);
    EXPECT_EQ(braced->filename(), "{" + testing::k_visual_key + "}");
}

TEST(RunSpread, RunsEveryIndexAndAnswersTheFirstFailureInIndexOrder) {
    struct Case {
        std::uint64_t weight; // of each of the ten indices
        // Light work runs indices 0 to 3 and stops at the failure of 3, which makes 4; heavy work
        // runs all 10.
        std::size_t expected_runs;
    };
    // Light work stops at its first failure; heavy work is spread out and all of it runs.
    for (auto [weight, expected_runs] : {Case{1, 4}, Case{std::uint64_t{1} << 20, 10}}) {
        SCOPED_TRACE(weight);
        // Guards both sets, since heavy work calls the body from several threads.
        std::mutex mutex;
        std::set<std::size_t> ran;
        std::set<std::thread::id> threads;
        auto outcome = run_spread(
            10, [&](std::size_t) { return weight; },
            [&](std::size_t i) -> Status {
                {
                    std::lock_guard lock(mutex);
                    ran.insert(i);
                    threads.insert(std::this_thread::get_id());
                }
                // Keeps an index busy long enough for other threads to take their share. It comes
                // after the lock is released, so the bodies can overlap.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                // An exception must become a failure too, as one that escaped a std::thread would
                // end the process. In the heavy case 3, 7 and 8 all go wrong, and the answer is 3
                // whichever finished first.
                if (i == 7)
                    throw std::runtime_error("seven");
                if (i == 3 || i == 8)
                    return failure("failed at " + std::to_string(i));
                return {};
            });
        EXPECT_EQ(outcome ? std::string() : outcome.error(), "failed at 3");
        EXPECT_EQ(ran.size(), expected_runs);
        EXPECT_EQ(threads.size() > 1, expected_runs == 10);
    }
    // With no indices the body is not called, and the outcome is success.
    EXPECT_TRUE(run_spread(
        0, [](std::size_t) { return 0u; }, [](std::size_t) -> Status { return failure("never"); }));
}

TEST(PathUse, CountsUsersPerPath) {
    // Doubled slashes and backslashes lead to the same entry as the plain path, while letter case
    // still tells paths apart.
    auto first = register_path_use("/tmp/visual//a/b");
    ASSERT_TRUE(first);
    {
        auto second = register_path_use("\\tmp\\visual\\a\\b");
        ASSERT_TRUE(second);
        EXPECT_TRUE(*path_in_use("/tmp/visual/a/b"));
        EXPECT_FALSE(*path_in_use("/tmp/visual/A/b"));
    }
    // The inner registration ended with its block, taking the count from 2 to 1, so the path is
    // still in use.
    EXPECT_TRUE(*path_in_use("/tmp/visual/a/b"));
    { auto moved = std::move(*first); }
    // The move handed the last use to an object that has already gone. The moved-from registration
    // is still in scope but no longer holds the path.
    EXPECT_FALSE(*path_in_use("/tmp/visual/a/b"));
}

} // namespace
} // namespace quillora
