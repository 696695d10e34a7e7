// "proposal_apply" of a proposal that adds a file larger than the driver's stated whole, the
// driver held to a memory limit below twice the file's size: the file is compared, copied into
// the application's journal, written into the project and recorded by the history a piece at a
// time, never held whole. An application that read the proposal's version whole is refused for
// its size, or passes the limit.

#include "core/proposals/proposal_store.hpp"
#include "core/proposals/thread_proposals.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/core/proposals/proposal_fixture.hpp"
#include "tests/core/review/review_fixture.hpp"
#include "tests/support/driver_session.hpp"
#include "tests/support/memory_limit.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DriverSession;

constexpr std::uint64_t k_apply_whole_mib = std::uint64_t{1} << 20;
// The driver's stated whole, far below the file.
constexpr std::uint64_t k_apply_whole = 32 * k_apply_whole_mib;
// The file, and the limit on the driver's memory (as the turn's start holds it: streamed, within
// 220 MiB under the sanitizers; one copy of the file passes 320 MiB).
constexpr std::uint64_t k_apply_whole_large = 160 * k_apply_whole_mib;
constexpr std::size_t k_apply_whole_limit_mib = 272;
constexpr auto k_apply_whole_slow = 600s;
// What the file ends with, after its zeros.
constexpr std::string_view k_apply_whole_tail = "\\end{document}\n";

TEST(ApplyWhole, AFileLargerThanTheWholeIsAppliedAndRecordedAsAStream) {
    testing::ProposalProject project(
        std::map<std::string, std::string>{{"main.tex", "\\documentclass{article}\n"}});
    Proposal proposal;
    {
        testing::TestBackend test(project.folder());
        auto started =
            start_proposal(test.backend, project.id(), std::nullopt, "Add it", std::nullopt);
        ASSERT_TRUE(started) << started.error();
        auto workspace = *proposal_files_dir(test.backend, *started);
        fs::create_directories(workspace / "figures");
        ASSERT_NO_FATAL_FAILURE(testing::write_sparse(workspace / "figures/big.dat",
                                                      k_apply_whole_large, k_apply_whole_tail));
        testing::write_text(workspace / "main.tex", "\\documentclass{book}\n");
        auto finished = finish_proposal_turn(test.backend, started->id, ThreadEnd::Completed);
        ASSERT_TRUE(finished) << finished.error();
        proposal = *load_proposal_state(test.backend, started->id);
        ASSERT_EQ(proposal.state, "ready");
    }
    const auto big_id =
        testing::sha1sum_file(project.proposal_folder(proposal.id) / "files/figures/big.dat");

    testing::DriverOptions options;
    options.environment = {{"QUILLORA_MEMORY_WHOLE_BYTES", std::to_string(k_apply_whole)}};
    DriverSession driver(project.folder(),
                         testing::memory_limited(k_apply_whole_limit_mib, std::move(options)));
    auto applied = driver.request(
        "project_service",
        {{"projectId", project.id()},
         {"operation", "proposal_apply"},
         {"args", {{"proposalId", proposal.id}, {"generation", proposal.generation}}}},
        k_apply_whole_slow);
    ASSERT_TRUE(applied) << "no answer; the driver ended? " << driver.stderr_text();
    ASSERT_TRUE(applied->contains("ok")) << applied->dump();
    EXPECT_EQ((*applied)["ok"], Json({{"conflicts", Json::array()}, {"historyWarning", nullptr}}));

    const auto root = project.root();
    const auto size = k_apply_whole_large + k_apply_whole_tail.size();
    EXPECT_EQ(fs::file_size(root / "figures/big.dat"), size);
    EXPECT_EQ(testing::sha1sum_file(root / "figures/big.dat"), big_id);
    EXPECT_EQ(testing::read_text(root / "main.tex"), "\\documentclass{book}\n");
    auto object = testing::git(root, {"hash-object", "figures/big.dat"});
    ASSERT_EQ(object.exit_code, 0) << object.output;
    auto listed = testing::git(root, {"ls-tree", "HEAD", "figures/big.dat"});
    EXPECT_EQ(listed.output,
              "100644 blob " + testing::line_of(object.output) + "\tfigures/big.dat\n");
    auto message = testing::git(root, {"log", "-1", "--format=%B"});
    EXPECT_NE(message.output.find("figures/big.dat: add asset (0 \u2192 " + std::to_string(size) +
                                  " bytes)"),
              std::string::npos)
        << message.output;
    EXPECT_EQ(driver.call("nope")["error"], "Command nope not found") << "the driver answers";

    driver.close_input();
    EXPECT_EQ(driver.wait_exit(k_apply_whole_slow), 0) << driver.stderr_text();
    EXPECT_FALSE(fs::exists(project.proposal_folder(proposal.id) / "application.json"));
}

} // namespace
} // namespace quillora
