// A restore of a version holding a large file, and the settle of one killed half-way, compare the
// files by blob id and write each from its blob a piece at a time: the heap never holds the file
// whole (counted_heap.cpp counts every block the program allocates), and the bytes on disk are
// git's (`git cat-file`). A blob the object database can only give whole (a packed one) is read
// counted in the process's whole, and refused at once, by name, past it.
#include "core/history/history_repository.hpp"
#include "core/history/recording.hpp"
#include "core/history/restore.hpp"
#include "core/history/snapshots.hpp"
#include "core/history/status.hpp"
#include "platform/json/json_store.hpp"
#include "platform/runtime/memory_account.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/support/counted_heap.hpp"
#include "tests/support/forked_child.hpp"
#include "tests/support/stated_whole.hpp"
#include "tests/support/stored_history_state.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;

// Past the size a snapshot streams, by a few pieces: a restore that held it whole (or held the
// contents of both versions) would pass the bound below three times over.
constexpr std::uint64_t k_restore_stream_large = std::uint64_t{24} << 20;
constexpr std::size_t k_restore_stream_heap = std::size_t{8} << 20;

// A project whose history holds three versions: `with` (big.tex ending "first"), `changed`
// (big.tex ending "second", main.tex edited) and `without` (no big.tex), the project as the last.
struct RestoreStreamHistory {
    fs::path project;
    std::string with;
    std::string changed;
    std::string without;
};

std::string restore_stream_head(const fs::path& project) {
    return testing::line_of(testing::git(project, {"rev-parse", "HEAD"}).output);
}

RestoreStreamHistory restore_stream_history(const testing::TempDir& dir) {
    RestoreStreamHistory made{dir.path() / "p", {}, {}, {}};
    const auto& project = made.project;
    testing::write_bytes(project / "main.tex", "main one\n");
    testing::write_sparse(project / "big.tex", k_restore_stream_large, "first\n");
    auto prepared = prepare_history_repository_from_disk(project, FilePatch{});
    EXPECT_TRUE(prepared) << prepared.error();
    made.with = restore_stream_head(project);
    testing::write_bytes(project / "main.tex", "main two\n");
    testing::write_sparse(project / "big.tex", k_restore_stream_large, "second\n");
    auto changed = snapshot_history(project, "docs(history): changed");
    EXPECT_TRUE(changed && *changed) << testing::error_of(changed);
    made.changed = restore_stream_head(project);
    fs::remove(project / "big.tex");
    auto without = snapshot_history(project, "docs(history): without");
    EXPECT_TRUE(without && *without) << testing::error_of(without);
    made.without = restore_stream_head(project);
    return made;
}

// Asserts that the project's files are those of `version`, byte for byte as git gives them, and
// that nothing else of the history's is left on disk.
void expect_restore_stream_files(const fs::path& project, const std::string& version) {
    for (const char* path : {"main.tex", "big.tex"}) {
        SCOPED_TRACE(path);
        auto stored = testing::git(project, {"cat-file", "blob", version + ":" + path});
        auto disk = read_file_text(project / path);
        ASSERT_EQ(disk.has_value(), stored.exit_code == 0) << stored.output.substr(0, 200);
        if (disk) {
            EXPECT_TRUE(*disk == stored.output) << "the bytes on disk are not git's";
        }
    }
    EXPECT_EQ(testing::git(project, {"status", "--porcelain"}).output, "");
    EXPECT_EQ(testing::git(project, {"diff", "--stat", "HEAD", version}).output, "");
    testing::expect_repository_sound(project);
}

TEST(RestoreStream, ALargeFileIsRestoredFromItsBlobWithoutBeingHeldWhole) {
    testing::TempDir dir;
    auto history = restore_stream_history(dir);
    const auto& project = history.project;
    struct Row {
        const char* name;
        const std::string* version;
        const char* edit; // big.tex's new last line before the restore (none: left as it is)
    };
    // One after the other, on the same project.
    const Row rows[] = {
        {"a removed large file comes back", &history.with, nullptr},
        {"an edited large file is checkpointed, then overwritten", &history.changed, "edited\n"},
        {"a large file the version lacks is removed", &history.without, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.edit)
            testing::write_sparse(project / "big.tex", k_restore_stream_large, row.edit);
        std::string edited_id =
            row.edit ? testing::line_of(testing::git(project, {"hash-object", "big.tex"}).output)
                     : "";
        auto used = testing::measure_heap([&] {
            auto restored = restore_history(project, *row.version);
            ASSERT_TRUE(restored) << restored.error();
        });
        EXPECT_LT(used.peak, k_restore_stream_heap);
        expect_restore_stream_files(project, *row.version);
        if (row.edit) {
            auto checkpoint = testing::git(project, {"rev-parse", "HEAD~1:big.tex"});
            EXPECT_EQ(testing::line_of(checkpoint.output), edited_id) << "the checkpoint";
        }
    }
}

// Runs a restore in a child process that ends abruptly once it wrote its first file.
int restore_stream_killed(const fs::path& project, const std::string& version) {
    pid_t pid = testing::fork_when_threads_sleep();
    if (pid == 0) {
        set_restore_file_hook([](const std::string&) { ::_exit(42); });
        auto restored = restore_history(project, version);
        ::_exit(restored ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A restore killed once it wrote big.tex is undone by the next step: the file goes back to what
// the checkpoint holds, read from its blob and compared by blob id, never held whole.
TEST(RestoreStream, TheUndoOfAKilledRestoreOfALargeFileDoesNotHoldItWhole) {
    struct Row {
        const char* name;
        std::string RestoreStreamHistory::*from; // restored before the killed restore
        std::string RestoreStreamHistory::*to;
    };
    const Row rows[] = {
        {"a large file the killed restore added", &RestoreStreamHistory::without,
         &RestoreStreamHistory::with},
        {"a large file the killed restore overwrote", &RestoreStreamHistory::changed,
         &RestoreStreamHistory::with},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testing::TempDir dir;
        auto history = restore_stream_history(dir);
        const auto& project = history.project;
        if (history.*row.from != history.without) {
            auto restored = restore_history(project, history.*row.from);
            ASSERT_TRUE(restored) << restored.error();
        }
        auto before = restore_stream_head(project);
        ASSERT_EQ(restore_stream_killed(project, history.*row.to), 42);
        auto state = testing::stored_history_state(project);
        ASSERT_TRUE(state && state->restoring);
        ASSERT_NE(testing::git(project, {"status", "--porcelain"}).output, "");
        auto used = testing::measure_heap([&] {
            auto next = snapshot_history(project, "docs(history): next");
            ASSERT_TRUE(next) << next.error();
            EXPECT_FALSE(*next) << "nothing changed beyond the settled restore";
        });
        EXPECT_LT(used.peak, k_restore_stream_heap);
        EXPECT_EQ(restore_stream_head(project), before);
        expect_restore_stream_files(project, before);
        state = testing::stored_history_state(project);
        ASSERT_TRUE(state);
        EXPECT_FALSE(state->restoring);
        EXPECT_TRUE(state->pending.empty());
    }
}

// With its objects packed, a blob is read whole: within the whole it is counted while it is held
// and restored, past it the restore is refused at once, naming the file, and nothing changes.
TEST(RestoreStream, APackedBlobIsCountedOrRefusedAtOnceByName) {
    const std::size_t size = k_restore_stream_large + 6; // the zeros and "first\n"
    struct Row {
        const char* name;
        std::size_t whole;
        std::string refusal; // none: restored
    };
    const Row rows[] = {
        {"within the whole", std::size_t{64} << 20, ""},
        {"past the whole", std::size_t{4} << 20,
         "big.tex (" + std::to_string(size) +
             " bytes): larger than the 4194304 bytes the program may hold"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testing::TempDir dir;
        auto history = restore_stream_history(dir);
        const auto& project = history.project;
        auto packed = testing::git(project, {"repack", "-a", "-d", "-q"});
        ASSERT_EQ(packed.exit_code, 0) << packed.output;
        ASSERT_EQ(testing::git(project, {"count-objects", "-v"}).output.find("count: 0\n"), 0u);
        testing::write_bytes(project / "main.tex", "main edited\n");
        auto before = restore_stream_head(project);
        testing::StatedWhole whole(row.whole);
        auto& account = MemoryAccount::process();
        account.restart_peak();
        auto restored = restore_history(project, history.with);
        EXPECT_EQ(account.counted(), 0u);
        if (row.refusal.empty()) {
            ASSERT_TRUE(restored) << restored.error();
            EXPECT_GE(account.peak(), size) << "the blob read whole is counted";
            expect_restore_stream_files(project, history.with);
            continue;
        }
        ASSERT_FALSE(restored);
        EXPECT_EQ(restored.error(), row.refusal);
        EXPECT_EQ(restore_stream_head(project), before) << "no checkpoint, no restore";
        EXPECT_FALSE(fs::exists(project / "big.tex"));
        EXPECT_EQ(read_file_text(project / "main.tex").value_or(""), "main edited\n");
    }
}

// A held operation moved onto a HEAD that moved since compares the files HEAD changed by blob
// id: the large file both versions hold is never read.
TEST(RestoreStream, ARetryOverALargeFileComparesItsBlobsWithoutReadingIt) {
    testing::TempDir dir;
    auto history = restore_stream_history(dir);
    const auto& project = history.project;
    auto restored = restore_history(project, history.with);
    ASSERT_TRUE(restored) << restored.error();
    testing::write_bytes(project / "main.tex", "ours\n");
    testing::write_bytes(project / "x.tex", "x\n");
    ASSERT_EQ(testing::git(project, {"add", "x.tex"}).exit_code, 0);
    ASSERT_FALSE(snapshot_history(project, "docs(history): paused"));
    ASSERT_EQ(testing::git(project, {"commit", "-qm", "user"}).exit_code, 0);
    auto used = testing::measure_heap([&] {
        auto retried = retry_history(project);
        ASSERT_TRUE(retried) << retried.error();
    });
    EXPECT_LT(used.peak, k_restore_stream_heap);
    EXPECT_EQ(testing::git(project, {"show", "HEAD:main.tex"}).output, "ours\n");
    EXPECT_TRUE(testing::stored_history_state(project)->pending.empty());
    testing::expect_repository_sound(project);
}

// A blob of another object folder (named in the repository's alternates) is given by the object
// database as a stream; one whose bytes do not hash to its id is refused, naming the file, and
// the project's file stays as it was.
TEST(RestoreStream, ADamagedBlobOfAnotherObjectFolderIsNeverWritten) {
    testing::TempDir dir;
    const auto project = dir.path() / "p";
    testing::write_bytes(project / "main.tex", "version 1\n");
    auto prepared = prepare_history_repository_from_disk(project, FilePatch{});
    ASSERT_TRUE(prepared) << prepared.error();
    const auto first = restore_stream_head(project);
    testing::write_bytes(project / "main.tex", "version 2\n");
    auto second = snapshot_history(project, "docs(history): second");
    ASSERT_TRUE(second && *second) << testing::error_of(second);

    // The first version's blob moves to another object folder, its bytes changed, its size kept.
    const auto id =
        testing::line_of(testing::git(project, {"rev-parse", first + ":main.tex"}).output);
    const auto relative = fs::path(id.substr(0, 2)) / id.substr(2);
    const auto other = dir.path() / "other-objects";
    fs::create_directories(other / relative.parent_path());
    fs::remove(project / ".git" / "objects" / relative);
    const std::string object = std::string("blob 10") + '\0' + "version X\n";
    uLongf packed_size = compressBound(object.size());
    std::string packed(packed_size, '\0');
    ASSERT_EQ(compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                       reinterpret_cast<const Bytef*>(object.data()), object.size()),
              Z_OK);
    packed.resize(packed_size);
    testing::write_bytes(other / relative, packed);
    testing::write_bytes(project / ".git" / "objects" / "info" / "alternates",
                         other.string() + "\n");

    auto restored = restore_history(project, first);
    ASSERT_FALSE(restored);
    EXPECT_NE(restored.error().find("main.tex"), std::string::npos) << restored.error();
    EXPECT_EQ(read_file_text(project / "main.tex").value_or(""), "version 2\n");
}

} // namespace
} // namespace quillora
