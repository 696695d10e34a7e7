// A set-up of a project's environment reaches the project only through the command's opening:
// the project's path, ".venv" or ".venv/bin" swapped for a link to an outside tree after the
// entry (step hooks, or the test while the environment's own Python runs and then writes by
// those paths) changes nothing in that tree, and the answer says what moved; a second name of an
// outside file where a pip shim goes is replaced, never written through. The set-up lock follows
// the project folder, not its path.
#include "core/backend/lifecycle.hpp"
#include "core/environment/project_venv.hpp"
#include "core/environment/venv_intent.hpp"
#include "core/projects/project_handle.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/process/write_confinement.hpp"
#include "tests/support/gate.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::TestBackend;
using testing::write_executable;
using testing::write_text;

constexpr auto k_opening_hang_guard = std::chrono::seconds(60);

class VenvOpening : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(dir / "home/.local/bin");
        fs::copy_file(fs::path(QUILLORA_SOURCE_DIR) / "tests/fakes/uv", dir / "home/.local/bin/uv");
        fs::create_directories(root);
        // What a set-up that followed a link would touch: an environment, a Python that leaves a
        // mark, files where the shims go.
        write_executable(outside / "venv/bin/python",
                         "#!/bin/sh\necho ran > '" + (dir / "outside-ran").string() + "'\n");
        write_text(outside / "venv/bin/victim", "outside\n");
        write_text(outside / "notes.txt", "outside notes\n");
        before = testing::tree_snapshot(outside);
    }
    void TearDown() override { set_venv_step_hook(nullptr); }

    Result<VenvInfo> set_up() {
        auto project = TRY(open_project_handle(root));
        return setup_project_venv(test.backend, project, root);
    }
    // The project's environment whose Python runs `script` (in its "bin") and fails, as a Python
    // whose ensurepip fails would. Its mark goes to the backend's temporary folder, where a
    // set-up's child may write.
    void held_python(const std::string& script) {
        write_executable(root / ".venv/bin/python", "#!/bin/sh\necho ran > '" + held_ran.string() +
                                                        "'\n" + script + "\nexit 1\n");
    }
    void expect_outside_untouched() {
        EXPECT_EQ(testing::tree_snapshot(outside), before);
        EXPECT_FALSE(fs::exists(dir / "outside-ran")) << "the outside Python was run";
    }

    TempDir dir;
    TestBackend test{dir.path()};
    fs::path root = dir / "project";
    fs::path outside = dir / "outside";
    fs::path held_ran = dir / "temp/held-ran";
    std::map<std::string, std::string> before;
};

// A pause of a running child: its script says it has started through one pipe and waits for the
// word to go on through another (both in the backend's temporary folder, where it may write), and
// the test's own thread acts in between.
class ChildPause {
  public:
    explicit ChildPause(const fs::path& folder)
        : m_started(folder / "started.fifo"), m_go(folder / "go.fifo") {
        fs::create_directories(folder);
        ::mkfifo(m_started.c_str(), 0600);
        ::mkfifo(m_go.c_str(), 0600);
    }
    ~ChildPause() {
        release();
        if (m_thread.joinable())
            m_thread.join();
        if (m_released >= 0)
            ::close(m_released);
        fs::remove(m_started);
        fs::remove(m_go);
    }
    // The lines of the child's script that pause it.
    std::string in_child() const {
        return "echo started > '" + m_started.string() + "'\nread word < '" + m_go.string() + "'";
    }
    // Runs `act` once the child has said it started, then lets the child go on.
    void act_while_paused(std::function<void()> act) {
        m_thread = std::thread([this, act = std::move(act)] {
            std::string word;
            std::ifstream(m_started) >> word;
            if (word != "started")
                return; // the child never came
            act();
            std::ofstream(m_go) << "go\n";
        });
    }
    // Lets the act go without its child, whether it waits already or comes later: called once
    // the child can no longer come. The pipe is kept open (never blocking: read and write) with
    // another word in it until the act has ended.
    void release() {
        if (m_released >= 0)
            return;
        m_released = ::open(m_started.c_str(), O_RDWR | O_NONBLOCK);
        if (m_released < 0)
            return;
        [[maybe_unused]] auto written = ::write(m_released, "gone\n", 5);
    }

  private:
    fs::path m_started;
    fs::path m_go;
    std::thread m_thread;
    int m_released = -1;
};

// The project's path swapped for a link once the command has opened the project: before the
// set-up begins, and once the empty ".venv" is made, before uv starts. uv never runs, nothing is
// made outside, and the answer says that the project folder moved and that uv was not started.
TEST_F(VenvOpening, AProjectPathSwappedAfterTheEntryLeadsNothingOutside) {
    for (bool before_setup : {true, false}) {
        SCOPED_TRACE(before_setup ? "before the set-up" : "before uv");
        auto project = open_project_handle(root);
        ASSERT_TRUE(project) << project.error();
        auto swap = [&] { testing::swap_for_link(root, dir / "aside", outside); };
        if (before_setup)
            swap();
        else
            set_venv_step_hook([&](VenvStep step) {
                if (step == VenvStep::FolderMade)
                    swap();
            });
        auto answer = setup_project_venv(test.backend, *project, root);
        set_venv_step_hook(nullptr);
        ASSERT_FALSE(answer) << "the set-up went on in a moved project";
        EXPECT_NE(answer.error().find("moved or replaced"), std::string::npos) << answer.error();
        if (!before_setup) {
            // uv never ran: the answer does not say it was given a path.
            EXPECT_TRUE(answer.error().starts_with("Failed to create venv: the project folder "
                                                   "moved or was replaced before uv started ("))
                << answer.error();
            EXPECT_TRUE(answer.error().ends_with("); uv was not started")) << answer.error();
        }
        expect_outside_untouched();
        EXPECT_FALSE(fs::exists(outside / ".venv"));
        EXPECT_FALSE(fs::exists(dir / "aside/.venv")) << "the folder made for uv was left";
        fs::remove(root);
        fs::rename(dir / "aside", root);
    }
}

// The project folder, ".venv" or ".venv/bin" swapped for a link to the outside tree while Python's
// ensurepip runs (Python then writes by the swapped path), or just before it starts (the step
// hook): no shim is written anywhere, nothing outside changes (Python's own writes are refused
// where the system confines it), and the answer names the path Python wrote by.
TEST_F(VenvOpening, AnEnvironmentMovedAroundEnsurepipIsAnsweredAndGetsNoShim) {
    struct Case {
        std::string name;
        fs::path from, aside, to;
        bool during; // swapped while Python runs, else at the step before its start
    };
    const fs::path bin = root / ".venv/bin";
    const std::vector<Case> cases = {
        {".venv/bin during", bin, root / ".venv/bin-aside", outside / "venv/bin", true},
        {".venv during", root / ".venv", root / "venv-aside", outside / "venv", true},
        {"project during", root, dir / "project-aside", outside, true},
        {".venv/bin before", bin, root / ".venv/bin-aside", outside / "venv/bin", false},
    };
    const bool confined = WriteConfinement::available();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root / ".venv");
        fs::remove(held_ran);
        ChildPause pause(dir / "temp/pause");
        // Where the system confines Python, it writes through the link too; elsewhere that write
        // would land outside and only the answer is checked.
        const std::string through_link =
            confined ? "\necho through > '" + (c.from / "written-through").string() + "'" : "";
        held_python(c.during ? pause.in_child() + through_link : "");
        if (c.during)
            pause.act_while_paused([&] { testing::swap_for_link(c.from, c.aside, c.to); });
        else
            set_venv_step_hook([&](VenvStep step) {
                if (step == VenvStep::PythonChecking)
                    testing::swap_for_link(c.from, c.aside, c.to);
            });
        auto answer = set_up();
        set_venv_step_hook(nullptr);
        pause.release();
        ASSERT_FALSE(answer) << "the set-up went on in a moved environment";
        const std::string said = c.during ? "Project .venv moved or replaced while Python's pip "
                                            "installer ran ("
                                          : "Project .venv moved or replaced before Python's pip "
                                            "installer started (";
        EXPECT_TRUE(answer.error().starts_with(said)) << answer.error();
        if (c.during) {
            EXPECT_NE(answer.error().find("the installer wrote pip by the path " + bin.string() +
                                          ", wherever that led then, and no pip shim was written"),
                      std::string::npos)
                << answer.error();
        }
        EXPECT_EQ(fs::exists(held_ran), c.during) << "Python ran after the move was found";
        expect_outside_untouched();
        // Put back; the held environment got no shim either.
        fs::remove(c.from);
        fs::rename(c.aside, c.from);
        EXPECT_FALSE(fs::exists(bin / "pip"));
        EXPECT_FALSE(fs::exists(bin / "pip3"));
    }
}

// ".venv" swapped for a link to an outside folder while uv runs, before uv writes the
// environment: where the system confines uv, its writes through the link are refused and nothing
// outside changes; the answer says that ".venv" moved while uv ran, and no environment is taken.
TEST_F(VenvOpening, AVenvSwappedWhileUvRunsLeadsNothingOutside) {
    ChildPause pause(dir / "temp/pause");
    ::setenv("FAKE_UV_PAUSE", (dir / "temp/pause").c_str(), 1);
    pause.act_while_paused(
        [&] { testing::swap_for_link(root / ".venv", dir / "venv-aside", outside / "venv"); });
    auto answer = set_up();
    ::unsetenv("FAKE_UV_PAUSE");
    pause.release();
    ASSERT_FALSE(answer) << "the set-up took the environment through a link";
    EXPECT_EQ(answer.error(), "Failed to create venv: the project's .venv moved or was replaced "
                              "while uv ran (a symbolic link is there now); uv was given " +
                                  (root / ".venv").string());
    if (WriteConfinement::available())
        expect_outside_untouched();
    EXPECT_TRUE(fs::is_symlink(root / ".venv")) << "another program's link was removed";
}

// Second names of outside files stand where the shims go when Python starts, and Python fails:
// "bin/pip" is replaced
// by the shim, "bin/pip3" (something is there: Python's own pip3 is never replaced) stays as it
// is; neither outside file changes.
TEST_F(VenvOpening, AHardLinkWhereAShimGoesIsReplacedNeverWrittenThrough) {
    write_text(outside / "victim3", "outside three\n");
    before = testing::tree_snapshot(outside);
    const fs::path bin = root / ".venv/bin";
    held_python("");
    // Put there by another program: a confined Python could not link an outside file in.
    set_venv_step_hook([&](VenvStep step) {
        if (step != VenvStep::PythonStarting)
            return;
        fs::create_hard_link(outside / "venv/bin/victim", bin / "pip");
        fs::create_hard_link(outside / "victim3", bin / "pip3");
    });
    auto answer = set_up();
    set_venv_step_hook(nullptr);
    ASSERT_TRUE(answer) << answer.error();
    expect_outside_untouched();
    EXPECT_NE(read_text(bin / "pip").find(" pip \"$@\""), std::string::npos);
    EXPECT_EQ(fs::hard_link_count(bin / "pip"), 1u);
    EXPECT_EQ(fs::hard_link_count(outside / "venv/bin/victim"), 1u);
    EXPECT_EQ(read_text(bin / "pip3"), "outside three\n");
}

// The set-up lock belongs to the project folder: a set-up of the folder by a second path (a link
// to it) waits for the first; once the folder is gone, a new folder at its path does not.
TEST_F(VenvOpening, TheSetUpLockFollowsTheFolderNotItsPath) {
    // A second path of the project folder: through a link to its parent.
    fs::create_directory_symlink(dir.path(), dir / "alias");
    const fs::path second_path = dir / "alias/project";
    testing::Gate folder_made;
    testing::Gate second_waits;
    std::thread::id first_thread;
    set_venv_step_hook([&](VenvStep step) {
        if (step == VenvStep::Waiting)
            second_waits.open();
        if (step == VenvStep::FolderMade && std::this_thread::get_id() == first_thread) {
            folder_made.open();
            EXPECT_TRUE(second_waits.wait_open(k_opening_hang_guard))
                << "the second path did not wait";
        }
    });
    Result<VenvInfo> first = failure("not run");
    std::thread first_setup([&] {
        first_thread = std::this_thread::get_id();
        first = set_up();
    });
    ASSERT_TRUE(folder_made.wait_open(k_opening_hang_guard));
    // Opened by the second path, as a command would open a project registered there.
    auto by_alias = open_project_handle(second_path);
    ASSERT_TRUE(by_alias) << by_alias.error();
    auto second = setup_project_venv(test.backend, *by_alias, second_path);
    first_setup.join();
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(first->created);
    EXPECT_FALSE(second->created);

    // A new folder at the old path: nothing to wait for while the old folder's lock is held.
    fs::rename(root, dir / "old-project");
    fs::create_directories(root);
    set_venv_step_hook([&](VenvStep step) {
        if (step != VenvStep::Waiting)
            return;
        ADD_FAILURE() << "a new folder at the old path waited for the old folder's lock";
        shutdown_backend(test.backend); // ends the wait
    });
    auto old_project = open_project_handle(dir / "old-project");
    ASSERT_TRUE(old_project) << old_project.error();
    auto old_identity = file_info(dir / "old-project", Links::NoFollow);
    ASSERT_TRUE(old_identity);
    auto old_lock = hold_venv_setup(test.backend, old_identity->identity());
    ASSERT_TRUE(old_lock) << old_lock.error();
    write_executable(root / ".venv/bin/pip", "#!/bin/sh\n");
    write_executable(root / ".venv/bin/python", "#!/bin/sh\n");
    auto fresh = set_up();
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_FALSE(fresh->created);
}

// The files the set-up's child reads first by name are judged before it starts, under the
// project's operation lock: a named pipe there (or one the interpreter link names) is refused by
// name at once, and no child waits on it. The alarm turns a wait into a failure.
TEST_F(VenvOpening, APipeTheSetUpsChildWouldReadFirstIsRefusedByNameBeforeItStarts) {
    struct Row {
        std::string pipe;            // below the project folder
        bool environment;            // an environment with Python is there already
        std::string link_to_outside; // when set, this link of the project names the pipe
    };
    const std::vector<Row> rows = {
        {".venv/pyvenv.cfg", true, ""},  {".venv/bin/pyvenv.cfg", true, ""},
        {".venv/bin/python", true, "x"}, {"pyproject.toml", false, ""},
        {"uv.toml", false, ""},          {".python-version", false, ""},
        {"requirements.txt", false, ""}, {"uv.lock", false, ""},
    };
    ::alarm(120);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.pipe);
        fs::remove_all(root);
        fs::create_directories(root);
        if (row.environment) {
            fs::create_directories(root / ".venv/bin");
            fs::create_symlink("/usr/bin/python3", root / ".venv/bin/python");
        }
        auto pipe = root / row.pipe;
        if (!row.link_to_outside.empty()) {
            fs::remove(pipe);
            pipe = outside / "pipe";
            fs::remove(pipe);
            fs::create_symlink(pipe, root / row.pipe);
        }
        fs::create_directories(pipe.parent_path());
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
        auto answer = set_up();
        ASSERT_FALSE(answer);
        EXPECT_NE(answer.error().find("/project/" + row.pipe + " is not a regular file"),
                  std::string::npos)
            << answer.error();
        if (!row.environment) {
            EXPECT_FALSE(fs::exists(root / ".venv")) << "the folder made for uv was left";
        }
        fs::remove(pipe);
    }
    ::alarm(0);
    expect_outside_untouched();
}

} // namespace
} // namespace quillora
