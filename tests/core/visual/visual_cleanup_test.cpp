/*
 * Runs the artifact cleanup against a store of real folders and compares what is left on disk by
 * name. The fixture fills the store, and each case then sets the three things that can hold a
 * folder back: the stored review chain, latest.json and a registered path use. Cleanup is called
 * directly in the first test and through the report task in the second. Review, store and backend
 * share one temporary directory, so a case has to refill the store before it starts.
 */
#include "core/backend/lifecycle.hpp"
#include "core/review/review_file.hpp"
#include "core/review/review_store.hpp"
#include "core/visual/path_use.hpp"
#include "core/visual/visual_report.hpp"
#include "tests/core/visual/visual_test_support.hpp"
#include "tests/support/stated_whole.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace quillora {
namespace {

using testing::bytes_of;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// A stated whole, and a reviewed file past it.
constexpr std::size_t k_cleanup_whole = std::size_t{1} << 20;
constexpr std::size_t k_cleanup_large = std::size_t{2} << 20;
namespace fs = std::filesystem;

// Forty equal characters give a name of the length the store uses for artifacts: id_of('a') is
// "aaaa…".
std::string id_of(char digit) {
    return std::string(40, digit);
}

// An artifact store with folders "aaaa…" to "eeee…", each holding a manifest and a work folder.
class VisualCleanupTest : public ::testing::Test {
  protected:
    // Also called by hand at the start of each case, so it begins by removing the old store.
    // Without that, creating the symlink again would fail because its name is taken.
    void SetUp() override {
        fs::remove_all(store());
        for (char digit : std::string("abcde")) {
            write_text(store() / id_of(digit) / "manifest.json", "{}");
            write_text(store() / id_of(digit) / "output.pdf", "%PDF-");
            // The nested folder makes the work folder non-empty, so removing it has to be
            // recursive.
            fs::create_directories(store() / id_of(digit) / "build-1234/x");
        }
        write_text(store() / "notes.txt", "kept");
        // These two entries have artifact names but are not real folders: a plain file and a link
        // to a directory outside the store. The link's target holds a "build-" folder of its own,
        // which would disappear if cleanup followed the link.
        write_text(store() / id_of('f'), "a file named like an artifact");
        write_text(m_dir / "outside/build-keep/file", "outside");
        fs::create_directory_symlink(m_dir / "outside", store() / id_of('9'));
    }
    fs::path store() const {
        return m_test.backend->data / "visual-reviews" / testing::k_visual_key;
    }
    // Stores a chain of two reviews, `top` and the `earlier` one behind it, so that ids named only
    // further down the chain are tested too. `content_size` sets how large the file kept in the
    // top review is.
    void write_review(const std::optional<VisualReview>& top,
                      const std::optional<VisualReview>& earlier, std::size_t content_size = 1) {
        Review review;
        review.project_id = testing::k_visual_key;
        review.visual = top;
        review.before["a.tex"] = Bytes(content_size, 1);
        review.previous = std::make_unique<Review>();
        review.previous->visual = earlier;
        ASSERT_TRUE(store_review(*review_file_path(m_test.backend, testing::k_visual_key), review));
    }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(store()))
            names.push_back(entry.path().filename().string());
        // Directory iteration has no fixed order, so the names are sorted before they are
        // compared.
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir m_dir;
    testing::TestBackend m_test{m_dir.path()};
};

TEST_F(VisualCleanupTest, KeepsWhatTheReviewAndLatestNameAndWhatIsInUse) {
    struct Case {
        std::string name;
        std::string review; // "none", "broken", "chain" or "large chain"
        std::string latest;
        bool register_e;
        std::vector<char> kept;
    };
    // In "chain", 'a' comes from latest.json, 'b' from the top review, and 'c' and 'd' from the
    // two sides of the earlier one, so only 'e' goes. An unreadable review keeps all five, since
    // what it names can't be known. With 5 in latest.json nothing names 'a', while the registered
    // use holds 'e'.
    std::vector<Case> cases = {
        {"no review", "none", "\"" + id_of('a') + "\"", false, {'a'}},
        {"review not JSON", "broken", "\"" + id_of('a') + "\"", false, {'a', 'b', 'c', 'd', 'e'}},
        {"chain", "chain", "\"" + id_of('a') + "\"", false, {'a', 'b', 'c', 'd'}},
        // Its file larger than the whole stated then: the review is read without its blobs.
        {"chain of a large file",
         "large chain",
         "\"" + id_of('a') + "\"",
         false,
         {'a', 'b', 'c', 'd'}},
        {"in use, latest not a string", "chain", "5", true, {'b', 'c', 'd', 'e'}},
    };
    for (const auto& test : cases) {
        SetUp();
        auto review_path = *review_file_path(m_test.backend, testing::k_visual_key);
        fs::remove(review_path);
        if (test.review == "broken")
            write_text(review_path, "{not json");
        if (test.review == "chain" || test.review == "large chain")
            write_review(VisualReview{"g", "m", "ready", id_of('b'), std::nullopt, {}},
                         VisualReview{"g", "m", "ready", id_of('c'), id_of('d'), {}},
                         test.review == "chain" ? 1 : k_cleanup_large);
        write_text(store() / "latest.json", test.latest);
        std::optional<PathUse> use;
        if (test.register_e)
            use.emplace(std::move(*register_path_use(store() / id_of('e'))));

        {
            // The limit covers only the cleanup call. The review of over 2 MiB is written before
            // it is set, and the checks run after it is lifted.
            std::optional<testing::StatedWhole> whole;
            if (test.review == "large chain")
                whole.emplace(k_cleanup_whole);
            clean_visual_artifacts(m_test.backend, testing::k_visual_key);
        }

        std::vector<std::string> expected = {id_of('9'), id_of('f'), "latest.json", "notes.txt"};
        for (char digit : test.kept)
            expected.push_back(id_of(digit));
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(entries(), expected) << test.name;
        for (char digit : test.kept) {
            auto artifact = store() / id_of(digit);
            EXPECT_TRUE(fs::exists(artifact / "manifest.json")) << test.name;
            // A kept artifact still loses its work folder, even 'e' while it is in use. Only the
            // unreadable review leaves the work folders alone.
            EXPECT_EQ(fs::exists(artifact / "build-1234"), test.review == "broken") << test.name;
        }
        EXPECT_EQ(read_text(m_dir / "outside/build-keep/file"), "outside") << test.name;
        EXPECT_TRUE(fs::is_symlink(store() / id_of('9'))) << test.name;
        EXPECT_EQ(read_text(store() / id_of('f')), "a file named like an artifact");
    }
}

// There is no review and no latest.json here, so nothing holds the five folders and both passes
// must end with the same three entries. The second pass runs on a store that is already clean.
TEST_F(VisualCleanupTest, TheTaskReportsOnlyWhenAsked) {
    for (bool run_report : {false, true}) {
        auto guard = begin_operation(m_test.backend);
        ASSERT_TRUE(guard);
        // The task takes over the operation guard, so each pass begins a new operation. The checks
        // follow directly, which means the work must be done when the call returns.
        visual_report_task(m_test.backend, testing::k_visual_key, run_report, std::move(*guard));
        auto events = m_test.sink->events();
        auto reviews = std::count_if(events.begin(), events.end(), [](const BackendEvent& event) {
            return std::holds_alternative<events::Review>(event);
        });
        EXPECT_EQ(reviews, run_report ? 1 : 0);
        EXPECT_EQ(entries(), (std::vector<std::string>{id_of('9'), id_of('f'), "notes.txt"}));
    }
}

} // namespace
} // namespace quillora
