#include "tests/tools/crash_fixtures.hpp"

#include "core/proposals/proposal_store.hpp"
#include "core/proposals/thread_proposals.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/core/proposals/proposal_fixture.hpp"
#include "tests/core/review/review_fixture.hpp"
#include "tests/core/sync/sync_fixture.hpp"
#include "tests/support/agent_support.hpp"
#include "tests/support/crash_sweep.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>

namespace quillora::crash_fixtures {

namespace fs = std::filesystem;
using testing::byte_list;
using testing::CrashCommand;
using testing::drive;
using testing::request;
using testing::service_request;
using testing::write_text;

namespace {

const std::string k_sync_key = "crash-sweep-key";

// The web project an upload of the point at `root` sends to: one of its own on the test server,
// made as the download's was, so that one point's upload is never another's conflict.
// One server project per fixture copy, named by its whole path: the copies of every row share
// their folder names, and a row's upload must not meet another row's change on the server.
std::string upload_target(const fs::path& root) {
    static std::mutex made;
    static std::map<std::string, std::string> targets;
    std::lock_guard lock(made);
    auto [it, added] = targets.try_emplace(root.string(), "up-" + std::to_string(targets.size()));
    if (added)
        servers().sync.add_project(it->second, "Web Paper", 500, servers().folder / "seed.zip");
    return it->second;
}

} // namespace

Servers::Servers() : sync(folder / "sync", {"--key", k_sync_key}) {
    write_text(folder / "seed/main.tex", "\\documentclass{article}\n");
    write_text(folder / "seed/parts/one.tex", "one\n");
    testing::zip_folder(folder / "seed", folder / "seed.zip");
    sync.add_project("w1", "Web Paper", 500, folder / "seed.zip");
    write_text(folder / "skills/scientific-agent-skills-main/skills/alpha/SKILL.md", "# Alpha\n");
    write_text(folder / "skills/scientific-agent-skills-main/skills/beta/SKILL.md", "# Beta\n");
    auto archive = folder / "skills.tar.gz";
    EXPECT_EQ(std::system(("tar -czf '" + archive.string() + "' -C '" +
                           (folder / "skills").string() + "' scientific-agent-skills-main")
                              .c_str()),
              0);
    skills.server().Get("/skills.tar.gz", [bytes = testing::read_text(archive)](
                                              const httplib::Request&, httplib::Response& out) {
        out.set_content(bytes, "application/gzip");
    });
    skills.start();
}

Servers& servers() {
    static Servers instance;
    return instance;
}

// The paper every project command works on: three files, one in a folder.
fs::path write_paper(const fs::path& root, const std::string& name) {
    auto folder = root / "projects" / name;
    write_text(folder / "main.tex", "\\documentclass{article}\n\\input{sub/a}\n");
    write_text(folder / "refs.bib", "@misc{a}\n");
    write_text(folder / "sub/a.tex", "a\n");
    write_text(folder / "sub/b.tex", "b\n");
    return folder;
}

// The paper registered (and its history made): its id.
std::string paper(const fs::path& root, History history) {
    auto folder = write_paper(root);
    auto id = drive(root, {request("project_register", {{"root", folder.string()}})})[0]["id"]
                  .get<std::string>();
    if (history == History::Made)
        drive(root, {service_request(id, "history_init")});
    return id;
}

// The paper with history and a second version made after main.tex changed.
Json paper_with_versions(const fs::path& root) {
    auto id = paper(root, History::Made);
    write_text(root / "projects/paper/main.tex", "\\documentclass{article}\n% second\n");
    auto answers = drive(root, {service_request(id, "history_snapshot", {{"message", "second"}}),
                                service_request(id, "history_list")});
    return {{"projectId", id},
            {"latest", answers[1].front()["id"]},
            {"first", answers[1].back()["id"]}};
}

std::vector<Json> mutate(const Json& context, const std::string& action, const std::string& path,
                         Json destination) {
    return {request("project_mutate", {{"projectId", context["projectId"]},
                                       {"path", path},
                                       {"action", action},
                                       {"destination", destination}})};
}

// A proposal of the paper with `changes`, ready to apply.
Json paper_with_proposal_of(const fs::path& root, History history,
                            const testing::TextChanges& changes) {
    auto id = paper(root, history);
    testing::TestBackend test(root);
    auto started =
        start_proposal(test.backend, id, std::nullopt, std::string("Edit it"), std::nullopt);
    if (!started)
        throw std::runtime_error(started.error());
    testing::write_changes(*proposal_files_dir(test.backend, *started), changes);
    if (auto finished = finish_proposal_turn(test.backend, started->id, ThreadEnd::Completed);
        !finished)
        throw std::runtime_error(finished.error());
    auto proposal = *load_proposal_state(test.backend, started->id);
    return {{"projectId", id}, {"proposalId", proposal.id}, {"generation", proposal.generation}};
}

// A proposal of the paper whose result TeX builds: the visual build's. The paper has no history:
// its pending proposal would refuse the change of the history's probe.
Json paper_with_built_proposal(const fs::path& root) {
    return paper_with_proposal_of(
        root, History::None,
        {{"main.tex", "\\documentclass{article}\n\\begin{document}\nEdited.\n\\input{sub/a}\n"
                      "\\end{document}\n"}});
}

// Each artifact folder of the visual builds at `root` and how far it got; latest.json of each key.
Json visual_artifacts(const fs::path& root) {
    Json found = Json::object();
    std::error_code error;
    for (const auto& key : fs::directory_iterator(root / "data/visual-reviews", error)) {
        auto name = key.path().filename().string();
        if (fs::exists(key.path() / "latest.json"))
            found[name + "/latest.json"] = testing::read_text(key.path() / "latest.json");
        for (const auto& artifact : fs::directory_iterator(key.path(), error)) {
            if (!artifact.is_directory())
                continue;
            const auto& folder = artifact.path();
            found[name + "/" + folder.filename().string()] =
                fs::exists(folder / "output.pdf")      ? "built"
                : fs::exists(folder / "manifest.json") ? "captured"
                                                       : "begun";
        }
    }
    return found;
}

// The built artifacts at `root` whose outputs are not whole: a PDF that does not end as one does,
// a locations list that does not parse, a SyncTeX file that does not unpack.
std::string half_artifacts(const fs::path& root) {
    std::string half;
    std::error_code error;
    for (const auto& key : fs::directory_iterator(root / "data/visual-reviews", error)) {
        for (const auto& artifact : fs::directory_iterator(key.path(), error)) {
            const auto& folder = artifact.path();
            if (!fs::exists(folder / "output.pdf"))
                continue;
            auto pdf = testing::read_text(folder / "output.pdf");
            if (pdf.find("%%EOF", pdf.size() < 16 ? 0 : pdf.size() - 16) == std::string::npos)
                half += folder.filename().string() + "/output.pdf; ";
            if (!Json::accept(testing::read_text(folder / "locations.json")))
                half += folder.filename().string() + "/locations.json; ";
            auto synctex = folder / "output.synctex.gz";
            if (std::system(("gzip -t '" + synctex.string() + "' 2>/dev/null").c_str()) != 0)
                half += folder.filename().string() + "/output.synctex.gz; ";
        }
    }
    return half;
}

// The driver's environment for a project's Python environment: the stand-in uv first on PATH,
// making environments without pip, so that Python's ensurepip and the pip script run as well.
CrashCommand::Environment venv_environment() {
    return {{"PATH", std::string(QUILLORA_SOURCE_DIR) + "/tests/fakes:/usr/bin:/bin"},
            {"FAKE_UV_NO_SEED", "1"}};
}

Json paper_with_fake_agent(const fs::path& root) {
    auto id = paper(root, History::Made);
    drive(root, {request("codex_set_path", {{"path", testing::FakeAgent::program().string()}})});
    return {{"projectId", id}};
}

CrashCommand::Environment fake_agent_environment() {
    // Written once for the whole run: every driver's agent reads the same script.
    static const testing::TempDir folder;
    static const testing::FakeAgent fake = [] {
        testing::FakeAgent made(folder / "fake");
        auto steps = testing::initialize_steps();
        steps.insert(steps.end(), {Json{{"expect", "thread/start"}},
                                   Json{{"reply", {{"thread", {{"id", "crash-thread"}}}}}},
                                   Json{{"expect", "turn/start"}},
                                   Json{{"reply", {{"turn", {{"id", "crash-turn"}}}}}},
                                   Json{{"serve", {{"turn/interrupt", Json::object()}}}}});
        made.script(steps);
        return made;
    }();
    return {{"QUILLORA_FAKE_AGENT_SCRIPT", fake.script_path.string()}};
}

// A proposal of the paper that changes one file, adds one and deletes one, ready to apply.
Json paper_with_proposal(const fs::path& root) {
    return paper_with_proposal_of(root, History::Made,
                                  {{"main.tex", "\\documentclass{article}\n% edited\n"},
                                   {"new.tex", "new\n"},
                                   {"sub/b.tex", std::nullopt}});
}

Json sync_args(Json args) {
    args["serverUrl"] = servers().sync.url();
    args["apiKey"] = k_sync_key;
    return args;
}

// The paper with history and an agent's turn on it, stored as the review to resolve: main.tex
// changed, new.tex added, sub/b.tex deleted.
Json paper_with_review(const fs::path& root) {
    auto id = paper(root, History::Made);
    auto folder = root / "projects/paper";
    write_text(folder / "main.tex", "\\documentclass{article}\n% the agent's\n");
    write_text(folder / "new.tex", "new\n");
    fs::remove(folder / "sub/b.tex");
    testing::ReviewLevel turn{
        {{"main.tex", "\\documentclass{article}\n\\input{sub/a}\n"}, {"sub/b.tex", "b\n"}},
        {{"main.tex", "\\documentclass{article}\n% the agent's\n"}, {"new.tex", "new\n"}}};
    auto file = root / "data" / ("review-" + id + ".json");
    write_text(file, testing::stored_review_json(file, id, {turn}).dump(2));
    return {{"projectId", id}, {"revision", testing::revision_of(id, turn)}};
}

// The request that downloads the test server's web project "w1" into the point's projects folder.
Json download_paper(const fs::path& root) {
    return request(
        "quillora_download_project",
        sync_args({{"projectId", "w1"}, {"destinationDir", (root / "projects").string()}}));
}

Json changed_download(const fs::path& root,
                      const std::vector<std::pair<std::string, std::string>>& files,
                      Opened opened) {
    auto answer = drive(root, {download_paper(root)});
    fs::path folder = answer[0]["folder"].get<std::string>();
    for (const auto& [path, text] : files)
        write_text(folder / path, text);
    if (opened == Opened::InWindow)
        drive(root, {request("project_register", {{"root", folder.string()}})});
    return Json{{"folder", fs::relative(folder, root).string()}};
}

std::vector<Json> resolve_review(const Json& context, bool undo) {
    return {request("project_resolve_review_batch",
                    {{"projectId", context["projectId"]},
                     {"paths", {"main.tex", "new.tex", "sub/b.tex"}},
                     {"undo", undo},
                     {"expectedRevision", undo ? Json() : context["revision"]}})};
}

// The upload of the linked folder the fixture names as "folder", to the point's own web project.
// As the window does: the version the upload is based on is the link file's.
std::vector<Json> upload_linked_folder(const Json& context, const fs::path& root) {
    auto folder = root / context["folder"].get<std::string>();
    auto link = Json::parse(testing::read_text(folder / ".quillora-sync.json"));
    return {request("quillora_upload_project",
                    sync_args({{"projectId", upload_target(root)},
                               {"baseLastModified", link["baseLastModified"]},
                               {"projectRoot", folder.string()}}))};
}

// What a legacy migration leaves in the paper's repository that a user sees: the configuration's
// exclusions file and ".git/info/exclude".
Json legacy_migration_view(const fs::path& root) {
    auto paper = root / "projects/paper";
    return {{"excludesfile", testing::git(paper, {"config", "core.excludesfile"}).output},
            {"exclude", testing::read_text(paper / ".git/info/exclude")}};
}

// What of a legacy migration is not done once its repository is ".git": "" when it is whole.
std::string legacy_migration_unfinished(const fs::path& root) {
    auto paper = root / "projects/paper";
    if (!fs::is_directory(paper / ".git"))
        return "";
    std::vector<std::string> missing;
    if (testing::git(paper, {"config", "core.excludesfile"}).exit_code == 0)
        missing.push_back("core.excludesfile is still set");
    if (!testing::read_text(paper / ".git/info/exclude").starts_with("legacy-exclude\n"))
        missing.push_back("the legacy exclusions are not in .git/info/exclude");
    return missing.empty() ? "" : missing.front() + (missing.size() > 1 ? "; " + missing[1] : "");
}

} // namespace quillora::crash_fixtures
