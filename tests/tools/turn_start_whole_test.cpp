// A send on a project holding a file larger than the driver's stated whole, the driver held to a
// memory limit below the file's size: the turn starts, the file is copied into the proposal's
// workspace and stored as the blob its snapshots name, and the history's first commit (when the
// send takes it) records it as git would, without the file ever being held whole. A start that
// read the project's files whole holds the file at least once, past the limit.

#include "core/review/review_coding.hpp"
#include "core/review/review_store.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/core/review/review_fixture.hpp"
#include "tests/support/agent_support.hpp"
#include "tests/support/driver_session.hpp"
#include "tests/support/memory_limit.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <string>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DriverSession;

constexpr std::uint64_t k_mib = std::uint64_t{1} << 20;
// The driver's stated whole, far below the file.
constexpr std::uint64_t k_whole = 32 * k_mib;
// The file, and the limit on the driver's memory: the send that streams the file stays within
// 220 MiB under the sanitizers, while one that holds the file once passes 320 MiB.
constexpr std::uint64_t k_large = 160 * k_mib;
constexpr std::size_t k_limit_mib = 272;
constexpr auto k_slow = 600s;

enum class History { None, Made };

struct Row {
    const char* name;
    History history;
};

// A row shows by its name in the test's listing.
void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

class TurnStartWhole : public ::testing::TestWithParam<Row> {};

TEST_P(TurnStartWhole, AFileLargerThanTheWholeIsCopiedAndStoredAsAStream) {
    const Row& row = GetParam();
    testing::TempDir dir(testing::scratch_root());
    const auto project = dir / "project";
    testing::write_text(project / "main.tex", "\\documentclass{article}\n");
    testing::write_text(project / "sections/intro.tex", "intro\n");
    fs::create_directories(project / "figures");
    ASSERT_NO_FATAL_FAILURE(
        testing::write_sparse(project / "figures/big.dat", k_large, "\\end{document}\n"));
    const auto big_id = testing::sha1sum_file(project / "figures/big.dat");
    // The project is a repository of its own (never one found above it), without a commit
    // until the history's first, or with one made by git.
    ASSERT_NO_FATAL_FAILURE(testing::git_init(project));
    if (row.history == History::Made) {
        ASSERT_EQ(testing::git(project, {"add", "-A"}).exit_code, 0);
        ASSERT_EQ(testing::git(project, {"commit", "-qm", "first"}).exit_code, 0);
    }

    testing::FakeAgent fake(dir / "fake");
    auto steps = testing::initialize_steps();
    steps.insert(steps.end(), {Json{{"expect", "thread/start"}},
                               Json{{"reply", {{"thread", {{"id", "whole-thread"}}}}}},
                               Json{{"expect", "turn/start"}},
                               Json{{"reply", {{"turn", {{"id", "whole-turn"}}}}}},
                               Json{{"serve", {{"turn/interrupt", Json::object()}}}}});
    fake.script(steps);
    testing::DriverOptions options;
    options.environment = {{"QUILLORA_FAKE_AGENT_SCRIPT", fake.script_path.string()},
                           {"QUILLORA_MEMORY_WHOLE_BYTES", std::to_string(k_whole)}};
    DriverSession driver(dir.path(), testing::memory_limited(k_limit_mib, std::move(options)));
    auto set = driver.call("codex_set_path", {{"path", testing::FakeAgent::program().string()}});
    ASSERT_TRUE(set.contains("ok")) << set.dump();
    auto registered = driver.call("project_register", {{"root", project.string()}});
    ASSERT_TRUE(registered.contains("ok")) << registered.dump();
    const std::string project_id = registered["ok"]["id"];

    auto sent =
        driver.request("codex_send", {{"projectId", project_id}, {"prompt", "Go on"}}, k_slow);
    ASSERT_TRUE(sent) << "no answer; the driver ended? " << driver.stderr_text();
    ASSERT_TRUE(sent->contains("ok")) << sent->dump();
    const std::string proposal_id = (*sent)["ok"]["proposalId"];

    const auto proposal = dir / "data/proposals" / proposal_id;
    EXPECT_EQ(testing::sha1sum_file(proposal / "files/figures/big.dat"), big_id);
    EXPECT_EQ(testing::read_text(proposal / "files/sections/intro.tex"), "intro\n");
    const std::map<std::string, std::string> files = {
        {"figures/big.dat", big_id},
        {"main.tex", testing::sha1sum_of("\\documentclass{article}\n")},
        {"sections/intro.tex", testing::sha1sum_of("intro\n")}};
    // Snapshot 0 and the running turn's snapshot 1 name every content by its id, each blob in
    // its own folder.
    for (const char* generation : {"0", "1"}) {
        SCOPED_TRACE(generation);
        auto path = proposal / (std::string("snapshot-") + generation + ".json");
        auto stored = load_stored_review_naming_blobs(path);
        ASSERT_TRUE(stored) << stored.error();
        EXPECT_EQ(stored->before, files);
        EXPECT_EQ(stored->after, files);
        EXPECT_EQ(testing::sha1sum_file(review_blob_folder(path) / big_id), big_id);
    }

    // The history holds the file as git holds it: the blob `git hash-object` names.
    auto object = testing::git(project, {"hash-object", "figures/big.dat"});
    ASSERT_EQ(object.exit_code, 0) << object.output;
    auto listed = testing::git(project, {"ls-tree", "HEAD", "figures/big.dat"});
    ASSERT_EQ(listed.exit_code, 0) << listed.output;
    EXPECT_EQ(listed.output,
              "100644 blob " + testing::line_of(object.output) + "\tfigures/big.dat\n");
    if (row.history == History::None) {
        auto subject = testing::git(project, {"log", "-1", "--format=%s"});
        EXPECT_EQ(subject.output, "docs(history): initial document\n");
    }
    EXPECT_EQ(driver.call("nope")["error"], "Command nope not found") << "the driver answers";

    driver.close_input();
    EXPECT_EQ(driver.wait_exit(k_slow), 0) << driver.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(Rows, TurnStartWhole,
                         ::testing::Values(Row{"NewHistory", History::None},
                                           Row{"HistoryMade", History::Made}),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace quillora
