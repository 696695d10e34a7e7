#include "core/history/history_repository.hpp"
#include "core/history/history_state.hpp"
#include "core/history/project_access.hpp"
#include "core/history/recording.hpp"
#include "core/history/repo_access.hpp"
#include "core/history/status.hpp"
#include "core/history/storage/blob_writes.hpp"
#include "core/history/storage/git_support.hpp"
#include "core/history/storage/object_staging.hpp"
#include "core/projects/tree_scan.hpp"
#include "platform/runtime/watch.hpp"
#include "platform/uuid.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/support/busy_pool.hpp"
#include "tests/support/stored_history_state.hpp"
#include "tests/support/test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <set>

namespace quillora {
namespace {

using testing::git;
using testing::write_bytes;

// `count` distinct texts of `size` bytes, with a repeat and an empty one among them: some
// megabytes in all are written on several threads.
std::vector<Bytes> sample_contents(int count, std::size_t size) {
    std::vector<Bytes> contents;
    for (int i = 0; i < count; ++i) {
        std::string text = fmt::format("\\section{{Part {}}}\n", i);
        for (int line = 0; text.size() < size; ++line)
            text += fmt::format("Line {} of part {}.\n", line, i);
        contents.emplace_back(text.begin(), text.end());
    }
    contents.push_back(contents[3]);
    contents.emplace_back();
    return contents;
}

RepoHandle bare_repository(const std::filesystem::path& folder) {
    ensure_git_initialized();
    git_repository* raw = nullptr;
    EXPECT_EQ(git_repository_init(&raw, folder.c_str(), 1), 0);
    return RepoHandle(raw);
}

// The loose object file of `id` in the bare repository `folder`.
std::filesystem::path object_file(const std::filesystem::path& folder, const git_oid& id) {
    auto hex = oid_hex(id);
    return folder / "objects" / hex.substr(0, 2) / hex.substr(2);
}

TEST(BlobWrites, ManyBlobsAreTheObjectsGitWritesByteForByte) {
    testing::TempDir dir;
    auto contents = sample_contents(300, 18 * 1024);
    std::vector<const Bytes*> pointers;
    for (const auto& content : contents)
        pointers.push_back(&content);
    auto spread = bare_repository(dir / "spread.git");
    auto one_by_one = bare_repository(dir / "one.git");
    auto ids = write_blobs(spread.get(), pointers, nullptr);
    ASSERT_TRUE(ids) << ids.error();
    ASSERT_EQ(ids->size(), contents.size());
    for (std::size_t i = 0; i < contents.size(); ++i) {
        git_oid expected;
        ASSERT_EQ(git_blob_create_from_buffer(&expected, one_by_one.get(), contents[i].data(),
                                              contents[i].size()),
                  0);
        EXPECT_TRUE(git_oid_equal(&(*ids)[i], &expected)) << i;
        EXPECT_EQ(testing::read_text(object_file(dir / "spread.git", (*ids)[i])),
                  testing::read_text(object_file(dir / "one.git", expected)))
            << i;
    }
    EXPECT_EQ(git(dir / "spread.git", {"fsck", "--strict", "--no-dangling"}).exit_code, 0);
}

// A process that can start no thread (at its thread limit) still writes every blob: each id
// names the object git writes for its content.
TEST(BlobWrites, EveryBlobIsWrittenWhereNoThreadCanStart) {
    testing::TempDir dir;
    auto contents = sample_contents(300, 18 * 1024);
    std::vector<const Bytes*> pointers;
    for (const auto& content : contents)
        pointers.push_back(&content);
    auto repository = bare_repository(dir / "blobs.git");
    testing::Gate gate;
    auto busy = testing::occupy_idle_workers(gate);
    auto ids = write_blobs(repository.get(), pointers, nullptr);
    fail_thread_starts(0);
    gate.open();
    for (auto& task : busy)
        (void)task.join();
    ASSERT_TRUE(ids) << ids.error();
    ASSERT_EQ(ids->size(), contents.size());
    for (std::size_t i = 0; i < contents.size(); ++i) {
        git_oid expected;
        ASSERT_EQ(git_odb_hash(&expected, contents[i].data(), contents[i].size(), GIT_OBJECT_BLOB),
                  0);
        EXPECT_TRUE(git_oid_equal(&(*ids)[i], &expected)) << i;
        EXPECT_TRUE(std::filesystem::exists(object_file(dir / "blobs.git", expected))) << i;
    }
}

// A project with its history prepared.
struct HistoryProject {
    HistoryProject() {
        write_bytes(project() / "main.tex", "\\section{Intro}\n");
        auto files = scan_workspace_files(project());
        EXPECT_TRUE(files);
        if (files) {
            auto prepared = prepare_history_repository(project(), *files);
            EXPECT_TRUE(prepared) << prepared.error();
        }
    }
    std::filesystem::path project() const { return m_dir / "project"; }
    std::string head() const { return git(project(), {"rev-parse", "HEAD"}).output; }
    testing::TempDir m_dir;
};

// A large commit made where no thread can start records every file: the repository is sound and
// names each content's blob.
TEST(BlobWrites, ALargeCommitWhereNoThreadCanStartRecordsEveryFile) {
    auto contents = sample_contents(40, 128 * 1024);
    FilePatch patch;
    for (std::size_t i = 0; i < contents.size(); ++i)
        patch[fmt::format("parts/part{:04}.tex", i)] = contents[i];
    HistoryProject fixture;
    auto project = fixture.project();
    Result<std::optional<SnapshotInfo>> recorded;
    testing::Gate gate;
    auto busy = testing::occupy_idle_workers(gate);
    {
        auto lock = history_lock(project);
        auto guard = lock->lock();
        if (guard)
            recorded = record_history_operation(*guard, project, "op-parts", "docs(history): parts",
                                                patch, nullptr, nullptr);
        else
            recorded = failure(guard.error());
    }
    fail_thread_starts(0);
    gate.open();
    for (auto& task : busy)
        (void)task.join();
    ASSERT_TRUE(recorded) << recorded.error();
    for (std::size_t i = 0; i < contents.size(); ++i) {
        auto path = fmt::format("parts/part{:04}.tex", i);
        EXPECT_EQ(git(project, {"show", "HEAD:" + path}).output,
                  std::string(contents[i].begin(), contents[i].end()))
            << path;
    }
    testing::expect_repository_sound(project);
}

// `count` distinct short texts whose blob ids all begin with `fan_out`: their objects crowd one
// fan-out folder.
std::vector<Bytes> crowded_contents(int count, std::string_view fan_out, std::string_view salt) {
    std::vector<Bytes> contents;
    for (std::uint64_t n = 0; contents.size() < static_cast<std::size_t>(count); ++n) {
        auto text = fmt::format("{} blob {}\n", salt, n);
        git_oid id;
        (void)git_odb_hash(&id, text.data(), text.size(), GIT_OBJECT_BLOB);
        if (oid_hex(id).starts_with(fan_out))
            contents.emplace_back(text.begin(), text.end());
    }
    return contents;
}

// A step's blobs are written on one thread, or on four once they pass some megabytes, each
// through the step's staging folder: thousands of them sharing fan-out folders (spread over all
// of them, or all in one) land whole every time, each named by its content's id. While the
// staging lasts no fan-out folder of it is taken away (a writer of the step may be about to move
// an object into it); it goes whole when the staging ends.
struct FanOutCase {
    const char* name;
    int count;
    std::size_t size; // 0: short texts crowding the fan-out folder "00"
    int fillers;      // megabyte blobs written after them, to spread the writes
};
const FanOutCase k_fan_out_cases[] = {
    {"every fan-out shared, four threads", 2000, 2200, 0},
    {"one fan-out folder, four threads", 600, 0, 4},
    {"one fan-out folder, one thread", 600, 0, 0},
};
// Each case is written this many times, on blobs of new contents each time.
constexpr int k_fan_out_rounds = 3;

// A row: the index of the case in k_fan_out_cases, and the round. The rounds are independent
// (new contents, a new project each), so each is a test of its own, run side by side by ctest.
class FanOutWrites : public ::testing::TestWithParam<std::tuple<std::size_t, int>> {};

TEST_P(FanOutWrites, BlobsSharingFanOutFoldersLandWholeOnEveryThreadCount) {
    const auto& row = k_fan_out_cases[std::get<0>(GetParam())];
    const int round = std::get<1>(GetParam());
    auto salt = fmt::format("{} {}", row.name, round);
    std::vector<Bytes> contents;
    if (row.size == 0) {
        contents = crowded_contents(row.count, "00", salt);
    } else {
        for (int i = 0; i < row.count; ++i) {
            auto text = fmt::format("{} {}\n", salt, i);
            text.resize(row.size, 'x');
            contents.emplace_back(text.begin(), text.end());
        }
    }
    for (int i = 0; i < row.fillers; ++i)
        contents.emplace_back(std::size_t{1} << 20, static_cast<std::uint8_t>('a' + i));
    std::vector<const Bytes*> pointers;
    for (const auto& content : contents)
        pointers.push_back(&content);

    HistoryProject fixture;
    auto project = fixture.project();
    auto objects = std::filesystem::canonical(project) / ".git" / "objects";
    auto repo = open_history_repo(project);
    ASSERT_TRUE(repo) << repo.error();
    auto uuid = new_uuid_v4();
    ASSERT_TRUE(begin_object_staging(objects, uuid));
    auto ids = write_blobs(repo->get(), pointers, nullptr);
    auto staging = objects / object_staging_name(uuid);
    std::set<std::string> fan_outs;
    if (ids)
        for (const auto& id : *ids)
            fan_outs.insert(oid_hex(id).substr(0, 2));
    // Every fan-out folder the step staged into still stands until its staging ends.
    for (const auto& fan_out : fan_outs)
        EXPECT_TRUE(std::filesystem::is_directory(staging / fan_out)) << fan_out;
    end_object_staging(uuid);
    ASSERT_TRUE(ids) << ids.error();
    ASSERT_EQ(ids->size(), contents.size());
    EXPECT_FALSE(std::filesystem::exists(staging));
    for (std::size_t i = 0; i < contents.size(); ++i) {
        git_oid expected;
        ASSERT_EQ(git_odb_hash(&expected, contents[i].data(), contents[i].size(), GIT_OBJECT_BLOB),
                  0);
        ASSERT_TRUE(git_oid_equal(&(*ids)[i], &expected)) << i;
        auto hex = oid_hex(expected);
        ASSERT_TRUE(std::filesystem::is_regular_file(objects / hex.substr(0, 2) / hex.substr(2)))
            << hex;
    }
    EXPECT_EQ(git(project, {"fsck", "--strict", "--no-dangling"}).exit_code, 0);
}

INSTANTIATE_TEST_SUITE_P(BlobWrites, FanOutWrites,
                         ::testing::Combine(::testing::Range(std::size_t{0},
                                                             std::size(k_fan_out_cases)),
                                            ::testing::Range(0, k_fan_out_rounds)),
                         [](const ::testing::TestParamInfo<FanOutWrites::ParamType>& info) {
                             // "one fan-out folder, one thread", round 2 ->
                             // "one_fan_out_folder_one_thread_round_2"
                             const std::size_t index = std::get<0>(info.param);
                             const int round = std::get<1>(info.param);
                             std::string name;
                             for (char c : std::string(k_fan_out_cases[index].name))
                                 if (std::isalnum(static_cast<unsigned char>(c)))
                                     name += c;
                                 else if (!name.empty() && name.back() != '_')
                                     name += '_';
                             return name + "_round_" + std::to_string(round);
                         });

// The blobs of a large commit are written on several threads. Each row refuses some of them (or
// raises the stop as they are written): the commit fails with the failure of the lowest refused
// index, HEAD and the index stay as they were, and a refusal leaves the operation pending with its
// warning, which a retry then records. The rows are independent (a new project each), so each is
// a test of its own, run side by side by ctest.
struct FailedBlobCase {
    const char* name;
    std::set<std::size_t> refused;
    bool stop_at_first; // the stop is raised as the first blob is written
    std::string message;
};
const FailedBlobCase k_failed_blob_cases[] = {
    {"two refused, the lower answers", {39, 7}, false, "blob 7 refused"},
    {"the first refused", {0, 1, 2, 3}, false, "blob 0 refused"},
    {"stopped while writing", {}, true, k_shutting_down},
};

class FailedBlob : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FailedBlob, AFailedBlobFailsTheCommitAndMovesNoRef) {
    auto contents = sample_contents(40, 128 * 1024);
    FilePatch patch;
    for (std::size_t i = 0; i < contents.size(); ++i)
        patch[fmt::format("parts/part{:04}.tex", i)] = contents[i];
    const auto& row = k_failed_blob_cases[GetParam()];
    SCOPED_TRACE(row.name);
    HistoryProject fixture;
    auto project = fixture.project();
    auto before = fixture.head();
    auto index_before = testing::read_text(project / ".git" / "index");
    Watch<bool> shutdown{false};
    auto stop = shutdown.subscribe();
    set_blob_write_hook([&](std::size_t i) -> Status {
        if (row.stop_at_first && i == 0)
            shutdown.send(true);
        if (row.refused.contains(i))
            return failure(fmt::format("blob {} refused", i));
        return {};
    });
    Result<std::optional<SnapshotInfo>> recorded;
    {
        auto lock = history_lock(project);
        auto guard = lock->lock();
        ASSERT_TRUE(guard) << guard.error();
        recorded = record_history_operation(*guard, project, "op-parts", "docs(history): parts",
                                            patch, nullptr, &stop);
    }
    set_blob_write_hook(nullptr);
    ASSERT_FALSE(recorded);
    EXPECT_EQ(recorded.error(), row.message);
    EXPECT_EQ(fixture.head(), before) << "a ref moved";
    EXPECT_EQ(testing::read_text(project / ".git" / "index"), index_before);
    EXPECT_FALSE(std::filesystem::exists(project / ".git" / "index.lock"));
    auto state = testing::stored_history_state(project);
    ASSERT_TRUE(state) << state.error();
    if (row.stop_at_first) {
        EXPECT_TRUE(state->pending.empty());
        return;
    }
    ASSERT_EQ(state->pending.size(), 1u);
    EXPECT_EQ(state->warning, row.message);
    auto retried = retry_history(project);
    ASSERT_TRUE(retried) << retried.error();
    EXPECT_NE(fixture.head(), before);
    EXPECT_EQ(git(project, {"ls-files", "parts"}).output.size(),
              contents.size() * std::string("parts/part0000.tex\n").size());
    testing::expect_repository_sound(project);
}

INSTANTIATE_TEST_SUITE_P(BlobWrites, FailedBlob,
                         ::testing::Range(std::size_t{0}, std::size(k_failed_blob_cases)),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             // "two refused, the lower answers" -> "two_refused_the_lower_answers"
                             std::string name;
                             for (char c : std::string(k_failed_blob_cases[info.param].name))
                                 if (std::isalnum(static_cast<unsigned char>(c)))
                                     name += c;
                                 else if (!name.empty() && name.back() != '_')
                                     name += '_';
                             return name;
                         });

} // namespace
} // namespace quillora
