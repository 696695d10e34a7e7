// The skills driver on real folders: imports from a chosen folder, stopped and killed ones, and
// what the next start settles.

#include "tests/core/skills/skills_fixture.hpp"
#include "tests/support/driver_pause.hpp"
#include "tests/support/driver_session.hpp"
#include "tests/support/flagless_rename_mount.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/test_support.hpp"
#include "tests/tools/skills_driver_support.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <random>
#include <thread>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::answer;
using testing::driver;
using testing::ProxyFreeEnvironment;
using testing::quote;
using testing::request;
using testing::run_in_order;
using testing::TempDir;
using testing::write_text;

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

// The stop comes while an import copies its second skill, the first one's copy whole in the
// staging folder: the driver holds the import before the second copy until the stop has begun, so
// that the copy hears it. The driver ends within the stop's bound, the import answers "Backend is
// shutting down", and neither skill is installed (both copies, the whole one and the one cut
// short, stayed in the staging folder, which goes).
TEST(SkillsDriver, TheStopEndsAnImportAndRemovesWhatItCopied) {
    using namespace std::chrono_literals;
    TempDir dir;
    auto pack = dir / "pack";
    write_text(pack / "a-small" / "SKILL.md", "# Small\n");
    write_text(pack / "b-large" / "SKILL.md", "# Large\n");
    testing::write_many_files(pack / "b-large" / "files", 20);
    auto installed = dir / "driver" / "home" / ".agents" / "skills";
    fs::create_directories(dir / "driver" / "home");
    using Stop = testing::DriverSession::Stop;
    for (Stop stop : {Stop::Term, Stop::InputEnd}) {
        SCOPED_TRACE(testing::DriverSession::stop_name(stop));
        testing::DriverPause pause(dir / "pause", "skill-copy@2");
        pause.reset();
        testing::DriverSession driver(dir / "driver", pause.options());
        int request = driver.send("import_skill_from_folder", {{"sourcePath", pack.string()}});
        ASSERT_TRUE(pause.reached()) << driver.stderr_text();
        EXPECT_TRUE(staged_exists(installed.parent_path(), "a-small/SKILL.md"));
        auto stopped_at = pause.stop_then_resume(driver, stop);
        EXPECT_EQ(driver.wait_exit(testing::k_stop_bound), 0) << driver.stderr_text();
        EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, testing::k_stop_bound);
        auto answer = driver.wait_for_answer(request, 0ms);
        ASSERT_TRUE(answer) << driver.stderr_text();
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

// Where a run of a skills test lies: the test's folder, or for the moment an installed skill is
// set aside (which only a file system that cannot swap two entries in one step has) a mount that
// refuses rename flags; nothing when no such mount can be made here.
class RunPlace {
  public:
    RunPlace(const fs::path& dir, std::string_view step) : m_dir(dir), m_step(step) {
        if (m_step == "skill-set-aside" && !testing::flagless_rename_mount_unavailable()) {
            auto mount =
                testing::FlaglessRenameMount::mount(dir / "flagless-backing", dir / "flagless");
            if (mount)
                m_mount.emplace(std::move(*mount));
        }
    }
    std::optional<fs::path> base() const {
        if (m_step != "skill-set-aside")
            return m_dir / "run";
        if (!m_mount)
            return std::nullopt;
        return m_mount->path() / "run";
    }

  private:
    fs::path m_dir;
    std::string m_step;
    std::optional<testing::FlaglessRenameMount> m_mount;
};

// One run of a re-import of `a` and `b`: how many of them were installed, the step it is held at
// (and whether the replacing had begun there), and how it is stopped (none: it is killed).
struct ReimportRun {
    int installed;
    const char* step;
    bool replaced;
    std::optional<testing::DriverSession::Stop> stop;
};
void PrintTo(const ReimportRun& run, std::ostream* out) {
    *out << run.step << ", "
         << (run.stop ? testing::DriverSession::stop_name(*run.stop) : "SIGKILL") << ", "
         << run.installed << " installed";
}
// "skill-set-aside", end of input, 2 installed -> "skill_set_aside_input_end_2_installed"
std::string run_name(const ::testing::TestParamInfo<ReimportRun>& info) {
    std::string name = info.param.step;
    std::ranges::replace(name, '-', '_');
    if (info.param.stop)
        name += info.param.stop == testing::DriverSession::Stop::Term ? "_sigterm" : "_input_end";
    return name + "_" + std::to_string(info.param.installed) + "_installed";
}

// The folders of one re-import run, made before its test: the pack of `a` and `b` (200 files
// each), the skills installed before it, on a file system of its own where its step needs one,
// and the pause that holds the driver at that step.
class ReimportRunTest : public ::testing::TestWithParam<ReimportRun> {
  protected:
    void SetUp() override {
        testing::Reimport::write_pack(m_dir / "pack", 200);
        m_place.emplace(m_dir.path(), GetParam().step);
        auto base = m_place->base();
        if (!base)
            GTEST_SKIP() << "no file system that refuses rename flags can be mounted here";
        m_fixture.emplace(*base, m_dir / "pack", GetParam().installed);
        m_pause.emplace(m_fixture->base / "pause", GetParam().step);
    }

    TempDir m_dir;
    std::optional<RunPlace> m_place;
    std::optional<testing::Reimport> m_fixture;
    std::optional<SkillPause> m_pause;
};

// A re-import of `a` and `b` over one or two installed skills, stopped by SIGTERM or the end of
// input while the new copies are made (held at the first copy until the stop has begun), once the
// first installed skill is set aside (on a file system that cannot swap it in one step), once it is
// replaced, or before the staging folder goes: every installed skill is whole afterwards, the old
// copy (with the user's own file) while copies were made, the new one once the replacing had
// begun, and the next start leaves them so (a run whose work after the stop outlasted the stop's
// deadline gets no answer, and each skill is whole once the next start has settled it). Each run
// is a test of its own, with its own folders and drivers, held at a known step by its pause.
class SkillsDriverStops : public ReimportRunTest {};

std::vector<ReimportRun> stopped_reimports() {
    using Stop = testing::DriverSession::Stop;
    std::vector<ReimportRun> runs;
    for (int installed : {1, 2})
        for (Stop stop : {Stop::Term, Stop::InputEnd})
            for (auto [step, replaced] :
                 {std::pair{"skill-copy", false}, std::pair{"skill-set-aside", true},
                  std::pair{"skill-replaced", true}, std::pair{"staging-removal", true}})
                runs.push_back({installed, step, replaced, stop});
    return runs;
}

TEST_P(SkillsDriverStops, AStoppedReimportLeavesEachInstalledSkillWhole) {
    using namespace std::chrono_literals;
    const ReimportRun& run = GetParam();
    const int installed = run.installed;
    const testing::Reimport& fixture = *m_fixture;
    const SkillPause& pause = *m_pause;
    bool cut = false;
    {
        testing::DriverSession driver(fixture.base, pause.options());
        int request =
            driver.send("import_skill_from_folder", {{"sourcePath", fixture.pack.string()}});
        ASSERT_TRUE(pause.reached()) << driver.stderr_text();
        stop_then_resume(driver, *run.stop, pause);
        EXPECT_EQ(driver.wait_exit(30s), 0) << driver.stderr_text();
        // The import hears the stop at its next step; what it then still does (the replacing, the
        // staging folder's removal) may outlast the stop's deadline on a busy machine, which cuts
        // it as a kill would: no answer, and the next start settles what it left.
        auto answer = driver.wait_for_answer(request, 0ms);
        cut = !answer;
        if (answer && run.replaced) {
            EXPECT_EQ((*answer)["ok"].size(), 2u) << answer->dump();
        } else if (answer) {
            EXPECT_EQ((*answer)["error"], "Backend is shutting down");
        }
    }
    std::string b_before = installed == 2 ? "old" : "absent";
    // Held while copying, the import replaces nothing, answered or cut.
    if (!cut || !run.replaced) {
        EXPECT_EQ(fixture.state_of("a"), run.replaced ? "new" : "old");
        EXPECT_EQ(fixture.state_of("b"), run.replaced ? "new" : b_before);
    }
    next_start_settles(fixture);
    if (!cut || !run.replaced) {
        EXPECT_EQ(fixture.state_of("a"), run.replaced ? "new" : "old");
        EXPECT_EQ(fixture.state_of("b"), run.replaced ? "new" : b_before);
        return;
    }
    // Cut while replacing: each skill is whole, `a` (replaced first) its old copy or the new one,
    // and `b` new only after `a`.
    auto a = fixture.state_of("a");
    auto b = fixture.state_of("b");
    EXPECT_TRUE(a == "old" || a == "new") << a;
    EXPECT_TRUE(b == b_before || b == "new") << b;
    EXPECT_FALSE(b == "new" && a != "new") << "b replaced before a";
}

INSTANTIATE_TEST_SUITE_P(Reimports, SkillsDriverStops, ::testing::ValuesIn(stopped_reimports()),
                         [](const auto& info) { return run_name(info); });

// A re-import killed while the first installed skill is set aside (its name empty, on a file
// system that cannot swap it in one step) or once it is replaced: the next start puts the
// set-aside copy back and removes the staging folder, so that every skill is whole, the old copy
// or the new one. Each run is a test of its own.
class SkillsDriverKills : public ReimportRunTest {};

TEST_P(SkillsDriverKills, TheNextStartSettlesAKilledReimport) {
    using namespace std::chrono_literals;
    const ReimportRun& run = GetParam();
    const int installed = run.installed;
    const testing::Reimport& fixture = *m_fixture;
    const SkillPause& pause = *m_pause;
    {
        testing::DriverSession driver(fixture.base, pause.options());
        driver.send("import_skill_from_folder", {{"sourcePath", fixture.pack.string()}});
        ASSERT_TRUE(pause.reached()) << driver.stderr_text();
        ASSERT_EQ(::kill(driver.pid(), SIGKILL), 0);
        EXPECT_EQ(driver.wait_exit(30s), -1);
    }
    std::string b_before = installed == 2 ? "old" : "absent";
    bool aside = std::string_view(run.step) == "skill-set-aside";
    EXPECT_EQ(fixture.state_of("a"), aside ? "absent" : "new");
    EXPECT_EQ(fixture.state_of("b"), b_before);
    EXPECT_EQ(fixture.stagings().size(), 1u);
    next_start_settles(fixture);
    EXPECT_EQ(fixture.state_of("a"), aside ? "old" : "new");
    EXPECT_EQ(fixture.state_of("b"), b_before);
}

INSTANTIATE_TEST_SUITE_P(Reimports, SkillsDriverKills,
                         ::testing::Values(ReimportRun{1, "skill-set-aside", true},
                                           ReimportRun{1, "skill-replaced", true},
                                           ReimportRun{2, "skill-set-aside", true},
                                           ReimportRun{2, "skill-replaced", true}),
                         [](const auto& info) { return run_name(info); });

// The search of a chosen folder of 100 empty folders hears the stop: the import answers
// "Backend is shutting down" (a search run to its end would answer that the folder holds no
// skills) and creates nothing. The search is held before its first folder until the stop has
// begun, so a search deaf to the stop would walk them all, however few, and answer otherwise.
TEST(SkillsDriver, TheStopEndsTheSearchForSkills) {
    using namespace std::chrono_literals;
    using Stop = testing::DriverSession::Stop;
    TempDir dir;
    auto chosen = dir / "chosen";
    for (int i = 0; i < 10; ++i)
        for (int j = 0; j < 10; ++j)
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

} // namespace
} // namespace quillora
