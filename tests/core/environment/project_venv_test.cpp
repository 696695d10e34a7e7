#include "core/environment/project_venv.hpp"

#include "tests/support/driver_session.hpp"
#include "tests/support/memory_scratch.hpp"
#include "tests/support/shell_oracle.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace quillora {
namespace {

using testing::DriverOptions;
using testing::DriverSession;
using testing::read_text;
using testing::TempDir;
using testing::write_executable;
using testing::write_text;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line))
        lines.push_back(line);
    return lines;
}

enum class Uv { OnPath, Nowhere };

// A driver whose PATH starts with the fake uv, which logs its calls (in the backend's temporary
// folder, one of the few a set-up's child may write outside the project); or one that finds no uv
// at all (not on PATH, not in the home folder's candidates).
class VenvDriver {
  public:
    explicit VenvDriver(const TempDir& dir,
                        std::vector<std::pair<std::string, std::string>> switches = {},
                        Uv uv = Uv::OnPath)
        : m_dir(dir), m_log(dir / "temp/uv.log") {
        std::filesystem::create_directories(dir / "bin");
        if (uv == Uv::OnPath)
            std::filesystem::copy_file(
                std::filesystem::path(QUILLORA_SOURCE_DIR) / "tests/fakes/uv", dir / "bin/uv",
                std::filesystem::copy_options::overwrite_existing);
        auto environment = std::move(switches);
        environment.emplace_back("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
        environment.emplace_back("HOME", (dir / "home").string());
        environment.emplace_back("FAKE_UV_LOG", m_log.string());
        m_driver.emplace(dir.path(), DriverOptions{environment, {"VIRTUAL_ENV", "XDG_BIN_HOME"}});
    }

    DriverSession& driver() { return *m_driver; }

    std::string register_project(const std::filesystem::path& root) {
        std::filesystem::create_directories(root);
        auto answer = m_driver->request("project_register", {{"root", root.string()}});
        if (!answer || !answer->contains("ok"))
            throw std::runtime_error("register failed: " + (answer ? answer->dump() : ""));
        return (*answer)["ok"]["id"];
    }

    int send_service(const std::string& project_id, const std::string& operation) {
        return m_driver->send(
            "project_service",
            {{"projectId", project_id}, {"operation", operation}, {"args", Json::object()}});
    }

    Json service(const std::string& project_id, const std::string& operation) {
        auto answer =
            m_driver->wait_for_answer(send_service(project_id, operation), std::chrono::minutes(3));
        if (!answer)
            throw std::runtime_error("no answer: " + m_driver->stderr_text());
        return *answer;
    }

    std::vector<std::string> uv_calls() const {
        std::vector<std::string> calls;
        for (const auto& line : lines_of(read_text(m_log)))
            if (line.starts_with("call:"))
                calls.push_back(line.substr(5));
        return calls;
    }
    std::string log() const { return read_text(m_log); }

  private:
    const TempDir& m_dir;
    std::filesystem::path m_log;
    std::optional<DriverSession> m_driver;
};

std::string quoted(const std::filesystem::path& path) {
    std::string text = "'";
    for (char c : path.string())
        text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return text + "'";
}

TEST(ProjectVenv, AFreshProjectGetsAnEnvironmentWithAWorkingPipOnce) {
    TempDir dir;
    VenvDriver venv(dir);
    const auto root = dir / "my project";
    std::string id = venv.register_project(root);
    const auto folder = root / ".venv";

    EXPECT_EQ(venv.service(id, "project_venv_status")["ok"], nullptr);

    Json created = venv.service(id, "setup_project_venv");
    ASSERT_TRUE(created.contains("ok")) << created.dump();
    EXPECT_EQ(created["ok"].dump(), Json({{"venv_path", folder.string()},
                                          {"python_path", (folder / "bin/python").string()},
                                          {"created", true}})
                                        .dump());
    EXPECT_EQ(testing::shell_output(quoted(folder / "bin/python") +
                                    " -c 'import sys; print(sys.prefix)'"),
              folder.string());
    EXPECT_TRUE(
        testing::shell_output(quoted(folder / "bin/pip") + " --version").starts_with("pip "));
    EXPECT_EQ(venv.uv_calls(), std::vector<std::string>{"venv"});
    EXPECT_NE(venv.log().find("arg:--seed\narg:" + folder.string() + "\n"), std::string::npos);

    Json again = venv.service(id, "setup_project_venv");
    EXPECT_EQ(again["ok"]["created"], false);
    EXPECT_EQ(venv.uv_calls().size(), 1u);
    Json status = venv.service(id, "project_venv_status");
    EXPECT_EQ(status["ok"]["venv_path"], folder.string());
    EXPECT_EQ(status["ok"]["created"], false);
}

TEST(ProjectVenv, AFailedPipInstallationLeavesScriptsThatRouteEveryArgumentToUv) {
    TempDir dir;
    VenvDriver venv(dir);
    const auto root = dir / "a 'quoted' $HOME %PATH% project";
    std::string id = venv.register_project(root);
    const auto folder = root / ".venv";
    // An environment whose Python cannot install pip.
    write_executable(folder / "bin/python", "#!/bin/sh\necho ran >> '" +
                                                (dir / "temp/python.log").string() + "'\nexit 1\n");

    Json answer = venv.service(id, "setup_project_venv");
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(answer["ok"]["created"], false);
    EXPECT_EQ(read_text(dir / "temp/python.log"), "ran\n");

    const std::string uv = (dir / "bin/uv").string();
    const std::string expected = "#!/bin/sh\nexport VIRTUAL_ENV='" + dir.path().string() +
                                 "/a '\\''quoted'\\'' $HOME %PATH% project/.venv'\nexec '" + uv +
                                 "' pip \"$@\"\n";
    EXPECT_EQ(read_text(folder / "bin/pip"), expected);
    EXPECT_EQ(read_text(folder / "bin/pip3"), expected);
    EXPECT_EQ(pip_shim_text(folder, uv), expected);
    for (const char* shim : {"bin/pip", "bin/pip3"}) {
        EXPECT_EQ(std::system(("sh -n " + quoted(folder / shim)).c_str()), 0);
        auto perms = std::filesystem::status(folder / shim).permissions();
        EXPECT_EQ(perms, std::filesystem::perms(0755));
    }

    // Nothing more runs once pip is there.
    EXPECT_EQ(venv.service(id, "setup_project_venv")["ok"]["created"], false);
    EXPECT_EQ(read_text(dir / "temp/python.log"), "ran\n");
    std::system(("env -u VIRTUAL_ENV FAKE_UV_LOG=" + quoted(dir / "shim.log") + " " +
                 quoted(folder / "bin/pip") + " install 'two words' '$x' '' >/dev/null 2>&1")
                    .c_str());
    EXPECT_EQ(lines_of(read_text(dir / "shim.log")),
              (std::vector<std::string>{"call:pip", "arg:pip", "arg:install", "arg:two words",
                                        "arg:$x", "arg:", "VIRTUAL_ENV=" + folder.string()}));
    EXPECT_TRUE(venv.uv_calls().empty());
}

// The program a pip script of ours runs ("exec '<uv>' pip ..."), or none when `path` is not one.
std::optional<std::string> shim_target(const std::filesystem::path& path) {
    std::string text = read_text(path);
    if (!text.starts_with("#!/bin/sh\nexport VIRTUAL_ENV="))
        return std::nullopt;
    auto start = text.find("\nexec '");
    auto end = text.find("' pip \"$@\"");
    if (start == std::string::npos || end == std::string::npos)
        return "";
    return text.substr(start + 7, end - start - 7);
}

// Runs "<program> --version" with a PATH that holds no uv; its output, or none when it failed.
std::optional<std::string> version_of(const std::filesystem::path& program,
                                      const std::filesystem::path& output) {
    std::string command = "env -u VIRTUAL_ENV PATH=/usr/bin:/bin " + quoted(program) +
                          " --version > " + quoted(output) + " 2>&1";
    if (std::system(command.c_str()) != 0)
        return std::nullopt;
    return read_text(output);
}

// An environment made with pip by Python itself, shared by the tests of this build: Python's
// seeding by ensurepip takes most of a minute on a busy machine, so it is made once, under a lock,
// beside the test build, for the Python that /usr/bin/python3 names (a new Python gets its own).
std::filesystem::path shared_venv_with_pip() {
    namespace fs = std::filesystem;
    std::error_code error;
    auto python = fs::canonical("/usr/bin/python3", error);
    auto changed =
        std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::file_clock::to_sys(fs::last_write_time(python, error)).time_since_epoch())
            .count();
    const auto folder = testing::scratch_root() / "python-venv-with-pip";
    fs::create_directories(folder);
    const auto venv = folder / (python.filename().string() + "-" + std::to_string(changed));
    int lock = ::open((folder / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_GE(lock, 0) << std::strerror(errno);
    EXPECT_EQ(::flock(lock, LOCK_EX), 0) << std::strerror(errno);
    // A folder without its mark was cut while it was made.
    if (!fs::exists(venv / "made")) {
        fs::remove_all(venv);
        EXPECT_EQ(std::system(("/usr/bin/python3 -m venv " + quoted(venv)).c_str()), 0);
        write_text(venv / "made", "");
    }
    ::close(lock);
    return venv;
}

// An environment made by Python itself at `folder`: without pip, or a copy of `with_pip` (made
// with pip by Python) moved there as Python would have made it: its scripts name its own
// interpreter.
void make_python_venv(const std::filesystem::path& folder, const std::filesystem::path& with_pip,
                      bool pip) {
    if (!pip) {
        ASSERT_EQ(std::system(("/usr/bin/python3 -m venv --without-pip " + quoted(folder)).c_str()),
                  0);
        return;
    }
    ASSERT_EQ(std::system(("cp -a " + quoted(with_pip) + " " + quoted(folder)).c_str()), 0);
    std::filesystem::remove(folder / "made");
    // Each script's first line as Python writes it: its interpreter, or where that path holds a
    // space or is too long for a "#!" line, a shell line that starts it. The shared environment's
    // scripts may be of either form.
    const std::string bin = (with_pip / "bin").string() + "/";
    const std::string direct = "#!" + bin;
    const std::string shell = "#!/bin/sh\n'''exec' \"" + bin;
    const std::string shell_end = "\" \"$0\" \"$@\"\n' '''";
    for (const auto& entry : std::filesystem::directory_iterator(folder / "bin")) {
        if (!entry.is_regular_file() || entry.is_symlink())
            continue;
        std::string text = read_text(entry.path());
        std::string name;
        std::size_t end = std::string::npos;
        if (text.starts_with(shell)) {
            auto quote = text.find(shell_end, shell.size());
            if (quote != std::string::npos) {
                name = text.substr(shell.size(), quote - shell.size());
                end = quote + shell_end.size();
            }
        } else if (text.starts_with(direct)) {
            end = text.find('\n');
            if (end != std::string::npos)
                name = text.substr(direct.size(), end - direct.size());
        }
        if (end == std::string::npos)
            continue;
        auto python = (folder / "bin" / name).string();
        std::string first = python.find(' ') == std::string::npos && python.size() + 3 <= 127
                                ? "#!" + python
                                : "#!/bin/sh\n'''exec' \"" + python + shell_end;
        auto perms = std::filesystem::status(entry.path()).permissions();
        write_text(entry.path(), first + text.substr(end));
        std::filesystem::permissions(entry.path(), perms);
    }
}

enum class Made { WithoutPip, WithPip, OnlyPip3 };
struct PipCase {
    const char* name;
    Made made;
    Uv uv;
};
// The row's name in a test's listing (never the bytes of its pointer, which change every run).
void PrintTo(const PipCase& c, std::ostream* out) {
    *out << c.name;
}

// Environments made by Python itself, with and without pip, set up with uv on PATH and with no
// uv anywhere: afterwards "pip" and "pip3" both answer, Python's own pip3 is left as it was, and
// no script names a uv that cannot be started. Each row is a test of its own, so that they run
// side by side.
class ProjectVenvPips : public ::testing::TestWithParam<PipCase> {};

TEST_P(ProjectVenvPips, PipAndPip3WorkAfterSetUp) {
    const PipCase& c = GetParam();
    // On the memory file system: a copy of an environment with pip is some 1,700 files.
    TempDir dir(testing::memory_scratch());
    VenvDriver venv(dir, {}, c.uv);
    const auto root = dir / "project";
    std::string id = venv.register_project(root);
    const auto folder = root / ".venv";
    const auto bin = folder / "bin";
    make_python_venv(folder, c.made == Made::WithoutPip ? "" : shared_venv_with_pip(),
                     c.made != Made::WithoutPip);
    ASSERT_FALSE(HasFatalFailure());
    if (c.made == Made::OnlyPip3) {
        std::filesystem::remove(bin / "pip");
        for (const auto& entry : std::filesystem::directory_iterator(bin))
            if (entry.path().filename().string().starts_with("pip3."))
                std::filesystem::remove(entry.path());
    }
    std::optional<std::string> pip3_before;
    if (std::filesystem::exists(bin / "pip3"))
        pip3_before = read_text(bin / "pip3");

    Json answer = venv.service(id, "setup_project_venv");
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(answer["ok"]["created"], false);

    for (const char* name : {"pip", "pip3"}) {
        auto version = version_of(bin / name, dir / "version.txt");
        ASSERT_TRUE(version) << name << ": " << read_text(dir / "version.txt");
        EXPECT_TRUE(version->starts_with("pip ")) << name << ": " << *version;
    }
    if (pip3_before) {
        EXPECT_EQ(read_text(bin / "pip3"), *pip3_before);
    }
    for (const auto& entry : std::filesystem::directory_iterator(bin)) {
        auto target = shim_target(entry.path());
        if (!target)
            continue;
        EXPECT_EQ(c.uv, Uv::OnPath) << entry.path() << " is a pip script without uv";
        EXPECT_EQ(*target, (dir / "bin/uv").string()) << entry.path();
    }
    EXPECT_TRUE(venv.uv_calls().empty()); // the environment existed already
}

INSTANTIATE_TEST_SUITE_P(
    Environments, ProjectVenvPips,
    ::testing::Values(PipCase{"without_pip_uv_on_path", Made::WithoutPip, Uv::OnPath},
                      PipCase{"with_pip_uv_on_path", Made::WithPip, Uv::OnPath},
                      PipCase{"only_pip3_uv_on_path", Made::OnlyPip3, Uv::OnPath},
                      PipCase{"without_pip_no_uv", Made::WithoutPip, Uv::Nowhere},
                      PipCase{"with_pip_no_uv", Made::WithPip, Uv::Nowhere},
                      PipCase{"only_pip3_no_uv", Made::OnlyPip3, Uv::Nowhere}),
    [](const ::testing::TestParamInfo<PipCase>& info) { return std::string(info.param.name); });

// Without uv and without any pip the environment can get, no script is written that could not
// run: the set-up fails and says why.
TEST(ProjectVenv, WithoutUvAndWithoutPipTheSetUpFails) {
    TempDir dir;
    VenvDriver venv(dir, {}, Uv::Nowhere);
    const auto root = dir / "project";
    std::string id = venv.register_project(root);
    write_executable(root / ".venv/bin/python", "#!/bin/sh\nexit 1\n");
    EXPECT_EQ(venv.service(id, "setup_project_venv")["error"],
              "Failed to create pip shim: uv not found");
    EXPECT_FALSE(std::filesystem::exists(root / ".venv/bin/pip"));
    EXPECT_FALSE(std::filesystem::exists(root / ".venv/bin/pip3"));
    // Nor can a new environment be made.
    std::string fresh = venv.register_project(dir / "fresh");
    EXPECT_TRUE(venv.service(fresh, "setup_project_venv")["error"].get<std::string>().starts_with(
        "Failed to create venv: "));
}

TEST(ProjectVenv, BrokenEnvironmentsAndRefusals) {
    TempDir dir;
    VenvDriver venv(dir);
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& root)> prepare;
        std::string error; // "" for success; "<python>" stands for the Python path
    };
    const Case cases[] = {
        {"folder without python",
         [](const auto& root) { std::filesystem::create_directories(root / ".venv"); },
         "Project .venv is missing Python at <python>"},
        {"file named .venv", [](const auto& root) { write_text(root / ".venv", "x"); },
         "Project .venv is missing Python at <python>"},
        {"pip already there",
         [](const auto& root) {
             write_executable(root / ".venv/bin/pip", "#!/bin/sh\n");
             write_executable(root / ".venv/bin/python", "#!/bin/sh\nexit 9\n");
         },
         ""},
    };
    for (const Case& c : cases) {
        const auto root = dir / c.name;
        std::string id = venv.register_project(root);
        c.prepare(root);
        const auto python = (root / ".venv/bin/python").string();
        Json status = venv.service(id, "project_venv_status");
        Json answer = venv.service(id, "setup_project_venv");
        if (c.error.empty()) {
            EXPECT_EQ(answer["ok"]["created"], false) << c.name;
            EXPECT_EQ(status["ok"]["python_path"], python) << c.name;
        } else {
            EXPECT_EQ(status["ok"], nullptr) << c.name;
            EXPECT_EQ(answer["error"], "Project .venv is missing Python at " + python) << c.name;
        }
    }
    EXPECT_TRUE(venv.uv_calls().empty());

    // A locked project is refused before anything exists.
    const auto locked = dir / "locked";
    std::string id = venv.register_project(locked);
    write_text(dir / "data" / ("review-" + id + ".json"), "{}");
    EXPECT_EQ(venv.service(id, "setup_project_venv")["error"],
              "Project is locked by an agent turn or pending review");
    EXPECT_FALSE(std::filesystem::exists(locked / ".venv"));
    EXPECT_TRUE(venv.uv_calls().empty());
    EXPECT_EQ(venv.service("00000000-0000-4000-8000-000000000000", "project_venv_status")["error"],
              "Unknown project");

    // A registered project whose folder is gone has no environment to report.
    const auto gone = dir / "gone";
    std::string gone_id = venv.register_project(gone);
    std::filesystem::remove_all(gone);
    Json status = venv.service(gone_id, "project_venv_status");
    ASSERT_TRUE(status.contains("ok")) << status.dump();
    EXPECT_EQ(status["ok"], nullptr);
}

TEST(ProjectVenv, AFailingUvIsQuotedVerbatim) {
    TempDir dir;
    VenvDriver venv(dir, {{"FAKE_UV_FAIL_VENV", "1"}});
    std::string id = venv.register_project(dir / "project");
    EXPECT_EQ(venv.service(id, "setup_project_venv")["error"],
              "uv venv failed: error: Failed to create virtualenv\n  Caused by: no Python found\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "project/.venv"));
}

TEST(ProjectVenv, ShutdownEndsAHangingUvAndRemovesWhatItMade) {
    TempDir dir;
    VenvDriver venv(dir, {{"FAKE_UV_HANG", "1"}});
    std::string id = venv.register_project(dir / "project");
    int request = venv.send_service(id, "setup_project_venv");
    // Wait until uv has made its folder and hangs.
    for (int i = 0; i < 3000 && venv.log().find("hanging") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(venv.log().find("hanging"), std::string::npos);
    ASSERT_TRUE(std::filesystem::exists(dir / "project/.venv"));
    venv.driver().send_line("{\"shutdown\":true}");
    auto answer = venv.driver().wait_for_answer(request, std::chrono::seconds(30));
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["error"], "Backend is shutting down");
    EXPECT_FALSE(std::filesystem::exists(dir / "project/.venv"));
}

// The process ended (as a kill ends it) while uv makes the environment: the folder uv was given
// is the program's own, and the next set-up makes it again; a folder the user put in its place
// meanwhile, with files or empty, is kept and refused as before.
enum class InItsPlace { Nothing, UsersFiles, UsersEmptyFolder };
const char* name_of(InItsPlace replaced) {
    switch (replaced) {
    case InItsPlace::Nothing:
        return "nothing";
    case InItsPlace::UsersFiles:
        return "users_files";
    case InItsPlace::UsersEmptyFolder:
        return "users_empty_folder";
    }
    return "unknown";
}
void PrintTo(InItsPlace replaced, std::ostream* out) {
    *out << name_of(replaced);
}

// One ctest entry per row: the row that makes the environment again runs Python's pip installer,
// the others are quick.
class ProjectVenvCut : public ::testing::TestWithParam<InItsPlace> {};

TEST_P(ProjectVenvCut, AnEnvironmentCutByAKillIsMadeAgainByTheNextSetUp) {
    const InItsPlace replaced = GetParam();
    TempDir dir;
    const auto root = dir / "project";
    std::string id;
    {
        VenvDriver hanging(dir, {{"FAKE_UV_HANG", "1"}});
        id = hanging.register_project(root);
        hanging.send_service(id, "setup_project_venv");
        for (int i = 0; i < 3000 && hanging.log().find("hanging") == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_NE(hanging.log().find("hanging"), std::string::npos);
        ASSERT_EQ(::kill(hanging.driver().pid(), SIGKILL), 0);
        hanging.driver().wait_exit();
    }
    ASSERT_TRUE(std::filesystem::is_directory(root / ".venv"));
    if (replaced != InItsPlace::Nothing) {
        // Made while the program's folder is still there: never the inode it had.
        std::filesystem::create_directory(root / "users-venv");
        if (replaced == InItsPlace::UsersFiles)
            write_text(root / "users-venv/notes.txt", "the user's");
        std::filesystem::remove_all(root / ".venv");
        std::filesystem::rename(root / "users-venv", root / ".venv");
    }
    VenvDriver venv(dir);
    Json answer = venv.service(id, "setup_project_venv");
    if (replaced != InItsPlace::Nothing) {
        EXPECT_EQ(answer["error"],
                  "Project .venv is missing Python at " + (root / ".venv/bin/python").string());
        EXPECT_TRUE(std::filesystem::is_directory(root / ".venv"));
        EXPECT_FALSE(std::filesystem::exists(root / ".venv/bin"));
        if (replaced == InItsPlace::UsersFiles) {
            EXPECT_EQ(read_text(root / ".venv/notes.txt"), "the user's");
        }
        return;
    }
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(answer["ok"]["created"], true);
    EXPECT_TRUE(std::filesystem::exists(root / ".venv/bin/python"));
    EXPECT_TRUE(std::filesystem::exists(root / ".venv/bin/pip"));
    // Nothing of the set-up is left in the data folder.
    for (const auto& entry : std::filesystem::directory_iterator(dir / "data"))
        EXPECT_FALSE(entry.path().filename().string().starts_with("venv-making-")) << entry.path();
}

INSTANTIATE_TEST_SUITE_P(InItsPlace, ProjectVenvCut,
                         ::testing::Values(InItsPlace::Nothing, InItsPlace::UsersFiles,
                                           InItsPlace::UsersEmptyFolder),
                         [](const ::testing::TestParamInfo<InItsPlace>& info) {
                             return std::string(name_of(info.param));
                         });

} // namespace
} // namespace quillora
