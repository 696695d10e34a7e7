// The record of a ".venv" being made follows the project folder, not its path: a set-up cut
// before uv made Python is made again after the folder was renamed. A record an earlier version
// kept by the project's path is still found, and removed only when it reads exactly as one.
#include "core/environment/project_venv.hpp"
#include "core/environment/venv_intent.hpp"
#include "core/projects/project_handle.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/hash.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::TestBackend;
using testing::write_text;

class VenvRecord : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(dir / "home/.local/bin");
        fs::copy_file(fs::path(QUILLORA_SOURCE_DIR) / "tests/fakes/uv", dir / "home/.local/bin/uv");
        // A ".venv" a cut set-up left: made, uv started, no Python yet.
        write_text(root / ".venv/half-made", "");
        if (!creation_time(root / ".venv"))
            GTEST_SKIP() << "this file system keeps no creation time";
    }

    FileIdentity identity_of(const fs::path& path) {
        auto info = file_info(path, Links::NoFollow);
        EXPECT_TRUE(info) << info.error();
        return info ? info->identity() : FileIdentity{};
    }
    Result<VenvInfo> set_up(const fs::path& at) {
        auto project = TRY(open_project_handle(at));
        return setup_project_venv(test.backend, project, at);
    }
    std::vector<std::string> records() {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir / "data"))
            if (entry.path().filename().string().starts_with("venv-making-"))
                names.push_back(entry.path().filename().string());
        return names;
    }

    TempDir dir;
    TestBackend test{dir.path()};
    fs::path root = dir / "project";
};

TEST_F(VenvRecord, FoundAfterTheProjectFolderIsRenamed) {
    VenvMaking made{identity_of(root / ".venv"), creation_time(root / ".venv")};
    ASSERT_TRUE(record_venv_making(test.backend, identity_of(root), root, made));
    const fs::path renamed = dir / "renamed";
    fs::rename(root, renamed);
    auto answer = set_up(renamed);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->created);
    EXPECT_FALSE(fs::exists(renamed / ".venv/half-made"));
    EXPECT_TRUE(fs::exists(renamed / ".venv/bin/pip"));
    EXPECT_TRUE(records().empty());
}

// An earlier version's record, at the name its path keyed: taken (and removed) only when it has
// exactly its members and names this very path.
TEST_F(VenvRecord, APathKeyedRecordIsFoundAndRemovedOnlyWhenItReadsExactlyAsOne) {
    struct Case {
        std::string name;
        std::string extra; // members added to the record's text
        bool taken;
    };
    const std::vector<Case> cases = {
        {"exactly a record", "", true},
        {"another member", ",\"owner\":\"someone\"", false},
    };
    const fs::path record = dir / "data" / ("venv-making-" + sha1_hex(root.string()) + ".json");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root / ".venv");
        write_text(root / ".venv/half-made", "");
        const auto venv = identity_of(root / ".venv");
        const auto created = *creation_time(root / ".venv");
        const std::string text = "{\"root\":\"" + root.string() +
                                 "\",\"device\":" + std::to_string(venv.device) +
                                 ",\"inode\":" + std::to_string(venv.inode) + ",\"created\":[" +
                                 std::to_string(created.tv_sec) + "," +
                                 std::to_string(created.tv_nsec) + "]" + c.extra + "}";
        write_text(record, text);
        auto answer = set_up(root);
        EXPECT_EQ(bool(answer), c.taken) << (answer ? "" : answer.error());
        EXPECT_EQ(fs::exists(root / ".venv/half-made"), !c.taken);
        EXPECT_EQ(fs::exists(record), !c.taken);
        if (!c.taken) {
            EXPECT_EQ(testing::read_text(record), text);
        }
    }
}

} // namespace
} // namespace quillora
