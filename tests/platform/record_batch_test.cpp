#include "platform/fs/path_writes.hpp"
#include "platform/fs/record_batch.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::vector<std::string> batch_names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Every step a record batch reports, in order, as "<step> <path>".
class RecordedSteps {
  public:
    RecordedSteps() {
        set_record_batch_hook([this](RecordBatchStep step, const fs::path& path) {
            static const char* names[] = {"file-flushed", "record-flushed", "named",
                                          "names-flushed"};
            m_steps.push_back(std::string(names[static_cast<int>(step)]) + " " + path.string());
        });
    }
    ~RecordedSteps() { set_record_batch_hook(nullptr); }
    RecordedSteps(const RecordedSteps&) = delete;
    RecordedSteps& operator=(const RecordedSteps&) = delete;

    const std::vector<std::string>& steps() const { return m_steps; }

  private:
    std::vector<std::string> m_steps;
};

// The records of a batch and the file they name are flushed together, before any record is
// named; the records are named in the order staged, each with its callback, and then each folder
// holding them is flushed once.
TEST(RecordBatch, FlushesEverythingOnceThenNamesInOrderThenFlushesEachFolderOnce) {
    TempDir dir;
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    testing::write_text(dir / "a" / "state.json", "old");
    testing::write_text(dir / "a" / "blob", "named by the snapshot");
    RecordedSteps recorded;
    std::vector<std::string> named;
    {
        RecordBatch batch;
        ASSERT_TRUE(batch.files().note(dir / "a" / "blob"));
        ASSERT_TRUE(stage_record(batch, dir / "a" / "snapshot.json", "snapshot",
                                 [&] { named.push_back("snapshot"); }));
        ASSERT_TRUE(stage_record(batch, dir / "a" / "state.json", "new",
                                 [&] { named.push_back("state"); }));
        ASSERT_TRUE(stage_record(batch, dir / "b" / "sessions.json", "sessions"));
        EXPECT_TRUE(batch.has_staged());
        // Nothing is named before the batch is placed: only the temporaries are there.
        EXPECT_EQ(testing::read_text(dir / "a" / "state.json"), "old");
        EXPECT_FALSE(fs::exists(dir / "a" / "snapshot.json"));
        auto committed = batch.commit();
        ASSERT_TRUE(committed) << committed.error();
        EXPECT_FALSE(batch.has_staged());
    }
    EXPECT_EQ(named, (std::vector<std::string>{"snapshot", "state"}));
    EXPECT_EQ(testing::read_text(dir / "a" / "snapshot.json"), "snapshot");
    EXPECT_EQ(testing::read_text(dir / "a" / "state.json"), "new");
    EXPECT_EQ(testing::read_text(dir / "b" / "sessions.json"), "sessions");
    EXPECT_EQ(batch_names_in(dir / "a"),
              (std::vector<std::string>{"blob", "snapshot.json", "state.json"}));
    EXPECT_EQ(batch_names_in(dir / "b"), std::vector<std::string>{"sessions.json"});
    auto a = (dir / "a").string();
    auto b = (dir / "b").string();
    EXPECT_EQ(recorded.steps(), (std::vector<std::string>{
                                    "file-flushed " + a + "/blob",
                                    "record-flushed " + a + "/snapshot.json",
                                    "record-flushed " + a + "/state.json",
                                    "record-flushed " + b + "/sessions.json",
                                    "named " + a + "/snapshot.json",
                                    "named " + a + "/state.json",
                                    "named " + b + "/sessions.json",
                                    "names-flushed " + a,
                                    "names-flushed " + b,
                                }));
}

// A batch that fails, or that goes unplaced, leaves each record whole (old or new) and no
// temporary behind: a failed flush names nothing, a failed rename keeps the records named before
// it and names none after it.
TEST(RecordBatch, AFailureOrAnUnplacedBatchLeavesWholeRecordsAndNoTemporary) {
    enum class Ending { Unplaced, FlushFails, SecondRenameFails };
    struct Case {
        const char* name;
        Ending ending;
        std::vector<std::string> contents; // first, second, third after the batch
    };
    for (const auto& c : {
             Case{"unplaced", Ending::Unplaced, {"old 1", "", "old 3"}},
             Case{"flush fails", Ending::FlushFails, {"old 1", "", "old 3"}},
             Case{"second rename fails", Ending::SecondRenameFails, {"new 1", "", "old 3"}},
         }) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        testing::write_text(dir / "first.json", "old 1");
        testing::write_text(dir / "third.json", "old 3");
        // The second record's place holds a folder that is not empty: renaming over it fails.
        fs::create_directories(dir / "second.json" / "inside");
        Status outcome;
        {
            RecordBatch batch;
            ASSERT_TRUE(stage_record(batch, dir / "first.json", "new 1"));
            ASSERT_TRUE(stage_record(batch, dir / "second.json", "new 2"));
            ASSERT_TRUE(stage_record(batch, dir / "third.json", "new 3"));
            if (c.ending == Ending::FlushFails) {
                testing::write_text(dir / "noted", "x");
                ASSERT_TRUE(batch.files().note(dir / "noted"));
                fs::remove(dir / "noted");
                outcome = batch.commit();
            } else if (c.ending == Ending::SecondRenameFails) {
                outcome = batch.commit();
            }
        }
        if (c.ending != Ending::Unplaced) {
            EXPECT_FALSE(outcome);
        }
        EXPECT_EQ(testing::read_text(dir / "first.json"), c.contents[0]);
        EXPECT_TRUE(fs::is_directory(dir / "second.json"));
        EXPECT_EQ(testing::read_text(dir / "third.json"), c.contents[2]);
        EXPECT_EQ(batch_names_in(dir.path()),
                  (std::vector<std::string>{"first.json", "second.json", "third.json"}));
    }
}

// A staged record that cannot be written (its folder is missing) fails at once and leaves the
// records staged before it to the batch.
TEST(RecordBatch, AStageThatFailsLeavesTheEarlierRecordsStaged) {
    TempDir dir;
    RecordBatch batch;
    ASSERT_TRUE(stage_record(batch, dir / "first.json", "1"));
    auto failed = stage_record(batch, dir / "missing" / "second.json", "2");
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("No such file or directory"), std::string::npos)
        << failed.error();
    ASSERT_TRUE(batch.commit());
    EXPECT_EQ(batch_names_in(dir.path()), std::vector<std::string>{"first.json"});
    EXPECT_EQ(testing::read_text(dir / "first.json"), "1");
}

} // namespace
} // namespace quillora
