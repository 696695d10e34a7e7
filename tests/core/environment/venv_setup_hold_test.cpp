// Set-ups of one project's environment by two instances sharing a data folder run one after the
// other, and Python's ensurepip runs the held environment's Python, whatever link took the
// environment's path since it was checked. Driven through the set-up's step hook.
#include "core/backend/lifecycle.hpp"
#include "core/environment/project_venv.hpp"
#include "core/environment/venv_intent.hpp"
#include "platform/fs/file_status.hpp"
#include "tests/support/gate.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::TestBackend;
using testing::write_executable;

// A set-up of the project folder `root`, opened as a command's entry opens it.
Result<VenvInfo> set_up(const Backend& backend, const fs::path& root) {
    auto project = TRY(open_project_handle(root));
    return setup_project_venv(backend, project, root);
}

// A guard against a hang when a set-up does not wait as it should: the test then fails.
constexpr auto k_hang_guard = std::chrono::seconds(60);

// Two backends on one data folder (two instances of the program), the fake uv in the home
// folder's candidates, and a project folder.
class VenvSetUpHold : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(dir / "home/.local/bin");
        fs::copy_file(fs::path(QUILLORA_SOURCE_DIR) / "tests/fakes/uv", dir / "home/.local/bin/uv");
        fs::create_directories(root);
    }
    void TearDown() override { set_venv_step_hook(nullptr); }

    TempDir dir;
    fs::path root = dir / "project";
    TestBackend first{dir.path()};
    TestBackend second{dir.path()};
};

// The first set-up has made its empty ".venv" and recorded it when the second begins: the second
// waits for it, then finds the first's finished environment and keeps it.
TEST_F(VenvSetUpHold, ASecondSetUpWaitsAndKeepsTheFirstsEnvironment) {
    testing::Gate folder_made;
    testing::Gate second_waits;
    std::optional<FileIdentity> made;
    std::thread::id first_thread;
    set_venv_step_hook([&](VenvStep step) {
        if (step == VenvStep::Waiting)
            second_waits.open();
        if (step == VenvStep::FolderMade && std::this_thread::get_id() == first_thread) {
            made = file_info(root / ".venv", Links::NoFollow)->identity();
            folder_made.open();
            EXPECT_TRUE(second_waits.wait_open(k_hang_guard)) << "the second set-up did not wait";
        }
    });
    Result<VenvInfo> first_result = failure("not run");
    Result<VenvInfo> second_result = failure("not run");
    std::thread first_setup([&] {
        first_thread = std::this_thread::get_id();
        first_result = set_up(first.backend, root);
    });
    ASSERT_TRUE(folder_made.wait_open(k_hang_guard));
    std::thread second_setup([&] { second_result = set_up(second.backend, root); });
    first_setup.join();
    second_setup.join();

    ASSERT_TRUE(first_result) << first_result.error();
    ASSERT_TRUE(second_result) << second_result.error();
    EXPECT_TRUE(first_result->created);
    EXPECT_FALSE(second_result->created);
    ASSERT_TRUE(made);
    auto now = file_info(root / ".venv", Links::NoFollow);
    ASSERT_TRUE(now) << now.error();
    EXPECT_EQ(now->identity(), *made) << "the first set-up's folder was replaced";
    EXPECT_TRUE(fs::exists(root / ".venv/bin/python"));
    EXPECT_TRUE(fs::exists(root / ".venv/bin/pip"));
    for (const auto& entry : fs::directory_iterator(dir / "data"))
        EXPECT_FALSE(entry.path().filename().string().starts_with("venv-making-")) << entry.path();
}

// A set-up waiting for another one ends when its backend's shutdown begins, and changes nothing.
TEST_F(VenvSetUpHold, AWaitForAnotherSetUpHearsTheShutdown) {
    testing::Gate folder_made;
    testing::Gate second_done;
    std::thread::id first_thread;
    set_venv_step_hook([&](VenvStep step) {
        if (step == VenvStep::Waiting)
            shutdown_backend(second.backend); // before the wait: it must not begin
        if (step == VenvStep::FolderMade && std::this_thread::get_id() == first_thread) {
            folder_made.open();
            EXPECT_TRUE(second_done.wait_open(k_hang_guard));
        }
    });
    Result<VenvInfo> first_result = failure("not run");
    std::thread first_setup([&] {
        first_thread = std::this_thread::get_id();
        first_result = set_up(first.backend, root);
    });
    ASSERT_TRUE(folder_made.wait_open(k_hang_guard));
    auto second_result = set_up(second.backend, root);
    second_done.open();
    first_setup.join();
    ASSERT_FALSE(second_result);
    EXPECT_EQ(second_result.error(), "Backend is shutting down");
    ASSERT_TRUE(first_result) << first_result.error();
    EXPECT_TRUE(first_result->created);
    EXPECT_TRUE(fs::exists(root / ".venv/bin/pip"));
}

// ".venv" swapped for a link to another environment after every check and before Python starts:
// the held environment's Python runs (in its own "bin", wherever that went), the other one's
// never does, nothing outside changes, and the set-up says that the environment moved.
TEST_F(VenvSetUpHold, EnsurepipRunsTheHeldEnvironmentsPythonOnly) {
    const auto outside = dir / "outside";
    write_executable(outside / "venv/bin/python",
                     "#!/bin/sh\necho ran > '" + (outside / "ran").string() + "'\n");
    const auto before = testing::tree_snapshot(outside);
    // In the backend's temporary folder: the held Python may write there.
    const auto held_log = dir / "temp/held.log";
    write_executable(root / ".venv/bin/python",
                     "#!/bin/sh\npwd -P > '" + held_log.string() + "'\nexit 1\n");
    set_venv_step_hook([&](VenvStep step) {
        if (step != VenvStep::PythonStarting)
            return;
        fs::rename(root / ".venv", root / "venv-aside");
        fs::create_directory_symlink(outside / "venv", root / ".venv");
    });
    auto answer = set_up(first.backend, root);
    ASSERT_FALSE(answer) << "the set-up went on in a moved environment";
    EXPECT_NE(answer.error().find(".venv"), std::string::npos) << answer.error();
    EXPECT_EQ(read_text(held_log), (root / "venv-aside/bin").string() + "\n");
    EXPECT_EQ(testing::tree_snapshot(outside), before);
    EXPECT_FALSE(fs::exists(root / "venv-aside/bin/pip"));
}

} // namespace
} // namespace quillora
