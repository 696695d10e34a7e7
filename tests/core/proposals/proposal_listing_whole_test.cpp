// The listing of a proposal reads the contents of the files it changed, counted before they are
// read: a project holding a file larger than the program's stated whole lists its proposals when
// that file is unchanged, and a changed file past what the whole lets the listing hold is refused
// at once, by name. A read of one of its files reads that file alone.
#include "core/proposals/proposal_operations.hpp"
#include "tests/core/proposals/proposal_fixture.hpp"
#include "tests/support/counted_heap.hpp"
#include "tests/support/stated_whole.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quillora {
namespace {

// The whole stated, and a file past it.
constexpr std::size_t k_listing_whole = std::size_t{8} << 20;
constexpr std::size_t k_listing_large = std::size_t{12} << 20;

std::string listing_text(char fill, std::size_t size) {
    return std::string(size - 1, fill) + "\n";
}

TEST(ProposalListingWhole, OnlyTheChangedContentsAreReadAndCounted) {
    struct Row {
        const char* name;
        testing::TextChanges changes;
        const char* refused; // the start of the refusal; none when listed
    };
    const std::string refusal = "big.tex (" + std::to_string(k_listing_large) +
                                " bytes): larger than the " + std::to_string(k_listing_whole / 2) +
                                " bytes the program may hold";
    const Row rows[] = {
        {"a small file changed beside the large one", {{"main.tex", "b\n"}}, nullptr},
        {"the large file changed",
         {{"big.tex", listing_text('c', k_listing_large)}},
         refusal.c_str()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testing::ProposalProject project(
            {{"main.tex", "a\n"}, {"big.tex", listing_text('a', k_listing_large)}});
        auto proposal = project.make_proposal(row.changes);
        testing::TestBackend test(project.folder());

        testing::StatedWhole whole(k_listing_whole);
        std::optional<Result<Json>> entry;
        auto heap = testing::measure_heap(
            [&] { entry = list_proposal_changes(test.backend, project.id(), proposal); });
        EXPECT_LT(heap.peak, std::size_t{4} << 20);
        if (row.refused) {
            ASSERT_FALSE(*entry);
            EXPECT_TRUE(entry->error().starts_with(row.refused)) << entry->error();
            continue;
        }
        ASSERT_TRUE(*entry) << entry->error();
        const Json expected = Json::array({{{"binary", false},
                                            {"kind", "modified"},
                                            {"newContent", "b\n"},
                                            {"oldContent", "a\n"},
                                            {"path", "main.tex"}}});
        EXPECT_EQ((**entry)["changes"], expected) << (**entry)["changes"].dump();
        EXPECT_EQ((**entry)["id"], proposal.id);

        // A read of one file reads that file alone: the small one is answered, the large one
        // refused at once, by name, for its byte list.
        auto read = [&](const std::string& path) {
            return run_proposal_operation(
                test.backend, project.id(), "proposal_read",
                {{"proposalId", proposal.id}, {"generation", proposal.generation}, {"path", path}});
        };
        std::optional<Result<std::string>> small;
        heap = testing::measure_heap([&] { small = read("main.tex"); });
        ASSERT_TRUE(*small) << small->error();
        EXPECT_TRUE((*small)->starts_with(R"({"bytes":[98,10],"files":["big.tex","main.tex"])"))
            << **small;
        EXPECT_LT(heap.peak, std::size_t{4} << 20);
        auto large = read("big.tex");
        ASSERT_FALSE(large);
        EXPECT_TRUE(large.error().starts_with("big.tex (" + std::to_string(k_listing_large) +
                                              " bytes): larger than the " +
                                              std::to_string(k_listing_whole / 5)))
            << large.error();
    }
}

} // namespace
} // namespace quillora
