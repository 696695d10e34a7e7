// The three-way merge of a proposal into the project's files: text merges checked against
// `git merge-file -p`, and the structural cases (deletions, additions, files against folders,
// binary files) as a table.
#include "core/proposals/proposal_merge.hpp"
#include "core/proposals/proposal_store.hpp"
#include "core/proposals/scratch_repository.hpp"
#include "platform/uuid.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/core/proposals/proposal_fixture.hpp"
#include "tests/support/unprivileged_thread.hpp"

#include <gtest/gtest.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::file_map;

// Every test starts with a fresh temporary folder, a backend over it and one open merge
// repository. The tests of merging itself use m_repository through merge() or the free functions;
// the tests of the repository's own life open others under new ids.
class ProposalMerge : public ::testing::Test {
  protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test runs with an unopened
    // m_repository.
    void SetUp() override {
        auto repository = open_merge_repository(test.backend, new_uuid_v4());
        ASSERT_TRUE(repository) << repository.error();
        m_repository = std::move(*repository);
    }
    // The order is base, theirs (the proposal), ours (the project). All three have the same type,
    // so swapped arguments would compile and merge the wrong way round.
    Result<MergeResult> merge(const FileMap& base, const FileMap& theirs, const FileMap& ours) {
        return merge_proposal(m_repository.get(), base, theirs, ours);
    }

    // The order of these members matters: the backend is built from dir.path(), and destruction
    // runs in reverse, so the repository goes first, then the backend, and the folder last.
    testing::TempDir dir;
    testing::TestBackend test{dir.path()};
    ScratchRepository m_repository;
};

// The rows are filled by position with ours before theirs, the opposite of merge(). The texts are
// C strings and so cannot hold a zero byte; such contents are tested in StructuralCases.
struct TextCase {
    const char* name;
    const char* base;
    const char* ours;
    const char* theirs;
};

// The table holds no expected results. Each row is merged by git and by merge(), and git's output
// and exit code decide what merge() must return, so a new row needs only its three texts.
TEST_F(ProposalMerge, TextMergesAgreeWithGitMergeFile) {
    const TextCase cases[] = {
        {"different lines", "a\nb\nc\nd\ne\nf\n", "A\nb\nc\nd\ne\nf\n", "a\nb\nc\nd\ne\nF\n"},
        {"same line", "a\nb\nc\n", "a\nX\nc\n", "a\nY\nc\n"},
        {"adjacent lines", "a\nb\nc\nd\n", "a\nB\nc\nd\n", "a\nb\nC\nd\n"},
        {"inserts at one place", "a\nb\n", "a\nx\nb\n", "a\ny\nb\n"},
        {"delete against far change", "1\n2\n3\n4\n5\n6\n7\n", "1\n3\n4\n5\n6\n7\n",
         "1\n2\n3\n4\n5\n6\nseven\n"},
        {"no final newline", "a\nb\nc\nd\ne", "A\nb\nc\nd\ne", "a\nb\nc\nd\nE"},
        {"carriage returns", "a\r\nb\r\nc\r\nd\r\n", "A\r\nb\r\nc\r\nd\r\n",
         "a\r\nb\r\nc\r\nD\r\n"},
        {"empty base", "", "ours\n", "theirs\n"},
        {"unicode", "α\nβ\nγ\nδ\n", "Α\nβ\nγ\nδ\n", "α\nβ\nγ\nΔ\n"},
        {"same change plus another", "a\nb\nc\nd\ne\n", "a\nB\nc\nd\ne\n", "a\nB\nc\nd\nE\n"},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        auto files = dir / "oracle";
        testing::write_bytes(files / "ours", test_case.ours);
        testing::write_bytes(files / "base", test_case.base);
        testing::write_bytes(files / "theirs", test_case.theirs);
        // The arguments go current, base, other, so ours must come first. With -p the result is
        // printed and the file ours is left unwritten.
        auto oracle = testing::git(files, {"merge-file", "-p", "ours", "base", "theirs"});
        ASSERT_GE(oracle.exit_code, 0);

        // The file other.tex exists in ours alone, so it must come through both a clean merge and
        // a conflict unchanged.
        auto result =
            merge(file_map({{"m.tex", test_case.base}}), file_map({{"m.tex", test_case.theirs}}),
                  file_map({{"m.tex", test_case.ours}, {"other.tex", "x"}}));
        ASSERT_TRUE(result) << result.error();
        // The exit code of merge-file counts the conflicts, so 0 means a clean merge whose printed
        // text is the expected file.
        if (oracle.exit_code == 0) {
            EXPECT_TRUE(result->conflicts.empty());
            EXPECT_EQ(result->merged, file_map({{"m.tex", oracle.output}, {"other.tex", "x"}}));
        } else {
            // A conflict leaves the whole file as ours, with neither markers nor a partial merge.
            // For "same line", b became X in ours and Y in theirs, so the merged text stays
            // "a\nX\nc\n" and m.tex is reported.
            EXPECT_EQ(result->conflicts, std::vector<std::string>{"m.tex"});
            EXPECT_EQ(result->merged, file_map({{"m.tex", test_case.ours}, {"other.tex", "x"}}));
        }
    }
}

using Texts = std::map<std::string, std::string>;

// Here theirs comes before ours, unlike in TextCase. A path missing from a map means that the file
// does not exist on that side, which is how the rows express additions and deletions.
struct StructureCase {
    const char* name;
    Texts base;
    Texts theirs;
    Texts ours;
    Texts merged;
    std::vector<std::string> conflicts;
};

TEST_F(ProposalMerge, StructuralCases) {
    // The length is given because a string built from the literal alone would end at the zero byte
    // and hold just "a".
    const std::string zero("a\0b\n", 4);
    const std::string zero2("a\0c\n", 4);
    // In every row with a conflict, merged equals ours: the project's state wins and the path is
    // reported. When a proposal turns f into a folder, f/x cannot be added while f is a file, so
    // f/x is the conflict and the deletion of f is held back too, leaving f as "1".
    const StructureCase cases[] = {
        {"untouched by the proposal", {{"a", "1"}}, {{"a", "1"}}, {{"a", "2"}}, {{"a", "2"}}, {}},
        {"only the proposal changed", {{"a", "1"}}, {{"a", "2"}}, {{"a", "1"}}, {{"a", "2"}}, {}},
        {"both made the same change", {{"a", "1"}}, {{"a", "2"}}, {{"a", "2"}}, {{"a", "2"}}, {}},
        {"proposal deletes an untouched file", {{"a", "1"}}, {}, {{"a", "1"}}, {}, {}},
        {"proposal deletes a changed file", {{"a", "1"}}, {}, {{"a", "2"}}, {{"a", "2"}}, {"a"}},
        {"both deleted", {{"a", "1"}}, {}, {}, {}, {}},
        {"project deleted, proposal changed", {{"a", "1"}}, {{"a", "2"}}, {}, {}, {"a"}},
        {"proposal adds", {}, {{"n", "x"}}, {{"a", "1"}}, {{"a", "1"}, {"n", "x"}}, {}},
        {"both add the same", {}, {{"n", "x"}}, {{"n", "x"}}, {{"n", "x"}}, {}},
        {"both add different", {}, {{"n", "x"}}, {{"n", "y"}}, {{"n", "y"}}, {"n"}},
        {"zero byte on both sides",
         {{"b", zero}},
         {{"b", zero2}},
         {{"b", zero + "x"}},
         {{"b", zero + "x"}},
         {"b"}},
        {"not UTF-8 on both sides",
         {{"b", "\xff\n1\n2\n"}},
         {{"b", "\xff\n1\nX\n"}},
         {{"b", "\xff\nY\n2\n"}},
         {{"b", "\xff\nY\n2\n"}},
         {"b"}},
        {"file where the project has a folder",
         {},
         {{"d", "x"}},
         {{"d/f", "1"}},
         {{"d/f", "1"}},
         {"d"}},
        {"file inside what the project has as a file",
         {},
         {{"f/x", "x"}},
         {{"f", "1"}},
         {{"f", "1"}},
         {"f/x"}},
        {"proposal turns a file into a folder",
         {{"f", "1"}},
         {{"f/x", "x"}},
         {{"f", "1"}},
         {{"f", "1"}},
         {"f/x"}},
        {"conflicts reported sorted",
         {{"b", "1"}, {"a", "1"}},
         {},
         {{"a", "2"}, {"b", "2"}},
         {{"a", "2"}, {"b", "2"}},
         {"a", "b"}},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        auto result =
            merge(file_map(test_case.base), file_map(test_case.theirs), file_map(test_case.ours));
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->merged, file_map(test_case.merged));
        EXPECT_EQ(result->conflicts, test_case.conflicts);
        // Told as changes, the merge names exactly the paths whose state differs from ours.
        auto ours = file_map(test_case.ours);
        // The same merge is asked for as a patch against ours. The expected patch is worked out
        // below from the full result, so the two forms check each other.
        auto changes = merge_proposal_changes(m_repository.get(), file_map(test_case.base),
                                              file_map(test_case.theirs), ours);
        ASSERT_TRUE(changes) << changes.error();
        EXPECT_EQ(changes->conflicts, test_case.conflicts);
        FilePatch differing;
        // The union is needed because a file the merge deletes is found in ours alone, and one it
        // adds in merged alone.
        for (const auto& path : union_paths(ours, result->merged)) {
            if (path_changed(ours, result->merged, path)) {
                auto merged = result->merged.find(path);
                // An empty optional stands for a deletion. For "proposal deletes an untouched
                // file", a is in ours but not in merged, so the patch must hold a with no bytes.
                differing[path] = merged == result->merged.end()
                                      ? std::nullopt
                                      : std::optional<Bytes>(merged->second);
            }
        }
        EXPECT_EQ(changes->changes, differing);
        // The paths the proposal writes, whatever became of them.
        auto base = file_map(test_case.base);
        // This copy is named and not const because the last call of the loop takes its bytes.
        // Whatever needs theirs, such as the list of written paths, has to be worked out before
        // that call.
        auto theirs = file_map(test_case.theirs);
        std::vector<std::string> written;
        // Walking theirs leaves out the paths the proposal deletes. When f becomes f/x, the list
        // is f/x alone, although f changed as well.
        for (const auto& [path, bytes] : theirs)
            if (path_changed(base, theirs, path))
                written.push_back(path);
        EXPECT_EQ(changes->proposal_paths, written);
        // Taking theirs' bytes instead of copying them merges alike.
        auto taken = merge_proposal_changes_taking_theirs(m_repository.get(), base, theirs, ours);
        ASSERT_TRUE(taken) << taken.error();
        EXPECT_EQ(taken->changes, changes->changes);
        EXPECT_EQ(taken->conflicts, changes->conflicts);
        EXPECT_EQ(taken->proposal_paths, written);
    }
}

// A stop heard between files ends the merge with the shutdown's text; without one the same merge
// finishes.
TEST_F(ProposalMerge, HearsTheStopBetweenFiles) {
    std::map<std::string, std::string> base, theirs;
    // Each of the 200 files is changed by the proposal, and base is also passed as ours, so the
    // merge has plenty of files to stop between and no conflicts.
    for (int i = 0; i < 200; ++i) {
        base["f" + std::to_string(i)] = "old\n";
        theirs["f" + std::to_string(i)] = "new\n";
    }
    // The first question is answered no and the second yes. The merge must therefore ask again
    // after it has begun; one that asked only once would finish and fail the test.
    int asked = 0;
    ShutdownCheck stop([&asked] { return ++asked > 1; });
    auto stopped = merge_proposal_changes(m_repository.get(), file_map(base), file_map(theirs),
                                          file_map(base), stop);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), k_shutting_down);
    // The same repository is used again, so this also shows that a stopped merge leaves it fit for
    // the next one.
    auto merged = merge_proposal_changes(m_repository.get(), file_map(base), file_map(theirs),
                                         file_map(base));
    ASSERT_TRUE(merged) << merged.error();
    EXPECT_EQ(merged->changes.size(), 200u);
}

TEST_F(ProposalMerge, RepositoryIsBareAndReopens) {
    auto id = new_uuid_v4();
    // The returned handle is a temporary that is gone when this statement ends, so the next call
    // opens what is on disk while no handle from here is held.
    ASSERT_TRUE(open_merge_repository(test.backend, id));
    auto again = open_merge_repository(test.backend, id);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(git_repository_is_bare(again->get()));
    // The id becomes part of a path on disk, so one that would step out of its folder must fail to
    // open.
    EXPECT_FALSE(open_merge_repository(test.backend, "../x"));
}

// The scratch repository a kill left half made (its creation's lock files, or no objects) is
// remade; a whole one is opened again with what it holds.
TEST_F(ProposalMerge, AHalfMadeRepositoryIsRemade) {
    // ConfigLock and HeadLock start from a finished repository and add one stray lock file.
    // OnlyLocks has the locks and nothing else, and Whole is the control that must not be remade.
    enum class Left { ConfigLock, HeadLock, OnlyLocks, Whole };
    for (auto left : {Left::ConfigLock, Left::HeadLock, Left::OnlyLocks, Left::Whole}) {
        SCOPED_TRACE(static_cast<int>(left));
        auto id = new_uuid_v4();
        auto folder = *proposal_dir(test.backend, id) / "merge.git";
        git_oid kept{};
        if (left == Left::OnlyLocks) {
            testing::write_bytes(folder / "config.lock", "");
            testing::write_bytes(folder / "HEAD.lock", "");
        } else {
            auto made = open_merge_repository(test.backend, id);
            ASSERT_TRUE(made) << made.error();
            // This blob is the marker: finding it later means the repository was reopened, missing
            // it means it was made anew.
            ASSERT_EQ(git_blob_create_from_buffer(&kept, made->get(), "kept", 4), 0);
            if (left == Left::ConfigLock)
                testing::write_bytes(folder / "config.lock", "[core]\n");
            if (left == Left::HeadLock)
                testing::write_bytes(folder / "HEAD.lock", "");
        }
        auto opened = open_merge_repository(test.backend, id);
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_TRUE(git_repository_is_bare(opened->get()));
        EXPECT_FALSE(fs::exists(folder / "config.lock"));
        EXPECT_FALSE(fs::exists(folder / "HEAD.lock"));
        git_oid written{};
        // Opening is not enough: a remade repository must also accept new objects.
        EXPECT_EQ(git_blob_create_from_buffer(&written, opened->get(), "new", 3), 0);
        git_odb* odb = nullptr;
        ASSERT_EQ(git_repository_odb(&odb, opened->get()), 0);
        // Both sides are booleans, so this demands that the blob is found for Whole and not found
        // for the other three.
        EXPECT_EQ(left == Left::Whole, git_odb_exists(odb, &kept) == 1);
        git_odb_free(odb);
        // No aside folder of a creation may remain beside merge.git, whichever state the
        // repository was found in.
        for (const auto& entry : fs::directory_iterator(folder.parent_path()))
            EXPECT_FALSE(entry.path().filename().string().starts_with(".merge-")) << entry.path();
    }
}

// A read the system refuses while the repository is opened (here: its config is unreadable to an
// ordinary owner) proves nothing about it: the open fails and leaves the whole repository, which
// another merge of the proposal may be using, as it was. Nothing but a repository provably broken
// is removed.
TEST_F(ProposalMerge, ARefusedReadLeavesTheRepositoryInPlace) {
    auto id = new_uuid_v4();
    auto folder = *proposal_dir(test.backend, id) / "merge.git";
    git_oid kept{};
    {
        auto made = open_merge_repository(test.backend, id);
        ASSERT_TRUE(made) << made.error();
        ASSERT_EQ(git_blob_create_from_buffer(&kept, made->get(), "kept", 4), 0);
    }
    // All permission bits are cleared, but root can read such a file regardless, which is why the
    // open below runs without capabilities.
    fs::permissions(folder / "config", fs::perms::none);
    // The starting value is itself a failure, so the check that the open was refused would pass
    // even if the lambda never ran. The assertion on run_without_capabilities guards against that.
    Result<ScratchRepository> refused = failure("not run");
    ASSERT_TRUE(testing::run_without_capabilities(
        [&] { refused = open_scratch_repository(folder, test.backend.subscribe_shutdown()); }));
    EXPECT_FALSE(refused);
    // The permissions must be restored first, or the reopening that looks for the blob would be
    // refused as well.
    fs::permissions(folder / "config", fs::perms::owner_read | fs::perms::owner_write);
    auto again = open_merge_repository(test.backend, id);
    ASSERT_TRUE(again) << again.error();
    git_odb* odb = nullptr;
    ASSERT_EQ(git_repository_odb(&odb, again->get()), 0);
    EXPECT_EQ(git_odb_exists(odb, &kept), 1) << "the repository was removed and made anew";
    git_odb_free(odb);
}

// At start the scratch repositories no merge will use again go: a closed proposal's, and one
// whose record is gone; an open proposal's stays. A creation's aside left by a kill goes too.
TEST_F(ProposalMerge, TheStartRemovesScratchRepositoriesNoMergeUses) {
    // Makes a proposal folder with a scratch repository and, when a state is given, a record in
    // that state; without one the proposal is an orphan. It uses EXPECT because a fatal ASSERT
    // returns no value, which a lambda returning a path cannot do.
    auto make = [&](const std::optional<std::string>& state) {
        auto id = new_uuid_v4();
        EXPECT_TRUE(open_merge_repository(test.backend, id));
        if (state) {
            Proposal proposal;
            proposal.id = id;
            proposal.project_id = new_uuid_v4();
            proposal.state = *state;
            testing::write_bytes(*proposal_dir(test.backend, id) / "state.json",
                                 serialize_proposal(proposal).dump());
        }
        return *proposal_dir(test.backend, id);
    };
    auto discarded = make("discarded");
    auto applied = make("applied");
    auto orphaned = make(std::nullopt);
    auto open = make("ready");
    // The aside lies in the open proposal's folder, so the start has to remove it and still keep
    // the merge.git next to it.
    auto aside = open / (".merge-" + new_uuid_v4() + ".git");
    testing::write_bytes(aside / "HEAD.lock", "");
    {
        // A second backend over the same folder plays the next start. The checks wait for its
        // start-up to end, since they could otherwise look before the removal is done.
        testing::TestBackend again{dir.path()};
        testing::wait_for_start_up(again.backend);
    }
    EXPECT_FALSE(fs::exists(discarded / "merge.git"));
    EXPECT_FALSE(fs::exists(applied / "merge.git"));
    EXPECT_FALSE(fs::exists(orphaned / "merge.git"));
    EXPECT_TRUE(fs::exists(open / "merge.git"));
    // Only the scratch repository goes; the closed proposal's record must survive.
    EXPECT_TRUE(fs::exists(discarded / "state.json"));
    EXPECT_FALSE(fs::exists(aside));
}

} // namespace
} // namespace quillora
