/*
 * Runs remove_tree against real temporary folders: chains too deep to name by one path, links,
 * plain files, a missing path, and a callback that stops the removal midway. The deep chains are
 * built through descriptors, and the descriptor limit is lowered around the removal alone, so an
 * approach that keeps one descriptor open per level fails. A sentinel file behind each link must
 * still be readable afterwards, which shows that links are removed and not followed.
 */
#include "platform/fs/path_writes.hpp"
#include "platform/fs/remove_tree.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// Builds a chain of `depth` folders with names of 100 characters below `top`, one descriptor at a
// time (the path soon grows longer than any path the system takes), with a file at every 100th
// level and at the bottom, and a link to `outside` at level 10.
void build_chain(const fs::path& top, int depth, const fs::path& outside) {
    const std::string k_name(100, 'd');
    fs::create_directories(top);
    int current = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(current, 0);
    for (int level = 1; level <= depth; ++level) {
        ASSERT_EQ(::mkdirat(current, k_name.c_str(), 0755), 0) << level;
        // The child is opened relative to its parent before the parent is closed, so at most two
        // folder descriptors are held however deep the chain goes.
        int next = ::openat(current, k_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(current);
        ASSERT_GE(next, 0) << level;
        current = next;
        // A depth of 400 gets files at levels 100, 200, 300 and 400; a depth of 3 gets one, at
        // level 3.
        if (level % 100 == 0 || level == depth) {
            int file = ::openat(current, "f.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(file, 0);
            ASSERT_EQ(::write(file, "x", 1), 1);
            ::close(file);
        }
        // Reached in the 400 case alone, since the chains of 1 and 3 end before level 10.
        if (level == 10) {
            ASSERT_EQ(::symlinkat(outside.c_str(), current, "out"), 0);
        }
    }
    ::close(current);
}

// Lowers the soft limit of open descriptors while it lives.
class DescriptorLimit {
  public:
    explicit DescriptorLimit(rlim_t limit) {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        struct rlimit lowered = m_saved;
        // The hard limit stays as saved, so the destructor can raise the soft limit back without
        // privileges.
        lowered.rlim_cur = limit;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }

  private:
    struct rlimit m_saved {};
};

TEST(RemoveTree, RemovesAnyDepthWithAFewDescriptorsAndNothingOutside) {
    TempDir dir;
    auto outside = dir / "outside";
    write_text(outside / "sentinel.txt", "keep");
    for (int depth : {1, 3, 400}) {
        SCOPED_TRACE(depth);
        auto top = dir / "tree";
        build_chain(top, depth, outside);
        write_text(top / "beside.txt", "x");
        Status removed;
        {
            // The inner scope restores the limit before the assertions run. With 64 descriptors
            // for 400 levels, holding every ancestor open would run out.
            DescriptorLimit limit(64);
            removed = remove_tree(top);
        }
        ASSERT_TRUE(removed) << removed.error();
        // symlink_status does not follow a link, so even a dangling one left at this name would
        // count as existing.
        EXPECT_FALSE(fs::exists(fs::symlink_status(top)));
    }
    EXPECT_EQ(testing::read_text(outside / "sentinel.txt"), "keep");
}

TEST(RemoveTree, ALinkOrFileGivenIsRemovedItselfAndAMissingPathFails) {
    TempDir dir;
    write_text(dir / "target" / "inside.txt", "keep");
    fs::create_directory_symlink(dir / "target", dir / "link");
    ASSERT_TRUE(remove_tree(dir / "link"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link")));
    EXPECT_EQ(testing::read_text(dir / "target" / "inside.txt"), "keep");
    write_text(dir / "file.txt", "x");
    ASSERT_TRUE(remove_tree(dir / "file.txt"));
    EXPECT_FALSE(fs::exists(dir / "file.txt"));
    EXPECT_FALSE(remove_tree(dir / "missing"));
}

TEST(RemoveTree, StopEndsTheRemovalBeforeTheNextEntry) {
    TempDir dir;
    struct Case {
        int allowed; // entries removed before `stop` answers true
        bool empty;  // the folder holds nothing
    };
    for (auto [allowed, empty] : {Case{0, false}, Case{3, false}, Case{0, true}}) {
        SCOPED_TRACE(::testing::Message() << allowed << (empty ? " empty" : ""));
        auto top = dir / "tree";
        fs::create_directories(top);
        if (!empty)
            for (int i = 0; i < 4; ++i)
                write_text(top / ("d" + std::to_string(i)) / "f.txt", "x");
        // Counts folders as well as files below top: four folders with one file each give 8.
        auto count = [&] {
            int entries = 0;
            for (auto it = fs::recursive_directory_iterator(top);
                 it != fs::recursive_directory_iterator(); ++it)
                ++entries;
            return entries;
        };
        int before = empty ? 0 : count();
        int asked = 0;
        // The callback answers false for the first `allowed` questions and true from then on. With
        // allowed at 3, the fourth question stops the removal, leaving 8 - 3 = 5 entries, which
        // holds only if there is one question before each entry.
        auto removed = remove_tree(top, [&] { return asked++ >= allowed; });
        if (empty) {
            ASSERT_TRUE(removed) << removed.error();
            // Removing the top folder itself asks nothing, so an empty folder goes even though the
            // callback would answer true at once.
            EXPECT_EQ(asked, 0);
            EXPECT_FALSE(fs::exists(top));
            continue;
        }
        EXPECT_EQ(testing::error_text(removed), k_removal_stopped);
        EXPECT_EQ(count(), before - allowed);
        // What a stopped removal leaves behind is still an ordinary tree that a second call can
        // finish.
        ASSERT_TRUE(remove_tree(top, [] { return false; }));
        EXPECT_FALSE(fs::exists(top));
    }
}

} // namespace
} // namespace quillora
