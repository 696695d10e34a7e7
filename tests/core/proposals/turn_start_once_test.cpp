// The start of an agent turn reads each large project file once: the history's first commit and
// the new proposal's workspace and snapshots hold the bytes of that one read, whatever another
// program does to the file in between. A start whose large-file copy fails leaves no proposal
// folder behind and names the file. A path that is not UTF-8 is refused whatever the file's size.
// The copies that make the one read are removed with their holder, or by the next start.
#include "core/proposals/proposal_store.hpp"
#include "core/proposals/thread_proposals.hpp"
#include "core/review/review_store.hpp"
#include "core/review/turn_review.hpp"
#include "core/review/unread_copies.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/core/proposals/proposal_fixture.hpp"
#include "tests/core/review/review_fixture.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;

// Past the size a turn's start reads whole.
constexpr std::uint64_t k_turn_once_large = std::uint64_t{5} << 20;

// The names in the data folder's proposal folder, sorted.
std::vector<std::string> turn_once_proposal_entries(const testing::ProposalProject& project) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(project.data() / "proposals", error))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// What another program does to the large file between the history's read and the proposal's.
struct TurnOnceChange {
    const char* name;
    std::function<void(const fs::path& file)> change;
};

void PrintTo(const TurnOnceChange& row, std::ostream* out) {
    *out << row.name;
}

class TurnStartOnce : public ::testing::TestWithParam<TurnOnceChange> {};

TEST_P(TurnStartOnce, TheHistoryAndTheNewProposalHoldTheBytesOfOneRead) {
    testing::ProposalProject project({{"main.tex", "main\n"}, {"figures/small.tex", "small\n"}});
    // The start takes the history's first commit.
    fs::remove_all(project.root() / ".git");
    const auto big = project.root() / "figures/big.dat";
    testing::write_sparse(big, k_turn_once_large, "as first read\n");
    const auto first_id = testing::sha1sum_file(big);
    const auto first_object =
        testing::line_of(testing::git(project.root(), {"hash-object", "figures/big.dat"}).output);
    testing::TestBackend test(project.folder());

    std::optional<SplitScan> scanned;
    auto prepared = ensure_history_for_turn(test.backend, project.id(), scanned);
    ASSERT_TRUE(prepared) << prepared.error();
    GetParam().change(big);
    auto started = start_proposal(test.backend, project.id(), std::nullopt, "Edit it", std::nullopt,
                                  std::move(scanned));
    ASSERT_TRUE(started) << started.error();

    auto listed = testing::git(project.root(), {"ls-tree", "HEAD", "figures/big.dat"});
    EXPECT_EQ(listed.output, "100644 blob " + first_object + "\tfigures/big.dat\n");
    auto workspace = *proposal_files_dir(test.backend, *started);
    EXPECT_EQ(testing::sha1sum_file(workspace / "figures/big.dat"), first_id)
        << "the workspace holds what the history recorded";
    for (auto generation : {started->generation - 1, started->generation}) {
        SCOPED_TRACE(generation);
        auto at = *started;
        at.generation = generation;
        auto path = *proposal_snapshot_path(test.backend, at);
        auto stored = load_stored_review_naming_blobs(path);
        ASSERT_TRUE(stored) << stored.error();
        EXPECT_EQ(stored->before.at("figures/big.dat"), first_id);
        EXPECT_EQ(stored->after.at("figures/big.dat"), first_id);
        EXPECT_EQ(testing::sha1sum_file(review_blob_folder(path) / first_id), first_id);
    }
    // The copies the history read are gone with the start: only the proposal is left.
    EXPECT_EQ(turn_once_proposal_entries(project), std::vector<std::string>{started->id});
}

INSTANTIATE_TEST_SUITE_P(
    Changes, TurnStartOnce,
    ::testing::Values(TurnOnceChange{"Rewritten",
                                     [](const fs::path& file) {
                                         testing::write_sparse(file, k_turn_once_large,
                                                               "written after it\n");
                                     }},
                      TurnOnceChange{"Removed", [](const fs::path& file) { fs::remove(file); }}),
    [](const ::testing::TestParamInfo<TurnOnceChange>& info) {
        return std::string(info.param.name);
    });

// What the large file became after the scan, so that the proposal's copy of it fails.
struct TurnOnceBreak {
    const char* name;
    std::function<void(const fs::path& file)> change;
    const char* error_start; // the failure's text before the file's path
    const char* error_end;   // and after it
};

void PrintTo(const TurnOnceBreak& row, std::ostream* out) {
    *out << row.name;
}

class TurnStartCopyFails : public ::testing::TestWithParam<TurnOnceBreak> {};

TEST_P(TurnStartCopyFails, TheFailureNamesTheFileAndLeavesNoProposalFolder) {
    testing::ProposalProject project({{"main.tex", "main\n"}, {"figures/small.tex", "small\n"}});
    const auto big = project.root() / "figures/big.dat";
    testing::write_sparse(big, k_turn_once_large, "\\end{document}\n");
    testing::TestBackend test(project.folder());
    const auto before = turn_once_proposal_entries(project);

    // The history is there already: the start reads the file only for the proposal.
    std::optional<SplitScan> scanned;
    auto prepared = ensure_history_for_turn(test.backend, project.id(), scanned);
    ASSERT_TRUE(prepared) << prepared.error();
    ASSERT_EQ(scanned->unread, std::vector<std::string>{"figures/big.dat"});
    fs::remove(big);
    GetParam().change(big);
    auto started = start_proposal(test.backend, project.id(), std::nullopt, "Edit it", std::nullopt,
                                  std::move(scanned));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), GetParam().error_start + big.string() + GetParam().error_end);
    EXPECT_EQ(turn_once_proposal_entries(project), before);
}

INSTANTIATE_TEST_SUITE_P(
    Breaks, TurnStartCopyFails,
    ::testing::Values(
        TurnOnceBreak{"Pipe",
                      [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0); }, "",
                      " is not a regular file"},
        TurnOnceBreak{"Link", [](const fs::path& file) { fs::create_symlink("../main.tex", file); },
                      "Cannot isolate symbolic link: ", ""}),
    [](const ::testing::TestParamInfo<TurnOnceBreak>& info) {
        return std::string(info.param.name);
    });

// A file's name at the turn's start, and what the start makes of it.
struct TurnOnceName {
    const char* name;
    std::string file;
    std::uint64_t size;
    bool refused; // "Non-UTF-8 workspace path", by the history and by the proposal
};

void PrintTo(const TurnOnceName& row, std::ostream* out) {
    *out << row.name;
}

class TurnStartNames : public ::testing::TestWithParam<TurnOnceName> {};

TEST_P(TurnStartNames, AFileIsKeptUnderItsOwnNameOrTheStartIsRefusedWhateverItsSize) {
    const auto& row = GetParam();
    testing::ProposalProject project({{"main.tex", "main\n"}, {"figures/small.tex", "small\n"}});
    fs::remove_all(project.root() / ".git");
    testing::write_sparse(project.root() / row.file, row.size, "tail\n");
    testing::TestBackend test(project.folder());

    std::optional<SplitScan> scanned;
    auto prepared = ensure_history_for_turn(test.backend, project.id(), scanned);
    auto started = start_proposal(test.backend, project.id(), std::nullopt, "Edit it", std::nullopt,
                                  std::move(scanned));
    if (row.refused) {
        EXPECT_EQ(testing::error_of(prepared), "Non-UTF-8 workspace path");
        EXPECT_EQ(testing::error_of(started), "Non-UTF-8 workspace path");
        EXPECT_TRUE(turn_once_proposal_entries(project).empty());
        return;
    }
    ASSERT_TRUE(prepared) << prepared.error();
    ASSERT_TRUE(started) << started.error();
    const auto object =
        testing::line_of(testing::git(project.root(), {"hash-object", row.file}).output);
    auto listed =
        testing::git(project.root(), {"-c", "core.quotePath=false", "ls-tree", "HEAD", row.file});
    EXPECT_EQ(listed.output, "100644 blob " + object + "\t" + row.file + "\n");
    auto workspace = *proposal_files_dir(test.backend, *started);
    EXPECT_EQ(testing::sha1sum_file(workspace / row.file),
              testing::sha1sum_file(project.root() / row.file));
}

INSTANTIATE_TEST_SUITE_P(
    Names, TurnStartNames,
    ::testing::Values(TurnOnceName{"SmallNotUtf8", "figures/bad\xff.dat", 1024, true},
                      TurnOnceName{"LargeNotUtf8", "figures/bad\xff.dat", k_turn_once_large, true},
                      TurnOnceName{"LargeUtf8", "figures/caf\xc3\xa9.dat", k_turn_once_large,
                                   false}),
    [](const ::testing::TestParamInfo<TurnOnceName>& info) {
        return std::string(info.param.name);
    });

// The folders of copies beside a new one: one that a stopped start left is removed, one that a
// living holder locks is kept; each holder's folder goes with it.
TEST(TurnStartOnceCopies, ALeftFolderIsRemovedALivingOneKeptAndEachGoesWithItsHolder) {
    testing::TempDir dir;
    const auto parent = dir / "proposals";
    const std::string left = "turn-files-0f8fad5b-d9cb-469f-a165-70867728950e";
    testing::write_text(parent / left / "0123", "left by a stopped start");
    testing::write_text(parent / "11111111-2222-4333-8444-555555555555" / "state.json", "{}");

    auto living = UnreadCopies::make(parent);
    ASSERT_TRUE(living) << living.error();
    EXPECT_FALSE(fs::exists(parent / left));
    auto other = UnreadCopies::make(parent);
    ASSERT_TRUE(other) << other.error();
    EXPECT_TRUE(fs::is_directory((*living)->folder())) << "a locked folder is kept";
    EXPECT_TRUE(fs::exists(parent / "11111111-2222-4333-8444-555555555555" / "state.json"));

    // A file taken once is read once: later takes answer from the copy, a gone one stays gone.
    testing::write_text(dir / "source.dat", "bytes\n");
    int opened = 0;
    auto open_source = [&]() -> Result<std::optional<File>> {
        ++opened;
        return std::optional<File>(TRY(open_regular_file(dir / "source.dat", Links::NoFollow)));
    };
    auto none = []() -> Result<std::optional<File>> { return std::optional<File>(); };
    auto& copies = **living;
    for (int round = 0; round < 2; ++round) {
        auto id = copies.take("a.dat", open_source, dir / "source.dat", ShutdownCheck());
        ASSERT_TRUE(id) << id.error();
        ASSERT_TRUE(*id);
        EXPECT_EQ(**id, testing::sha1sum_of("bytes\n"));
        EXPECT_EQ(testing::sha1sum_file(copies.folder() / **id), **id);
        auto gone = copies.take("gone.dat", none, dir / "gone.dat", ShutdownCheck());
        ASSERT_TRUE(gone) << gone.error();
        EXPECT_FALSE(*gone);
        testing::write_text(dir / "source.dat", "changed\n");
    }
    EXPECT_EQ(opened, 1);
    ASSERT_NE(copies.find("gone.dat"), nullptr);
    EXPECT_FALSE(*copies.find("gone.dat"));
    EXPECT_EQ(copies.find("never.dat"), nullptr);

    const auto living_folder = (*living)->folder();
    const auto other_folder = (*other)->folder();
    living->reset();
    EXPECT_FALSE(fs::exists(living_folder));
    EXPECT_TRUE(fs::exists(other_folder));
    other->reset();
    EXPECT_FALSE(fs::exists(other_folder));
}

// The sweep takes a folder only by the name a start gives its copies, "turn-files-" and a UUID as
// the start writes it: a folder of any other name is another's, and stays with what it holds.
TEST(TurnStartOnceCopies, TheSweepTakesOnlyFoldersNamedAsAStartNamesItsCopies) {
    struct Row {
        const char* name;
        bool removed;
    };
    const Row rows[] = {
        {"turn-files-0f8fad5b-d9cb-469f-a165-70867728950e", true},
        {"turn-files-6ba7b810-9dad-41d1-80b4-00c04fd430c8", true},
        {"turn-files-left", false},
        {"turn-files-", false},
        {"turn-files-0F8FAD5B-D9CB-469F-A165-70867728950E", false},
        {"turn-files-0f8fad5bd9cb469fa16570867728950e", false},
        {"turn-files-{0f8fad5b-d9cb-469f-a165-70867728950e}", false},
        {"turn-files-0f8fad5b-d9cb-469f-a165-70867728950e.old", false},
        {"turn-files-0f8fad5b-d9cb-469f-a165-70867728950", false},
        {"turn-files-0f8fad5b-d9cb-169f-a165-70867728950e", false}, // another version
        {"turn-files-0f8fad5b-d9cb-469f-c165-70867728950e", false}, // another variant
        {"turn-files-0f8fad5b-d9cb-469f-a165-70867728950g", false},
        {"old-turn-files-0f8fad5b-d9cb-469f-a165-70867728950e", false},
    };
    testing::TempDir dir;
    const auto parent = dir / "proposals";
    for (const auto& row : rows)
        testing::write_text(parent / row.name / "kept.txt", "what the folder holds");
    // A file of a copies folder's name is no folder of copies either.
    testing::write_text(parent / "turn-files-7c9e6679-7425-40de-944b-e07fc1f90ae7", "a file");

    remove_left_unread_copies(parent);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(fs::exists(parent / row.name), !row.removed);
        if (!row.removed) {
            EXPECT_TRUE(fs::exists(parent / row.name / "kept.txt"));
        }
    }
    EXPECT_TRUE(fs::is_regular_file(parent / "turn-files-7c9e6679-7425-40de-944b-e07fc1f90ae7"));
}

// A folder of copies that a start made and then could not lock (here the process has no descriptor
// left to lock it with) goes at once: nothing else would remove it before the next sweep.
TEST(TurnStartOnceCopies, AFolderThatCannotBeLockedIsRemovedAtOnce) {
    testing::TempDir dir;
    const auto parent = dir / "proposals";
    fs::create_directories(parent);
    Result<std::shared_ptr<UnreadCopies>> made = failure("not made");
    {
        // Every descriptor below the lowest free one is taken: a limit there leaves none.
        int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(lowest_free, 0);
        ::close(lowest_free);
        struct rlimit saved {};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        struct rlimit lowered = saved;
        lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
        made = UnreadCopies::make(parent);
        ::setrlimit(RLIMIT_NOFILE, &saved);
    }
    ASSERT_FALSE(made);
    EXPECT_NE(made.error().find("turn-files-"), std::string::npos) << made.error();
    EXPECT_TRUE(fs::is_empty(parent)) << "a folder that was never locked is left";
    // With descriptors again, the next start makes and locks its folder.
    auto next = UnreadCopies::make(parent);
    ASSERT_TRUE(next) << next.error();
    EXPECT_TRUE(fs::is_directory((*next)->folder()));
}

} // namespace
} // namespace quillora
