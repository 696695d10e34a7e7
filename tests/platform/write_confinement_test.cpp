// A child confined to folders may change the file system beneath them alone; it still reads
// everywhere, a folder's path swapped for a link after the confinement was made leads its writes
// nowhere new, and the program that started it stays unconfined.

#include "platform/process/child_process.hpp"
#include "platform/process/write_confinement.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/prctl.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

ChildRun run_confined(const std::string& script, const WriteConfinement& confinement) {
    ChildSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", script};
    spec.confine_writes = &confinement;
    return run_child(spec, std::chrono::steady_clock::now() + std::chrono::seconds(60), nullptr);
}

bool exited_zero(const ChildRun& run) {
    return run.end == ChildRun::End::Finished &&
           run.output.status.kind == ChildStatus::Kind::Exited && run.output.status.value == 0;
}

class WriteConfinementTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!WriteConfinement::available())
            GTEST_SKIP() << "this kernel cannot confine a child's writes";
        fs::create_directories(allowed / "sub");
        write_text(outside / "kept.txt", "outside\n");
        before = testing::tree_snapshot(outside);
    }

    TempDir dir;
    fs::path allowed = dir / "allowed";
    fs::path outside = dir / "outside";
    std::map<std::string, std::string> before;
};

TEST_F(WriteConfinementTest, WritesBeneathTheFolderOnlyAndReadsEverywhere) {
    auto confinement = WriteConfinement::make({{allowed}, {"/dev"}});
    ASSERT_TRUE(confinement) << confinement.error();
    ASSERT_TRUE(*confinement);
    const std::string a = "'" + allowed.string() + "'";
    const std::string o = "'" + outside.string() + "'";
    struct Case {
        std::string name, script;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"write beneath", "echo new > " + a + "/sub/new.txt && mkdir " + a + "/made", true},
        {"rename and remove beneath",
         "mv " + a + "/sub/new.txt " + a + "/moved.txt && rmdir " + a + "/made", true},
        {"the null device", "echo gone > /dev/null", true},
        {"read outside", "cat " + o + "/kept.txt", true},
        {"make a file outside", "echo x > " + o + "/new.txt", false},
        {"overwrite outside", "echo x > " + o + "/kept.txt", false},
        {"truncate outside", "truncate -s 0 " + o + "/kept.txt", false},
        {"make a folder outside", "mkdir " + o + "/made", false},
        {"remove outside", "rm " + o + "/kept.txt", false},
        {"link outside", "ln -s /etc " + o + "/link", false},
        {"move out of the folder", "mv " + a + "/moved.txt " + o + "/moved.txt", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = run_confined(c.script, **confinement);
        EXPECT_EQ(exited_zero(run), c.allowed) << run.error << run.output.stderr_bytes;
    }
    EXPECT_EQ(read_text(allowed / "moved.txt"), "new\n");
    EXPECT_EQ(testing::tree_snapshot(outside), before);
    // The program itself writes anywhere still, and never asked to keep no new privileges.
    write_text(outside / "parent.txt", "parent\n");
    EXPECT_EQ(read_text(outside / "parent.txt"), "parent\n");
    EXPECT_EQ(::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0), 0);
}

// The allowed folder is the one opened: moved away, it is still writable at its new path, and
// the link that took its old path leads no write into the outside folder.
TEST_F(WriteConfinementTest, AFolderSwappedForALinkAfterwardsLeadsNoWriteElsewhere) {
    auto confinement = WriteConfinement::make({{allowed}});
    ASSERT_TRUE(confinement && *confinement);
    testing::swap_for_link(allowed, dir / "aside", outside);
    auto through_link =
        run_confined("echo x > '" + (allowed / "new.txt").string() + "'", **confinement);
    EXPECT_FALSE(exited_zero(through_link));
    EXPECT_EQ(testing::tree_snapshot(outside), before);
    auto moved = run_confined("echo x > '" + (dir / "aside/new.txt").string() + "'", **confinement);
    EXPECT_TRUE(exited_zero(moved)) << moved.output.stderr_bytes;
}

// A file moves and is linked from one allowed folder into another, as uv links its cached files
// into an environment and moves what it unpacked into place.
TEST_F(WriteConfinementTest, FilesMoveAndLinkBetweenAllowedFolders) {
    const fs::path cache = dir / "cache";
    write_text(cache / "tmp/unpacked.txt", "unpacked\n");
    auto confinement = WriteConfinement::make({{allowed}, {cache}});
    ASSERT_TRUE(confinement && *confinement);
    const std::string a = "'" + allowed.string() + "'";
    const std::string c = "'" + cache.string() + "'";
    auto run =
        run_confined("mkdir " + c + "/archive && mv " + c + "/tmp/unpacked.txt " + c +
                         "/archive/ && ln " + c + "/archive/unpacked.txt " + a + "/sub/linked.txt",
                     **confinement);
    EXPECT_TRUE(exited_zero(run)) << run.output.stderr_bytes;
    EXPECT_EQ(read_text(allowed / "sub/linked.txt"), "unpacked\n");
}

// A missing folder is made before it is allowed where that is asked; otherwise it is left out and
// stays missing, as does one where a file stands, and neither fails the confinement.
TEST_F(WriteConfinementTest, AMissingFolderIsMadeOnlyWhereAsked) {
    const fs::path cache = dir / "home/.cache";
    const fs::path bin = dir / "home/.local/bin";
    write_text(dir / "home/file-not-folder", "a file\n");
    auto confinement = WriteConfinement::make({{cache, WhenMissing::Make},
                                               {bin, WhenMissing::Skip},
                                               {dir / "home/file-not-folder", WhenMissing::Skip}});
    ASSERT_TRUE(confinement) << confinement.error();
    ASSERT_TRUE(*confinement);
    EXPECT_TRUE(fs::is_directory(cache));
    EXPECT_FALSE(fs::exists(dir / "home/.local")) << "a folder not to be made was made";
    auto run = run_confined("mkdir -p '" + (cache / "uv").string() + "'", **confinement);
    EXPECT_TRUE(exited_zero(run)) << run.output.stderr_bytes;
    // Left out, it may not be made by the child either.
    auto made = run_confined("mkdir -p '" + bin.string() + "'", **confinement);
    EXPECT_FALSE(exited_zero(made));
    EXPECT_FALSE(fs::exists(dir / "home/.local"));
}

// A file truncated by its path alone, never opened for writing, is a write too: refused outside
// the folders where the system knows that right (its third version on), allowed beneath them.
TEST_F(WriteConfinementTest, TruncatingByPathIsRefusedOutside) {
    if (WriteConfinement::version() < 3)
        GTEST_SKIP() << "this kernel's confinement does not cover truncation";
    write_text(allowed / "inside.txt", "inside\n");
    auto confinement = WriteConfinement::make({{allowed}});
    ASSERT_TRUE(confinement && *confinement);
    auto truncate = [&](const fs::path& file) {
        return run_confined("exec /usr/bin/python3 -c 'import os, sys; os.truncate(sys.argv[1], "
                            "0)' '" +
                                file.string() + "'",
                            **confinement);
    };
    auto outside_run = truncate(outside / "kept.txt");
    EXPECT_FALSE(exited_zero(outside_run));
    EXPECT_EQ(read_text(outside / "kept.txt"), "outside\n");
    auto inside_run = truncate(allowed / "inside.txt");
    EXPECT_TRUE(exited_zero(inside_run)) << inside_run.output.stderr_bytes;
    EXPECT_EQ(read_text(allowed / "inside.txt"), "");
}

} // namespace
} // namespace quillora
