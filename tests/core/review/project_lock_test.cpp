/*
 * Builds project state as real files in a temporary directory and checks what makes a project
 * count as locked. The fixture writes proposal records with the serializer, and the lock check
 * then looks at the same directory through the test backend, so each test steers the answer by
 * adding or removing files. Closed proposals, other projects' proposals and stray entries must
 * leave the project free, while an open proposal or anything at the review path must lock it. The
 * last test needs no files and pins the record's JSON reading and writing.
 */
#include "core/proposals/proposal_record.hpp"
#include "core/proposals/proposal_store.hpp"
#include "core/review/project_lock.hpp"
#include "core/review/review_file.hpp"
#include "platform/uuid.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr const char* k_project = "1c8a3c5e-9f1b-4d2e-8a7b-6c5d4e3f2a1b";

class ProjectLockTest : public ::testing::Test {
  protected:
    // Only these three fields are set, the rest keep their defaults. The folder is returned so
    // that a caller can delete the proposal again.
    fs::path proposal(const std::string& id, const std::string& project, const std::string& state) {
        Proposal record;
        record.id = id;
        record.project_id = project;
        record.state = state;
        auto folder = temp / "data/proposals" / id;
        fs::create_directories(folder);
        testing::write_text(folder / "state.json", serialize_proposal(record).dump(2));
        return folder;
    }
    TempDir temp;
    // Built from `temp`, so it must stay declared after it: members are initialized in declaration
    // order.
    testing::TestBackend test{temp.path()};
};

TEST_F(ProjectLockTest, UnlockedWithoutReviewOrOpenProposal) {
    EXPECT_TRUE(check_project_unlocked(test.backend, k_project));
    for (const char* state : {"applied", "discarded", "superseded"})
        proposal(new_uuid_v4(), k_project, state);
    proposal(new_uuid_v4(), new_uuid_v4(), "ready"); // another project's
    // Neither a proposal folder without a state.json nor a plain file among the folders may lock
    // the project or turn the check into an error.
    fs::create_directories(temp / "data/proposals/no-state-here");
    testing::write_text(temp / "data/proposals/stray.txt", "x");
    EXPECT_TRUE(check_project_unlocked(test.backend, k_project));
    EXPECT_FALSE(*has_open_proposals(test.backend, k_project));
}

TEST_F(ProjectLockTest, EveryOpenStateLocks) {
    // The last state is one nobody defined: an unknown state has to lock, so a new state is
    // treated as open until it is listed as closed.
    for (const char* state : {"ready", "interrupted", "conflicts", "invalid", "original", "running",
                              "repairing", "applying", "something-new"}) {
        SCOPED_TRACE(state);
        auto folder = proposal(new_uuid_v4(), k_project, state);
        EXPECT_EQ(check_project_unlocked(test.backend, k_project).error(),
                  k_project_locked_message);
        // Without this, the proposal of an earlier round would still lock the project and hide a
        // state that fails to.
        fs::remove_all(folder);
    }
}

TEST_F(ProjectLockTest, AnyReviewFileLocks) {
    auto review = *review_file_path(test.backend, k_project);
    EXPECT_EQ(review, temp / ("data/review-" + std::string(k_project) + ".json"));
    // An empty file is enough: its presence locks, not its content.
    testing::write_text(review, "");
    EXPECT_EQ(check_project_unlocked(test.backend, k_project).error(), k_project_locked_message);
    // A pipe there locks too, at once, and the answer names it.
    fs::remove(review);
    // A blocking open of a pipe for reading waits for a writer, and none ever comes here, so a
    // check that simply opened the file would hang the test.
    ASSERT_EQ(::mkfifo(review.c_str(), 0600), 0);
    EXPECT_EQ(check_project_unlocked(test.backend, k_project).error(),
              std::string(k_project_locked_message) + ": " + review.string() +
                  " is not a regular file");
    fs::remove(review);
    // A directory at the review path locks with the plain message, without the suffix the pipe
    // gets.
    fs::create_directories(review);
    EXPECT_EQ(check_project_unlocked(test.backend, k_project).error(), k_project_locked_message);
    // A folder of proposals whose name is not an id is no proposal: with the review it locks,
    // without it nothing does.
    fs::create_directories(temp / "data/proposals/not-a-uuid");
    testing::write_text(temp / "data/proposals/not-a-uuid/state.json", "{}");
    EXPECT_EQ(check_project_unlocked(test.backend, k_project).error(), k_project_locked_message);
    fs::remove(review);
    EXPECT_TRUE(check_project_unlocked(test.backend, k_project));
}

TEST_F(ProjectLockTest, NonUuidIdTouchesNothing) {
    // With the folder gone beforehand, finding it afterwards would prove that the refused id still
    // led to a write.
    fs::remove_all(temp / "data");
    auto result = check_project_unlocked(test.backend, "../../etc");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), parse_uuid("../../etc").error());
    EXPECT_FALSE(fs::exists(temp / "data"));
}

TEST(ProposalRecord, Reading) {
    // The generation is 2^64 - 1, which neither a signed 64-bit integer nor a double can hold
    // exactly. `cancelRequested` is absent and `extra` is unknown, and both must be accepted.
    const char* full =
        R"({"id":"i","projectId":"p","threadId":null,"generation":18446744073709551615,
        "state":"ready","conflicts":["a.tex"],"extra":{"x":[1]}})";
    auto proposal = deserialize_proposal(full);
    ASSERT_TRUE(proposal) << proposal.error();
    EXPECT_EQ(proposal->generation, 18446744073709551615u);
    EXPECT_FALSE(proposal->cancel_requested);
    EXPECT_FALSE(proposal->thread_id);
    EXPECT_EQ(proposal->conflicts, std::vector<std::string>{"a.tex"});
    auto written = serialize_proposal(*proposal).dump();
    // Compared as text, so key order counts too. Absent optional fields come out as null, the
    // missing flag as false, and the unknown `extra` is dropped.
    EXPECT_EQ(written, R"({"id":"i","projectId":"p","threadId":null,"chatId":null,"error":null,)"
                       R"("cancelRequested":false,"turnId":null,"commitSubject":null,)"
                       R"("generation":18446744073709551615,"state":"ready","conflicts":["a.tex"],)"
                       R"("parent":null})");

    // Each text is paired with a fragment its error must contain. A null `cancelRequested` is
    // refused although leaving it out is fine, and a repeated `id` is an error rather than the
    // last one winning.
    const std::pair<const char*, const char*> refused[] = {
        {R"({"id":"i","projectId":"p","generation":0,"state":"ready"})",
         "missing field `conflicts`"},
        {R"({"id":"i","projectId":"p","state":"ready","conflicts":[]})",
         "missing field `generation`"},
        {R"({"id":"i","projectId":"p","generation":-1,"state":"s","conflicts":[]})", "generation"},
        {R"({"id":"i","projectId":"p","generation":1.5,"state":"s","conflicts":[]})", "generation"},
        {R"({"id":"i","projectId":"p","generation":"3","state":"s","conflicts":[]})", "generation"},
        {R"({"id":"i","id":"j","projectId":"p","generation":0,"state":"s","conflicts":[]})",
         "duplicate field `id`"},
        {R"({"id":"i","projectId":"p","cancelRequested":null,"generation":0,"state":"s","conflicts":[]})",
         "cancelRequested"},
        {R"({"id":"i","projectId":"p","generation":0,"state":"s","conflicts":[]} x)",
         "trailing characters at line 1 column"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (auto [text, message] : refused) {
        SCOPED_TRACE(text);
        auto result = deserialize_proposal(text);
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().find(message), std::string::npos) << result.error();
    }
}

} // namespace
} // namespace quillora
