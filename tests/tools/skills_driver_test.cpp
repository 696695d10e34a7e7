#include "tests/core/skills/skills_fixture.hpp"
#include "tests/support/driver_session.hpp"
#include "tests/support/flagless_rename_mount.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/test_support.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <random>
#include <thread>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

std::string quote(const fs::path& path) {
    return "'" + path.string() + "'";
}

// The driver's command line on the folders of `root`, output to `root/out.jsonl`.
std::string driver(const fs::path& root) {
    return std::string("'") + QUILLORA_DRIVER_PATH + "' --data " + quote(root / "data") +
           " --home " + quote(root / "home") + " --temp " + quote(root / "temp");
}

std::vector<Json> output_lines(const fs::path& file) {
    std::vector<Json> lines;
    std::istringstream text(testing::read_text(file));
    for (std::string line; std::getline(text, line);)
        lines.push_back(Json::parse(line));
    return lines;
}

Json answer(const std::vector<Json>& lines, int id) {
    for (const auto& line : lines)
        if (line.contains("id") && line["id"] == id)
            return line;
    return Json();
}

std::vector<std::string> log_lines(const std::vector<Json>& lines) {
    std::vector<std::string> log;
    for (const auto& line : lines)
        if (line.value("event", "") == "skills-install-log")
            log.push_back(line["payload"].get<std::string>());
    return log;
}

std::string request(int id, const std::string& command, const Json& args) {
    return Json{{"id", id}, {"command", command}, {"args", args}}.dump();
}

// Runs the driver on `root` with the requests sent one at a time, each after the answer to the
// one before (their ids are 1, 2, ...); returns the driver's output lines.
std::vector<Json> run_in_order(const fs::path& root, const std::vector<std::string>& requests) {
    auto input = root / "in.fifo";
    auto output = root / "out.jsonl";
    std::string script = "mkfifo " + quote(input) + " || exit 1; " + driver(root) + " < " +
                         quote(input) + " > " + quote(output) + " & exec 3> " + quote(input) + "; ";
    for (std::size_t i = 0; i < requests.size(); ++i)
        script += "printf '%s\\n' '" + requests[i] +
                  "' >&3; until grep -qs '\"id\":" + std::to_string(i + 1) + ",' " + quote(output) +
                  "; do sleep 0.05; done; ";
    script += "exec 3>&-; wait";
    EXPECT_EQ(testing::shell_transcript(script), "");
    return output_lines(output);
}

class ProxyFreeEnvironment {
  public:
    ProxyFreeEnvironment() {
        for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                                 "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"})
            ::unsetenv(name);
    }
    ~ProxyFreeEnvironment() {
        ::unsetenv("QUILLORA_SKILLS_ARCHIVE_URLS");
        ::unsetenv("QUILLORA_SKILLS_RAW_BASES");
    }
};

// A skills repository with `count` skills archived the way the code host serves it.
std::string skills_archive(const fs::path& repo, int count, const std::string& version) {
    for (int i = 0; i < count; ++i) {
        auto folder = repo / "scientific-skills" / fmt::format("skill-{:03}", i);
        write_text(folder / "SKILL.md", "# Skill " + std::to_string(i) + " " + version + "\n");
        write_text(folder / "data.txt", std::string(20000, char('a' + i % 26)) + version);
    }
    EXPECT_EQ(testing::shell_transcript(
                  "cd " + quote(repo) +
                  " && git init -q && git add -A && git -c user.name=t -c user.email=t@t "
                  "commit -qm " +
                  version +
                  " && git archive --format=tar.gz "
                  "--prefix=scientific-agent-skills-main/ HEAD > ../" +
                  version + ".tar.gz"),
              "");
    return testing::read_text(repo.parent_path() / (version + ".tar.gz"));
}

TEST(SkillsDriver, ManagesSkillsOnRealFolders) {
    TempDir dir;
    ProxyFreeEnvironment environment;
    testing::LoopbackServer server;
    server.server().Get("/base2/remote/skill.md",
                        [](const httplib::Request&, httplib::Response& response) {
                            response.set_content("# Remote\n", "text/markdown");
                        });
    server.start();
    ::setenv("QUILLORA_SKILLS_RAW_BASES",
             (server.url("/base1") + " " + server.url("/base2")).c_str(), 1);
    auto pack = dir / "pack";
    write_text(pack / "Data Viz" / "SKILL.md", "# Viz\n\nCharts.\n");
    write_text(pack / "group" / "rdkit" / "SKILL.md", "# RDKit\n");
    auto root = dir / "home" / ".agents" / "skills";
    auto out = run_in_order(
        dir.path(), {request(1, "get_skill_categories", Json::object()),
                     request(2, "import_skill_from_folder", {{"sourcePath", pack.string()}}),
                     request(3, "check_skills_installed", {{"projectPath", nullptr}}),
                     request(4, "list_installed_skills", Json::object()),
                     request(5, "get_skill_content", {{"skillFolder", "rdkit"}}),
                     request(6, "get_skill_content", {{"skillFolder", "remote"}}),
                     request(7, "get_skill_content", {{"skillFolder", "../x"}}),
                     request(8, "check_skills_installed", {{"projectPath", "relative"}}),
                     request(9, "delete_installed_skill", {{"skillFolder", "rdkit"}}),
                     request(10, "uninstall_scientific_skills", {{"projectPath", ""}})});
    EXPECT_EQ(answer(out, 1)["ok"].size(), 16u);
    auto imported = answer(out, 2)["ok"];
    ASSERT_EQ(imported.size(), 2u) << answer(out, 2).dump();
    EXPECT_EQ(imported[0], Json::parse(R"({"id":"data-viz","name":"Viz","domain":"data",
                                            "description":"Charts.","folder":"data-viz"})"));
    EXPECT_EQ(testing::shell_transcript("diff -r " + quote(pack / "Data Viz") + " " +
                                        quote(root / "data-viz")),
              "");
    EXPECT_EQ(answer(out, 3)["ok"].dump(),
              R"({"installed":true,"location":")" + root.string() + R"(","skill_count":2})");
    EXPECT_EQ(answer(out, 4)["ok"][0]["name"], "RDKit");
    EXPECT_EQ(answer(out, 5)["ok"], "# RDKit\n");
    EXPECT_EQ(answer(out, 6)["ok"], "# Remote\n");
    EXPECT_EQ(answer(out, 7)["error"], "Invalid skill folder name");
    EXPECT_EQ(answer(out, 8)["error"], "Project path must be absolute");
    EXPECT_EQ(answer(out, 9)["ok"], nullptr);
    EXPECT_FALSE(fs::exists(root / "rdkit"));
    EXPECT_EQ(answer(out, 10)["error"], "Project path must be absolute");
    EXPECT_TRUE(fs::exists(root / "data-viz"));
}

TEST(SkillsDriver, AKilledImportLeavesTheSelectionUntouched) {
    TempDir dir;
    auto pack = dir / "pack";
    for (int i = 0; i < 60; ++i)
        for (int f = 0; f < 10; ++f)
            write_text(pack / fmt::format("skill-{}", i) / fmt::format("file-{}.bin", f),
                       std::string(50000, char('a' + (i + f) % 26)));
    for (int i = 0; i < 60; ++i)
        write_text(pack / fmt::format("skill-{}", i) / "SKILL.md", "# S\n");
    ASSERT_EQ(testing::shell_transcript("cp -a " + quote(pack) + " " + quote(dir / "pristine")),
              "");
    std::mt19937 random(std::random_device{}());
    for (int round = 0; round < 3; ++round) {
        int delay_ms = int(random() % 150);
        std::string line = request(1, "import_skill_from_folder", {{"sourcePath", pack.string()}});
        testing::shell_transcript(
            "printf '%s\\n' '" + line + "' | " + driver(dir.path()) +
            " > /dev/null & pid=$!; until [ -d " + quote(dir / "home" / ".agents" / "skills") +
            " ]; do sleep 0.005; done; sleep " + fmt::format("{:.3f}", delay_ms / 1000.0) +
            "; kill -9 $pid; wait $pid");
        EXPECT_EQ(
            testing::shell_transcript("diff -r " + quote(dir / "pristine") + " " + quote(pack)), "")
            << "killed after " << delay_ms << " ms";
    }
}

// Whether a staging folder in `agents` (beside the skills root) holds `relative` among its new
// copies.
bool staged_exists(const fs::path& agents, const fs::path& relative) {
    if (!fs::is_directory(agents))
        return false;
    return std::ranges::any_of(testing::names_in(agents), [&](const std::string& name) {
        return name.starts_with(".skills-installing-") &&
               fs::exists(agents / name / "staged" / relative);
    });
}

// The stop comes while an import copies a large skill after a small one: the driver ends within
// 2 s of it, the import answers "Backend is shutting down", and neither skill is installed (both
// copies, the whole one and the one cut short, stayed in the staging folder).
TEST(SkillsDriver, TheStopEndsAnImportAndRemovesWhatItCopied) {
    using namespace std::chrono_literals;
    TempDir dir;
    auto pack = dir / "pack";
    write_text(pack / "a-small" / "SKILL.md", "# Small\n");
    write_text(pack / "b-large" / "SKILL.md", "# Large\n");
    testing::write_many_files(pack / "b-large" / "files", 40000);
    auto installed = dir / "driver" / "home" / ".agents" / "skills";
    fs::create_directories(dir / "driver" / "home");
    using Stop = testing::DriverSession::Stop;
    for (Stop stop : {Stop::Term, Stop::InputEnd}) {
        SCOPED_TRACE(testing::DriverSession::stop_name(stop));
        testing::DriverSession driver(dir / "driver");
        int request = driver.send("import_skill_from_folder", {{"sourcePath", pack.string()}});
        ASSERT_TRUE(testing::eventually(
            [&] { return staged_exists(installed.parent_path(), "b-large/files"); }, 60s));
        auto stopped_at = driver.stop(stop);
        EXPECT_EQ(driver.wait_exit(20s), 0) << driver.stderr_text();
        // The end of input first gives the import its second of grace, in which the copy goes on
        // and leaves more to remove; a loaded sanitizer build then needs longer than a signal's 2
        // s.
        EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, testing::k_stop_bound);
        auto answer = driver.wait_for_answer(request, 0ms);
        ASSERT_TRUE(answer);
        EXPECT_EQ((*answer)["error"], "Backend is shutting down");
        EXPECT_TRUE(fs::is_empty(installed));
    }
}

// A driver that pauses the first time a skills replacement reaches `step` (--pause-at), so that
// a test can stop or kill it there.
class SkillPause {
  public:
    SkillPause(fs::path folder, std::string step)
        : m_folder(std::move(folder)), m_step(std::move(step)) {
        fs::create_directories(m_folder);
    }
    testing::DriverOptions options() const {
        testing::DriverOptions options;
        options.flags = {"--pause-at", m_step, "--pause-folder", m_folder.string()};
        return options;
    }
    bool reached() const {
        return testing::eventually([&] { return fs::exists(m_folder / "paused"); },
                                   std::chrono::seconds(60));
    }
    // Whether the driver's shutdown has begun (within a minute).
    [[nodiscard]] bool stopping() const {
        return testing::eventually([&] { return fs::exists(m_folder / "stopping"); },
                                   std::chrono::seconds(60));
    }
    void resume() const { write_text(m_folder / "resume", ""); }

  private:
    fs::path m_folder;
    std::string m_step;
};

// Stops the paused driver that way and lets it go on once the shutdown has begun (the driver
// says so in the pause folder; the end of input gives running requests a second first), so that
// the command hears the stop at its next step and what it still does (the removal's half second
// after the stop, its answer) has nearly all of the two seconds before the process ends.
void stop_then_resume(testing::DriverSession& driver, testing::DriverSession::Stop stop,
                      const SkillPause& pause) {
    driver.stop(stop);
    EXPECT_TRUE(pause.stopping());
    pause.resume();
}

// The next start settles what a run left beside the skills root; the skills stay as they were.
void next_start_settles(const testing::Reimport& fixture) {
    testing::DriverSession next(fixture.base);
    EXPECT_TRUE(
        testing::eventually([&] { return fixture.stagings().empty(); }, std::chrono::seconds(60)))
        << fmt::format("{}", fmt::join(fixture.stagings(), " "));
    next.close_input();
    EXPECT_EQ(next.wait_exit(), 0);
}

// Where the runs of a skills test lie: the test's folder, or for the moment an installed skill is
// set aside (which only a file system that cannot swap two entries in one step has) a mount that
// refuses rename flags; nothing when no such mount can be made here.
class RunPlace {
  public:
    explicit RunPlace(const fs::path& dir) : m_dir(dir) {
        if (!testing::flagless_rename_mount_unavailable()) {
            auto mount =
                testing::FlaglessRenameMount::mount(dir / "flagless-backing", dir / "flagless");
            if (mount)
                m_mount.emplace(std::move(*mount));
        }
    }
    std::optional<fs::path> base(std::string_view step, int run) const {
        auto name = fmt::format("run-{}", run);
        if (step != "skill-set-aside")
            return m_dir / name;
        if (!m_mount)
            return std::nullopt;
        return m_mount->path() / name;
    }

  private:
    fs::path m_dir;
    std::optional<testing::FlaglessRenameMount> m_mount;
};

// A re-import of `a` and `b` over one or two installed skills, stopped by SIGTERM or the end of
// input while the new copies are made (the large one's copy would run far longer), once the first
// installed skill is set aside (on a file system that cannot swap it in one step), once it is
// replaced, or before the staging folder goes: every installed skill is whole afterwards, the old
// copy (with the user's own file) while copies were made, the new one once the replacing had
// begun, and the next start leaves them so.
TEST(SkillsDriver, AStoppedReimportLeavesEachInstalledSkillWhole) {
    using namespace std::chrono_literals;
    using Stop = testing::DriverSession::Stop;
    TempDir dir;
    auto large = dir / "large";
    testing::Reimport::write_pack(large, 10000);
    auto small = dir / "small";
    testing::Reimport::write_pack(small, 200);
    struct Moment {
        const char* step;
        bool replaced;
    };
    const std::vector<Moment> moments = {{"skill-copy", false},
                                         {"skill-set-aside", true},
                                         {"skill-replaced", true},
                                         {"staging-removal", true}};
    RunPlace place(dir.path());
    int run = 0;
    for (int installed : {1, 2}) {
        for (Stop stop : {Stop::Term, Stop::InputEnd}) {
            for (const auto& moment : moments) {
                SCOPED_TRACE(fmt::format("{}, {}, {} installed", moment.step,
                                         testing::DriverSession::stop_name(stop), installed));
                auto base = place.base(moment.step, ++run);
                if (!base)
                    continue;
                testing::Reimport fixture(*base, moment.replaced ? small : large, installed);
                SkillPause pause(fixture.base / "pause", moment.step);
                {
                    testing::DriverSession driver(fixture.base, pause.options());
                    int request = driver.send("import_skill_from_folder",
                                              {{"sourcePath", fixture.pack.string()}});
                    ASSERT_TRUE(pause.reached()) << driver.stderr_text();
                    stop_then_resume(driver, stop, pause);
                    EXPECT_EQ(driver.wait_exit(30s), 0) << driver.stderr_text();
                    auto answer = driver.wait_for_answer(request, 0ms);
                    ASSERT_TRUE(answer);
                    if (moment.replaced)
                        EXPECT_EQ((*answer)["ok"].size(), 2u) << answer->dump();
                    else
                        EXPECT_EQ((*answer)["error"], "Backend is shutting down");
                }
                std::string b_before = installed == 2 ? "old" : "absent";
                EXPECT_EQ(fixture.state_of("a"), moment.replaced ? "new" : "old");
                EXPECT_EQ(fixture.state_of("b"), moment.replaced ? "new" : b_before);
                next_start_settles(fixture);
                EXPECT_EQ(fixture.state_of("a"), moment.replaced ? "new" : "old");
                EXPECT_EQ(fixture.state_of("b"), moment.replaced ? "new" : b_before);
            }
        }
    }
}

// A re-import killed while the first installed skill is set aside (its name empty, on a file
// system that cannot swap it in one step) or once it is replaced: the next start puts the
// set-aside copy back and removes the staging folder, so that every skill is whole, the old copy
// or the new one.
TEST(SkillsDriver, TheNextStartSettlesAKilledReimport) {
    using namespace std::chrono_literals;
    TempDir dir;
    auto pack = dir / "pack";
    testing::Reimport::write_pack(pack, 200);
    RunPlace place(dir.path());
    int run = 0;
    for (int installed : {1, 2}) {
        for (std::string step : {"skill-set-aside", "skill-replaced"}) {
            SCOPED_TRACE(fmt::format("{}, {} installed", step, installed));
            auto base = place.base(step, ++run);
            if (!base)
                continue;
            testing::Reimport fixture(*base, pack, installed);
            SkillPause pause(fixture.base / "pause", step);
            {
                testing::DriverSession driver(fixture.base, pause.options());
                driver.send("import_skill_from_folder", {{"sourcePath", pack.string()}});
                ASSERT_TRUE(pause.reached()) << driver.stderr_text();
                ASSERT_EQ(::kill(driver.pid(), SIGKILL), 0);
                EXPECT_EQ(driver.wait_exit(30s), -1);
            }
            std::string b_before = installed == 2 ? "old" : "absent";
            bool aside = step == "skill-set-aside";
            EXPECT_EQ(fixture.state_of("a"), aside ? "absent" : "new");
            EXPECT_EQ(fixture.state_of("b"), b_before);
            EXPECT_EQ(fixture.stagings().size(), 1u);
            next_start_settles(fixture);
            EXPECT_EQ(fixture.state_of("a"), aside ? "old" : "new");
            EXPECT_EQ(fixture.state_of("b"), b_before);
        }
    }
}

// The search of a chosen folder of 10,000 empty folders hears the stop: the import answers
// "Backend is shutting down" (a search run to its end would answer that the folder holds no
// skills) and creates nothing.
TEST(SkillsDriver, TheStopEndsTheSearchForSkills) {
    using namespace std::chrono_literals;
    using Stop = testing::DriverSession::Stop;
    TempDir dir;
    auto chosen = dir / "chosen";
    for (int i = 0; i < 100; ++i)
        for (int j = 0; j < 100; ++j)
            fs::create_directories(chosen / std::to_string(i) / std::to_string(j));
    for (Stop stop : {Stop::Term, Stop::InputEnd}) {
        SCOPED_TRACE(testing::DriverSession::stop_name(stop));
        auto base = dir / testing::DriverSession::stop_name(stop);
        SkillPause pause(base / "pause", "skill-search");
        testing::DriverSession driver(base, pause.options());
        int request = driver.send("import_skill_from_folder", {{"sourcePath", chosen.string()}});
        ASSERT_TRUE(pause.reached()) << driver.stderr_text();
        stop_then_resume(driver, stop, pause);
        EXPECT_EQ(driver.wait_exit(30s), 0) << driver.stderr_text();
        auto answer = driver.wait_for_answer(request, 0ms);
        ASSERT_TRUE(answer);
        EXPECT_EQ((*answer)["error"], "Backend is shutting down");
        EXPECT_FALSE(fs::exists(base / "home" / ".agents"));
    }
}

TEST(SkillsDriver, InstallsTheSetWithItsLogInOrder) {
    TempDir dir;
    ProxyFreeEnvironment environment;
    testing::LoopbackServer server;
    auto archive = skills_archive(dir / "repo", 3, "v1");
    server.server().Get("/archive", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(archive, "application/gzip");
    });
    server.server().Get("/missing", [](const httplib::Request&, httplib::Response& response) {
        response.status = 404;
    });
    server.start();
    ::setenv("QUILLORA_SKILLS_ARCHIVE_URLS",
             (server.url("/missing") + " " + server.url("/archive") + " " + server.url("/archive"))
                 .c_str(),
             1);
    auto run = testing::run_driver(
        dir.path(), request(1, "install_scientific_skills_global", Json::object()) + "\n");
    auto reply = answer(run.lines, 1);
    auto root = dir / "home" / ".agents" / "skills";
    ASSERT_TRUE(reply.contains("ok")) << reply.dump();
    EXPECT_EQ(reply["ok"],
              (Json{{"success", true},
                    {"skills_installed", 3},
                    {"target_dir", root.string()},
                    {"message", "Successfully installed 3 skills to " + root.string()}}));
    auto log = log_lines(run.lines);
    std::vector<std::string> steps;
    for (const auto& line : log)
        if (!line.starts_with("Download progress"))
            steps.push_back(line);
    EXPECT_EQ(
        steps,
        (std::vector<std::string>{
            "Target directory: " + root.string(), "Checking directory permissions...",
            "Directory permissions OK", "Downloading skills...",
            "Using system proxy settings when available", "Download attempt 1/3 (GitHub archive)",
            "Downloading from GitHub archive...",
            "GitHub archive failed: Download failed with status: 404 Not Found",
            "Download attempt 1/3 (GitHub codeload)", "Downloading from GitHub codeload...",
            "Download complete", "Copying skills...", "Copied 3 skills", "Cleanup complete"}));
    EXPECT_NE(run.stderr_text.find("[skills] Copied 3 skills\n"), std::string::npos);
    auto oracle = dir / "oracle";
    fs::create_directories(oracle);
    EXPECT_EQ(
        testing::shell_transcript("tar -xzf " + quote(dir / "v1.tar.gz") + " -C " + quote(oracle)),
        "");
    EXPECT_EQ(testing::shell_transcript(
                  "diff -r " +
                  quote(oracle / "scientific-agent-skills-main" / "scientific-skills") + " " +
                  quote(root)),
              "");
    EXPECT_TRUE(fs::is_empty(dir / "temp"));
}

// On a file system that refuses the no-replace rename (as the NFS client and 9p do; here a FUSE
// mount holding the home and temporary folders), the set installs, and installs again over
// itself: every skill is the new one, and nothing is left in the temporary folder.
TEST(SkillsDriver, InstallsWhereTheFileSystemRefusesTheNoReplaceFlag) {
    if (auto why = testing::flagless_rename_mount_unavailable())
        GTEST_SKIP() << *why;
    TempDir dir;
    ProxyFreeEnvironment environment;
    auto mount = testing::FlaglessRenameMount::mount(dir / "backing", dir / "mount");
    ASSERT_TRUE(mount) << mount.error();
    testing::LoopbackServer server;
    std::string archive = skills_archive(dir / "v1", 3, "v1");
    server.server().Get("/archive", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(archive, "application/gzip");
    });
    server.start();
    ::setenv("QUILLORA_SKILLS_ARCHIVE_URLS",
             (server.url("/archive") + " " + server.url("/archive") + " " + server.url("/archive"))
                 .c_str(),
             1);
    auto root = mount->path() / "home" / ".agents" / "skills";
    for (std::string version : {"v1", "v2"}) {
        SCOPED_TRACE(version);
        if (version == "v2")
            archive = skills_archive(dir / "v2", 3, "v2");
        auto run = testing::run_driver(
            mount->path(), request(1, "install_scientific_skills_global", Json::object()) + "\n");
        auto reply = answer(run.lines, 1);
        ASSERT_TRUE(reply.contains("ok")) << reply.dump() << run.stderr_text;
        EXPECT_EQ(reply["ok"]["skills_installed"], 3);
        EXPECT_EQ(testing::read_text(root / "skill-002" / "SKILL.md"),
                  "# Skill 2 " + version + "\n");
        EXPECT_TRUE(fs::is_empty(mount->path() / "temp"));
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root))
            names.push_back(entry.path().filename().string());
        std::ranges::sort(names);
        EXPECT_EQ(names, (std::vector<std::string>{"skill-000", "skill-001", "skill-002"}));
    }
}

// A sparse member pointing past its size and a file 25,000 folders deep are refused, each as a
// failed location; an honest sparse file installs. Nothing large is written, nothing outside,
// and the temporary folder is empty afterwards.
TEST(SkillsDriver, HostileArchivesAreRefusedAndLeaveNothingBehind) {
    TempDir dir;
    ProxyFreeEnvironment environment;
    testing::LoopbackServer server;
    auto archives = dir / "archives";
    write_text(dir / "outside" / "sentinel.txt", "keep");
    EXPECT_EQ(testing::shell_transcript("python3 " +
                                        quote(fs::path(QUILLORA_SOURCE_DIR) / "tests" / "fixtures" /
                                              "skills" / "make_archive.py") +
                                        " " + quote(archives) + " " + quote(dir / "outside")),
              "");
    server.server().Get(R"(/(\w+))", [&](const httplib::Request& request,
                                         httplib::Response& response) {
        response.set_content(testing::read_text(archives / (request.matches[1].str() + ".tar.gz")),
                             "application/gzip");
    });
    server.start();
    ::setenv("QUILLORA_SKILLS_ARCHIVE_URLS",
             (server.url("/sparse_past_size") + " " + server.url("/deep") + " " +
              server.url("/sparse_honest"))
                 .c_str(),
             1);
    auto run = testing::run_driver(
        dir.path(), request(1, "install_scientific_skills_global", Json::object()) + "\n");
    auto reply = answer(run.lines, 1);
    ASSERT_TRUE(reply.contains("ok")) << reply.dump();
    EXPECT_EQ(reply["ok"]["skills_installed"], 1);
    std::vector<std::string> failures;
    for (const auto& line : log_lines(run.lines))
        if (line.find(" failed: ") != std::string::npos)
            failures.push_back(line.substr(0, 140));
    std::string deep = "GitHub codeload failed: Failed to extract tarball: entry name too long "
                       "for the file system: scientific-agent-skills-main/d/d/d/d/d/d/d/d/d/d/";
    EXPECT_EQ(failures, (std::vector<std::string>{
                            "GitHub archive failed: Failed to extract tarball: "
                            "scientific-agent-skills-main/skills/x/evil.bin: data beyond the "
                            "entry's size",
                            deep.substr(0, 140)}));
    EXPECT_EQ(log_lines(run.lines).back(), "Cleanup complete");
    EXPECT_TRUE(fs::is_empty(dir / "temp"));
    auto root = dir / "home" / ".agents" / "skills";
    EXPECT_EQ(fs::file_size(root / "x" / "holes.bin"), (1u << 20) + 4096u);
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(dir.path(), error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_regular_file()) {
            EXPECT_LT(it->file_size(), 4u << 20) << it->path();
        }
    }
    EXPECT_EQ(testing::read_text(dir / "outside" / "sentinel.txt"), "keep");
}

TEST(SkillsDriver, TheShutdownLineEndsAStalledInstallation) {
    TempDir dir;
    ProxyFreeEnvironment environment;
    testing::LoopbackServer server;
    std::atomic<bool> release{false};
    server.server().Get("/stall", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(
            1000, "application/gzip", [&](std::size_t, std::size_t, httplib::DataSink& sink) {
                while (!release && sink.is_writable())
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                return false;
            });
    });
    server.start();
    ::setenv(
        "QUILLORA_SKILLS_ARCHIVE_URLS",
        (server.url("/stall") + " " + server.url("/stall") + " " + server.url("/stall")).c_str(),
        1);
    std::string line = request(1, "install_scientific_skills_global", Json::object());
    auto started = std::chrono::steady_clock::now();
    auto out_file = quote(dir / "out.jsonl");
    EXPECT_EQ(testing::shell_transcript(
                  "(printf '%s\\n' '" + line + "'; until grep -qs 'Downloading from' " + out_file +
                  "; do sleep 0.05; done; printf '{\"shutdown\":true}\\n') | " +
                  driver(dir.path()) + " > " + out_file + " 2> /dev/null"),
              "");
    release = true;
    auto out = output_lines(dir / "out.jsonl");
    EXPECT_EQ(answer(out, 1)["error"], "Backend is shutting down");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    for (const auto& log : log_lines(out))
        EXPECT_FALSE(log.starts_with("Cleanup")) << log;
    EXPECT_TRUE(fs::is_empty(dir / "temp"));
}

// One skill beside a 20,000-file folder that the installation leaves in its temporary tree; the
// shutdown line comes once the skill is copied, while that tree is being removed. The driver
// exits within 5 seconds (a deadline, after which it is killed and the test fails), and the next
// start removes whatever was left.
TEST(SkillsDriver, ShutdownDuringTheRemovalOfALargeTreeLeavesItToTheNextStart) {
    TempDir dir;
    ProxyFreeEnvironment environment;
    testing::LoopbackServer server;
    auto archive_path = dir / "large.tar.gz";
    write_text(dir / "large.py", R"(import io, sys, tarfile
tar = tarfile.open(sys.argv[1], 'w:gz')
def add(name, data=None):
    info = tarfile.TarInfo('scientific-agent-skills-main/' + name)
    if data is None:
        info.type = tarfile.DIRTYPE
        info.mode = 0o755
    else:
        info.size = len(data)
    tar.addfile(info, io.BytesIO(data or b''))
for folder in ('', 'skills', 'skills/big', 'data'):
    add(folder)
add('skills/big/SKILL.md', b'# Big\n')
for d in range(200):
    add('data/d%03d' % d)
    for f in range(100):
        add('data/d%03d/f%03d.txt' % (d, f), b'x')
tar.close()
)");
    ASSERT_EQ(
        testing::shell_transcript("python3 " + quote(dir / "large.py") + " " + quote(archive_path)),
        "");
    auto archive = testing::read_text(archive_path);
    server.server().Get("/large", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(archive, "application/gzip");
    });
    server.start();
    ::setenv(
        "QUILLORA_SKILLS_ARCHIVE_URLS",
        (server.url("/large") + " " + server.url("/large") + " " + server.url("/large")).c_str(),
        1);
    {
        testing::DriverSession driver(dir.path());
        int id = driver.send("install_scientific_skills_global");
        auto copied = driver.wait_for(
            [](const Json& line) {
                return line.value("event", "") == "skills-install-log" &&
                       line["payload"] == "Copied 1 skills";
            },
            std::chrono::seconds(300));
        ASSERT_TRUE(copied) << driver.stderr_text();
        driver.send_line(R"({"shutdown":true})");
        driver.close_input();
        EXPECT_EQ(driver.wait_exit(testing::k_stop_bound), 0);
        auto reply = driver.wait_for_answer(id, std::chrono::milliseconds(0));
        ASSERT_TRUE(reply);
        EXPECT_EQ((*reply)["ok"]["skills_installed"], 1) << reply->dump();
        EXPECT_TRUE(fs::exists(dir / "home" / ".agents" / "skills" / "big" / "SKILL.md"));
    }
    // The next start sweeps it in the background; the end of its input would stop the sweep.
    testing::DriverSession next(dir.path());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::is_empty(dir / "temp") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(fs::is_empty(dir / "temp"));
    next.close_input();
    EXPECT_EQ(next.wait_exit(), 0);
}

TEST(SkillsDriver, AKilledReplacementLeavesEverySkillWholeAndTheNextRunSucceeds) {
    TempDir dir;
    ProxyFreeEnvironment environment;
    testing::LoopbackServer server;
    auto old_archive = skills_archive(dir / "old", 40, "old");
    auto new_archive = skills_archive(dir / "new", 40, "new");
    auto root = dir / "home" / ".agents" / "skills";
    // The old copies, installed by hand, and a local skill the archive does not hold.
    fs::create_directories(root);
    ASSERT_EQ(testing::shell_transcript("cp -a " + quote(dir / "old" / "scientific-skills") +
                                        "/. " + quote(root)),
              "");
    write_text(root / "local" / "SKILL.md", "# Local\n");
    server.server().Get("/new", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(new_archive, "application/gzip");
    });
    server.start();
    ::setenv("QUILLORA_SKILLS_ARCHIVE_URLS",
             (server.url("/new") + " " + server.url("/new") + " " + server.url("/new")).c_str(), 1);
    std::string line = request(1, "install_scientific_skills_global", Json::object());
    std::mt19937 random(std::random_device{}());
    for (int round = 0; round < 2; ++round) {
        int delay_ms = int(random() % 40);
        testing::shell_transcript("printf '%s\\n' '" + line + "' | " + driver(dir.path()) + " 2> " +
                                  quote(dir / "err.txt") + " > /dev/null & pid=$!; " +
                                  "for i in $(seq 500); do grep -q 'Copying skills' " +
                                  quote(dir / "err.txt") + " && break; sleep 0.01; done; sleep " +
                                  fmt::format("{:.3f}", delay_ms / 1000.0) +
                                  "; kill -9 $pid; wait $pid; true");
        for (int i = 0; i < 40; ++i) {
            auto name = fmt::format("skill-{:03}", i);
            auto skill = root / name;
            if (!fs::exists(skill)) {
                // Its old copy is set aside in the staging folder, for the next start to put back.
                bool has_backup = false;
                for (const auto& entry : fs::directory_iterator(root.parent_path()))
                    has_backup |=
                        entry.path().filename().string().starts_with(".skills-installing-") &&
                        fs::exists(entry.path() / "aside" / name / "SKILL.md");
                EXPECT_TRUE(has_backup) << name << " is gone without a backup";
                continue;
            }
            auto old_copy = dir / "old" / "scientific-skills" / name;
            auto new_copy = dir / "new" / "scientific-skills" / name;
            bool whole =
                testing::shell_transcript("diff -r " + quote(old_copy) + " " + quote(skill)) ==
                    "" ||
                testing::shell_transcript("diff -r " + quote(new_copy) + " " + quote(skill)) == "";
            EXPECT_TRUE(whole) << name << " after " << delay_ms << " ms";
        }
        EXPECT_EQ(testing::read_text(root / "local" / "SKILL.md"), "# Local\n");
    }
    auto run = testing::run_driver(dir.path(), line + "\n");
    ASSERT_TRUE(answer(run.lines, 1).contains("ok")) << answer(run.lines, 1).dump();
    for (int i = 0; i < 40; ++i) {
        auto name = fmt::format("skill-{:03}", i);
        EXPECT_EQ(testing::shell_transcript("diff -r " +
                                            quote(dir / "new" / "scientific-skills" / name) + " " +
                                            quote(root / name)),
                  "");
    }
}

} // namespace
} // namespace quillora
