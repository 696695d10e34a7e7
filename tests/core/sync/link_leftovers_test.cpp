// The link file's temporaries that killed writes leave in the user's folders, and the start's
// settling of them.
#include "core/sync/link_leftovers.hpp"
#include "platform/fs/folder.hpp"
#include "platform/uuid.hpp"
#include "tests/support/forked_child.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quillora::sync {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// A write of the link file that a kill cut (the intent naming the folder left unheld, the link
// file's temporary beside it): the next start removes that temporary from the user's folder, and
// nothing else: not another file's temporary, not one a running write holds, not one in a folder
// that took the path since.
TEST(LinkLeftovers, TheTemporaryOfALinkWriteAKillCutIsRemovedAtTheNextStart) {
    auto link_temporary = [](const fs::path& folder) {
        auto path = folder / (".quillora-sync." + new_uuid_v4() + ".tmp");
        write_text(path, "{\"serverUrl\"");
        return path;
    };
    TempDir dir;
    auto project = dir / "project";
    auto intents = dir / "data/sync-intents";
    auto moved = dir / "moved";
    fs::create_directories(project);
    fs::create_directories(moved);
    for (const auto& folder : {project, moved}) {
        pid_t pid = testing::fork_when_threads_sleep();
        if (pid == 0) {
            auto opened = Folder::open(folder, Links::NoFollow);
            auto intent = opened ? begin_link_intent(intents, *opened) : std::nullopt;
            ::_exit(intent ? 42 : 1);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 42);
    }
    auto left = link_temporary(project);
    auto another = project / ("main." + new_uuid_v4() + ".tmp");
    write_text(another, "main");
    auto running = link_temporary(project);
    int held = ::open(running.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    // The other folder named by an intent was moved away, and a new one took its path.
    fs::rename(moved, dir / "moved-away");
    fs::create_directories(moved);
    auto elsewhere = link_temporary(moved);

    settle_left_links(intents, std::chrono::system_clock::now() + std::chrono::seconds(1),
                      [] { return false; });
    ::close(held);
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(fs::exists(another));
    EXPECT_TRUE(fs::exists(running));
    EXPECT_TRUE(fs::exists(elsewhere));
    EXPECT_TRUE(fs::is_empty(intents));
}

} // namespace
} // namespace quillora::sync
