#include "tests/support/stop_sweep_cases.hpp"

#include "core/backend/shutdown_check.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/core/proposals/proposal_fixture.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/memory_scratch.hpp"
#include "tests/support/test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <type_traits>

namespace quillora::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

SweepScale sweep_scale() {
    const char* value = std::getenv("QUILLORA_STOP_SWEEP");
    return value && std::string(value) == "full" ? SweepScale::Full : SweepScale::Quick;
}

std::vector<std::chrono::milliseconds> sweep_moments(SweepScale scale) {
    if (scale == SweepScale::Quick)
        return {0ms, 700ms};
    return {0ms, 200ms, 700ms, 1500ms, 3000ms};
}

void SweepCase::check_cut(const Json& before, const Json& after) const {
    EXPECT_EQ(after, before) << "no answer, but the command changed things";
}

void SweepCase::check_next_start(DriverSession&, const Json&) const {}

Json tree_fingerprint(const fs::path& root, const std::vector<std::string>& skip) {
    Json files = Json::object();
    std::error_code error;
    if (!fs::exists(root, error))
        return files;
    for (auto it = fs::recursive_directory_iterator(root, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        auto relative = fs::relative(it->path(), root).generic_string();
        bool skipped = false;
        for (const auto& name : skip)
            skipped |= relative == name || relative.starts_with(name + "/");
        if (skipped) {
            if (it->is_directory())
                it.disable_recursion_pending();
            continue;
        }
        if (it->is_symlink() || !it->is_regular_file())
            continue;
        auto text = read_text(it->path());
        files[relative] = {text.size(), std::hash<std::string>{}(text)};
    }
    return files;
}

namespace {

int scaled(SweepScale scale, int quick) {
    return scale == SweepScale::Quick ? quick : quick * 10;
}

// The first line `command` prints, or "" when it fails.
std::string first_line_of(const std::string& command) {
    std::FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe)
        return "";
    char buffer[256] = {};
    std::string line = std::fgets(buffer, sizeof buffer, pipe) ? buffer : "";
    if (::pclose(pipe) != 0)
        return "";
    while (!line.empty() && line.back() == '\n')
        line.pop_back();
    return line;
}

bool is_shutting_down(const Json& answer) {
    return answer.value("error", Json()) == k_shutting_down;
}

std::string register_project(DriverSession& driver, const fs::path& project) {
    Json registered = driver.call("project_register", {{"root", project.string()}});
    EXPECT_TRUE(registered.contains("ok")) << registered.dump();
    return registered.value("ok", Json::object()).value("id", "");
}

// A case whose fixture lies in a temporary folder of its own, on the memory file system: its
// thousands of files or folders are made, rewritten and removed there in a moment.
class FolderCase : public SweepCase {
  public:
    fs::path root() const override { return m_dir.path(); }

  protected:
    FolderCase() { fs::create_directories(m_dir / "home"); }
    TempDir m_dir{memory_scratch()};
};

// The listing of a project of many files: read-only, so its stop leaves nothing to check but the
// answer.
class ProjectListCase final : public FolderCase {
  public:
    explicit ProjectListCase(SweepScale scale) {
        write_many_files(m_dir / "big", scaled(scale, 40'000));
    }
    int send(DriverSession& driver) override {
        std::string id = register_project(driver, m_dir / "big");
        return driver.send("project_list", {{"projectId", id}});
    }
    Json state() const override { return Json::object(); }
    void check(const Json& answer, const Json&, const Json&) const override {
        EXPECT_TRUE(answer.contains("ok") || is_shutting_down(answer))
            << answer.dump(-1).substr(0, 300);
    }
};

// "history_init" of a project outside any repository: the first version is committed whole or
// not at all, and no index lock is left.
class HistoryInitCase final : public FolderCase {
  public:
    explicit HistoryInitCase(SweepScale scale) {
        write_many_files(project(), scaled(scale, 20'000));
    }
    void reset() override {
        for (const char* name : {".git", ".codexorvel", ".gitignore"})
            fs::remove_all(project() / name);
    }
    int send(DriverSession& driver) override {
        std::string id = register_project(driver, project());
        return driver.send(
            "project_service",
            {{"projectId", id}, {"operation", "history_init"}, {"args", Json::object()}});
    }
    Json state() const override {
        auto head = first_line_of("git -C '" + project().string() + "' rev-parse -q --verify HEAD");
        return {{"head", head}, {"indexLock", fs::exists(project() / ".git" / "index.lock")}};
    }
    void check(const Json& answer, const Json&, const Json& after) const override {
        EXPECT_FALSE(after["indexLock"].get<bool>());
        if (answer.contains("ok"))
            EXPECT_NE(after["head"], "") << "answered ok without a first version";
        else
            EXPECT_TRUE(is_shutting_down(answer)) << answer.dump();
    }
    // A cut leaves the first version committed whole or not at all (HEAD names a commit or
    // nothing); a lock it held is settled by the next start, as after a kill (the crash sweep).
    void check_cut(const Json&, const Json&) const override {}

  private:
    fs::path project() const { return m_dir / "paper"; }
};

// A "history_snapshot" of many edited files in a project whose history exists: the new version is
// committed whole or not at all. The quick sweep's 5,000 files keep the test tree's driver
// recording for seconds (2.5 on an idle machine), past the latest stop. Their first version is
// committed by git itself (the driver's first commit of them took most of the test's time) and
// the history is prepared on it just before the snapshot, by the driver that is then stopped.
class HistorySnapshotCase final : public FolderCase {
  public:
    explicit HistorySnapshotCase(SweepScale scale)
        : m_count(scale == SweepScale::Quick ? 5'000 : 100'000) {
        write_many_files(project(), m_count);
        for (auto args :
             {std::vector<std::string>{"init", "-q"}, std::vector<std::string>{"add", "-A"},
              std::vector<std::string>{"commit", "-q", "-m", "first version"}}) {
            args.insert(args.begin(), {"-C", project().string()});
            auto run = run_program("git", args);
            EXPECT_EQ(run.exit_code, 0) << run.output;
        }
    }
    void reset() override {
        // Every file edited again, so that each run has a whole new version to record.
        ++m_round;
        const std::string edit = "edit " + std::to_string(m_round) + "\n";
        const std::string folder = project().string();
        for (int i = 0; i < m_count; ++i) {
            auto path = fmt::format("{}/part-{}/file-{}.txt", folder, i / 500, i);
            int handle = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            ASSERT_GE(handle, 0) << path;
            EXPECT_EQ(::write(handle, edit.data(), edit.size()), ssize_t(edit.size()));
            ::close(handle);
        }
    }
    int send(DriverSession& driver) override {
        std::string id = register_project(driver, project());
        Json prepared = driver.service(id, "history_init", Json::object());
        EXPECT_TRUE(prepared.contains("ok")) << prepared.dump();
        return driver.send("project_service", {{"projectId", id},
                                               {"operation", "history_snapshot"},
                                               {"args", {{"message", "edits"}}}});
    }
    Json state() const override {
        auto head = first_line_of("git -C '" + project().string() + "' rev-parse -q --verify HEAD");
        return {{"head", head}, {"indexLock", fs::exists(project() / ".git" / "index.lock")}};
    }
    void check(const Json& answer, const Json& before, const Json& after) const override {
        EXPECT_FALSE(after["indexLock"].get<bool>());
        if (answer.contains("ok")) {
            EXPECT_NE(after["head"], before["head"]) << "answered ok without a new version";
            return;
        }
        EXPECT_TRUE(is_shutting_down(answer)) << answer.dump();
        EXPECT_EQ(after["head"], before["head"]) << "a version was committed after the stop";
    }
    // A cut leaves the old version or the whole new one (HEAD names a commit); a lock it held is
    // settled by the next start, as after a kill (the crash sweep).
    void check_cut(const Json&, const Json&) const override {}

  private:
    fs::path project() const { return m_dir / "paper"; }
    int m_count;
    int m_round = 0;
};

// A skill installed before, and an import of its new version: afterwards the installed skill is
// its old version or the complete new one.
class SkillImportCase : public FolderCase {
  public:
    // A stop that came after the import had ended left the new version installed: the old one is
    // put back so that each moment starts from it.
    void reset() override {
        if (m_rounds++ > 0)
            install_old_version();
    }
    int send(DriverSession& driver) override {
        return driver.send("import_skill_from_folder", {{"sourcePath", source().string()}});
    }
    Json state() const override { return tree_fingerprint(m_dir / "home" / ".agents" / "skills"); }
    void check(const Json& answer, const Json& before, const Json& after) const override {
        if (answer.contains("ok")) {
            EXPECT_NE(after, before) << "answered ok but the skill is the old one";
            return;
        }
        EXPECT_TRUE(is_shutting_down(answer)) << answer.dump();
        EXPECT_EQ(after, before) << "the installed skill is not its old version";
    }
    // A cut may come while the new version is swapped in; the next start settles it.
    void check_cut(const Json&, const Json&) const override {}
    // Once the next start has settled, the installed skill is its old version or the new one.
    void check_next_start(DriverSession&, const Json&) const override {
        auto described = [](const std::string& description) {
            auto text = skill_text(description);
            return Json::array({text.size(), std::hash<std::string>{}(text)});
        };
        const Json old_version = described("the old version");
        const Json new_version = described("the new version");
        Json skill;
        EXPECT_TRUE(eventually(
            [&] {
                skill = state().value("alpha/SKILL.md", Json());
                return skill == old_version || skill == new_version;
            },
            60s))
            << "the installed skill is neither version: " << skill.dump();
    }

  protected:
    static std::string skill_text(const std::string& description) {
        return "---\nname: alpha\ndescription: " + description + "\n---\n# Alpha\n";
    }
    // Installs the old version of the skill through a driver of the case's folder.
    void install_old_version() {
        write_text(m_dir / "old" / "alpha" / "SKILL.md", skill_text("the old version"));
        write_text(m_dir / "old" / "alpha" / "notes.md", "the user's own notes\n");
        DriverSession driver(root());
        Json imported =
            driver.call("import_skill_from_folder", {{"sourcePath", (m_dir / "old").string()}});
        EXPECT_TRUE(imported.contains("ok")) << imported.dump();
    }
    fs::path source() const { return m_dir / "source"; }

  private:
    int m_rounds = 0;
};

// The new version lies behind a folder of many empty folders that the import searches.
class SkillSearchCase final : public SkillImportCase {
  public:
    explicit SkillSearchCase(SweepScale scale) {
        install_old_version();
        // Made one call each: their paths through the library cost the test tree seconds.
        int folders = scaled(scale, 30'000);
        const std::string folder = source().string();
        fs::create_directories(source());
        for (int i = 0; i < folders; ++i) {
            auto group = fmt::format("{}/empty-{}", folder, i / 500);
            if (i % 500 == 0) {
                EXPECT_EQ(::mkdir(group.c_str(), 0755), 0) << group;
            }
            auto path = fmt::format("{}/{}", group, i);
            EXPECT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
        }
        write_text(source() / "zz" / "alpha" / "SKILL.md", skill_text("the new version"));
    }
};

// The new version holds many files that the import copies.
class SkillCopyCase final : public SkillImportCase {
  public:
    explicit SkillCopyCase(SweepScale scale) {
        install_old_version();
        write_text(source() / "alpha" / "SKILL.md", skill_text("the new version"));
        write_many_files(source() / "alpha" / "data", scaled(scale, 20'000));
    }
};

// The import stops in a step that does not return within the test (a step hook that waits 60
// seconds before the copy), so that its operation never hears the stop: the stop's deadline ends
// the driver, and the installed skill is its old version.
class SkillStalledCase final : public SkillImportCase {
  public:
    explicit SkillStalledCase(SweepScale) {
        install_old_version();
        write_text(source() / "alpha" / "SKILL.md", skill_text("the new version"));
        fs::create_directories(m_dir / "pause");
    }
    DriverOptions options() const override {
        DriverOptions options;
        options.flags = {"--pause-at", "skill-copy", "--pause-folder", (m_dir / "pause").string()};
        return options;
    }
    void reset() override { fs::remove(m_dir / "pause" / "paused"); }
    void check(const Json& answer, const Json& before, const Json& after) const override {
        EXPECT_FALSE(answer.contains("ok")) << "the stalled import answered " << answer.dump();
        SkillImportCase::check(answer, before, after);
    }
    // Stalled before the copy: a cut leaves the old version as it was.
    void check_cut(const Json& before, const Json& after) const override {
        SweepCase::check_cut(before, after);
    }
};

// An upload whose packing of a few large files is cut: nothing is linked and no temporary zip is
// left, in the driver's temporary folder or the process's TMPDIR.
class UploadPackingCase final : public FolderCase {
  public:
    explicit UploadPackingCase(SweepScale scale) {
        std::mt19937_64 random(11);
        int files = scale == SweepScale::Quick ? 3 : 6;
        for (int i = 0; i < files; ++i) {
            std::string bytes(std::size_t(48) << 20, '\0');
            for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
                auto word = random();
                std::memcpy(bytes.data() + at, &word, 8);
            }
            write_text(project() / ("figure-" + std::to_string(i) + ".bin"), bytes);
        }
        fs::create_directories(m_dir / "tmpdir");
        fs::create_directories(m_dir / "temp");
    }
    DriverOptions options() const override {
        return {{{"TMPDIR", (m_dir / "tmpdir").string()}}, proxy_variables()};
    }
    int send(DriverSession& driver) override {
        // Nothing listens on the discard port: were the packing to end, the upload fails at once.
        return driver.send("quillora_upload_project", {{"serverUrl", "http://127.0.0.1:9"},
                                                       {"apiKey", "key"},
                                                       {"projectId", "p1"},
                                                       {"baseLastModified", 5},
                                                       {"projectRoot", project().string()}});
    }
    Json state() const override {
        return {{"linked", fs::exists(project() / ".quillora-sync.json")},
                {"temp", names_in(m_dir / "temp")},
                {"tmpdir", names_in(m_dir / "tmpdir")}};
    }
    void check(const Json& answer, const Json& before, const Json& after) const override {
        EXPECT_TRUE(answer.contains("error")) << answer.dump();
        EXPECT_EQ(after, before);
    }
    // A cut links nothing and writes nothing in TMPDIR; its temporary zip, when it had one, is
    // removed by the next start.
    void check_cut(const Json& before, const Json& after) const override {
        EXPECT_EQ(after["linked"], before["linked"]);
        EXPECT_EQ(after["tmpdir"], before["tmpdir"]);
    }
    void check_next_start(DriverSession&, const Json& before) const override {
        EXPECT_TRUE(eventually([&] { return state() == before; }, 60s))
            << "left behind: " << state().dump();
    }

  private:
    fs::path project() const { return m_dir / "paper"; }
};

// A direct "proposal_apply" that rewrites many files: afterwards the project holds the old texts,
// the new ones, or (its journal kept) a mix that the next start settles to one of them.
class ProposalApplyCase final : public SweepCase {
  public:
    explicit ProposalApplyCase(SweepScale scale)
        : m_count(scaled(scale, 500)),
          m_project(ProposalProject::in_folder(memory_scratch(), texts("old"))) {}
    fs::path root() const override { return m_project.folder(); }
    void reset() override {
        TextChanges old_texts;
        for (const auto& [path, text] : texts("old"))
            old_texts[path] = text;
        write_changes(m_project.root(), old_texts);
        TextChanges new_texts;
        for (const auto& [path, text] : texts("new"))
            new_texts[path] = text;
        m_proposal = m_project.make_proposal(new_texts);
    }
    int send(DriverSession& driver) override {
        return driver.send(
            "project_service",
            {{"projectId", m_project.id()},
             {"operation", "proposal_apply"},
             {"args", {{"proposalId", m_proposal.id}, {"generation", m_proposal.generation}}}});
    }
    Json state() const override {
        auto tree = read_tree(m_project.root());
        int old_count = 0;
        int new_count = 0;
        for (const auto& [path, text] : texts("old"))
            old_count += tree[path] == text;
        for (const auto& [path, text] : texts("new"))
            new_count += tree[path] == text;
        if (old_count == m_count)
            return "old";
        return new_count == m_count ? "new" : "mixed";
    }
    void check(const Json& answer, const Json&, const Json& after) const override {
        if (answer.contains("ok")) {
            EXPECT_EQ(after, "new");
            return;
        }
        EXPECT_TRUE(is_shutting_down(answer)) << answer.dump();
    }
    // A cut leaves the old texts, the new ones or a mix with its journal; the next start settles.
    void check_cut(const Json&, const Json&) const override {}
    void check_next_start(DriverSession&, const Json&) const override {
        EXPECT_TRUE(eventually([&] { return state() != "mixed"; }, 60s))
            << "the next start left a mix of old and new files";
    }

  private:
    std::map<std::string, std::string> texts(const std::string& version) const {
        std::map<std::string, std::string> files;
        std::string body(18 * 1024, 'x');
        for (int i = 0; i < m_count; ++i)
            files["part-" + std::to_string(i / 125) + "/file-" + std::to_string(i) + ".tex"] =
                version + " " + std::to_string(i) + "\n" + body;
        return files;
    }
    int m_count;
    ProposalProject m_project;
    Proposal m_proposal;
};

} // namespace

std::vector<SweepCaseMaker> sweep_cases(SweepScale scale) {
    auto maker = [scale]<class Case>(const char* name, std::type_identity<Case>) {
        return SweepCaseMaker{name, [scale] { return std::make_unique<Case>(scale); }};
    };
    return {
        maker("project_list, a large project", std::type_identity<ProjectListCase>()),
        maker("history_init, a large project", std::type_identity<HistoryInitCase>()),
        maker("history_snapshot, many edited files", std::type_identity<HistorySnapshotCase>()),
        maker("import_skill_from_folder, a long search", std::type_identity<SkillSearchCase>()),
        maker("import_skill_from_folder, a large skill", std::type_identity<SkillCopyCase>()),
        maker("import_skill_from_folder, a step that never returns",
              std::type_identity<SkillStalledCase>()),
        maker("quillora_upload_project, packing large files",
              std::type_identity<UploadPackingCase>()),
        maker("proposal_apply, many files", std::type_identity<ProposalApplyCase>()),
    };
}

} // namespace quillora::testing
