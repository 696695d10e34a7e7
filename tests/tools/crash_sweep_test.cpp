// The crash-point sweep: each command of the table is run by the driver with a library preloaded
// that ends the process just before its Nth file-system mutation, for every N the command makes,
// and then just after it. The whole sweep (QUILLORA_CRASH_SWEEP=full) takes every point of both;
// the quick sweep of every test run takes at most k_quick_before points before a mutation and
// k_quick_after after one of each command, spread evenly over its mutations. After each point a
// fresh start on the same folders checks what a user would (tests/support/crash_sweep.hpp lists the
// checks). A point that fails a check the command does not list in `known` fails the test; a listed
// check that no point fails any more is reported, for the list to be shortened. Every command
// prints its points swept and failed. With QUILLORA_CRASH_KNOWN=skip a command that lists known
// failures is skipped, saying so.

#include "core/proposals/proposal_store.hpp"
#include "core/proposals/thread_proposals.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/core/proposals/proposal_fixture.hpp"
#include "tests/core/review/review_fixture.hpp"
#include "tests/core/sync/sync_fixture.hpp"
#include "tests/support/crash_sweep.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/test_support.hpp"
#include "tests/tools/crash_commands.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::byte_list;
using testing::Check;
using testing::CrashCommand;
using testing::drive;
using testing::KnownFailure;
using testing::request;
using testing::service_request;
using testing::write_text;

const std::string k_sync_key = "crash-sweep-key";

// The test servers the commands of the web service and the skills' installation talk to: one for
// the whole sweep, since no command here changes what they serve.
struct Servers {
    Servers() : sync(folder / "sync", {"--key", k_sync_key}) {
        write_text(folder / "seed/main.tex", "\\documentclass{article}\n");
        write_text(folder / "seed/parts/one.tex", "one\n");
        testing::zip_folder(folder / "seed", folder / "seed.zip");
        sync.add_project("w1", "Web Paper", 500, folder / "seed.zip");
        write_text(folder / "skills/scientific-agent-skills-main/skills/alpha/SKILL.md",
                   "# Alpha\n");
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
    testing::TempDir folder;
    testing::FakeSyncServer sync;
    testing::LoopbackServer skills;
};
Servers& servers() {
    static Servers instance;
    return instance;
}

// The paper every project command works on: three files, one in a folder.
fs::path write_paper(const fs::path& root, const std::string& name = "paper") {
    auto folder = root / "projects" / name;
    write_text(folder / "main.tex", "\\documentclass{article}\n\\input{sub/a}\n");
    write_text(folder / "refs.bib", "@misc{a}\n");
    write_text(folder / "sub/a.tex", "a\n");
    write_text(folder / "sub/b.tex", "b\n");
    return folder;
}

enum class History { None, Made };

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
                         Json destination = nullptr) {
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

std::vector<Json> resolve_review(const Json& context, bool undo) {
    return {request("project_resolve_review_batch",
                    {{"projectId", context["projectId"]},
                     {"paths", {"main.tex", "new.tex", "sub/b.tex"}},
                     {"undo", undo},
                     {"expectedRevision", undo ? Json() : context["revision"]}})};
}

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

// What a kill leaves today, until the mends on their way land: per command (its name in the
// table), the checks some of its points fail and why. A point failing any other check fails the
// test; a check listed here that no point fails any more is reported, to be taken off.
std::map<std::string, std::vector<KnownFailure>> known_failures() {
    return {};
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

} // namespace

std::vector<CrashCommand> crash_commands() {
    auto project = [](const fs::path& root) {
        return Json{{"projectId", paper(root, History::None)}};
    };
    auto history = [](const fs::path& root) {
        return Json{{"projectId", paper(root, History::Made)}};
    };
    auto service = [](const std::string& operation, Json args = Json::object()) {
        return [operation, args](const Json& context, const fs::path&) {
            Json filled = args;
            for (auto& [key, value] : filled.items())
                if (value.is_string() && context.contains(value.get<std::string>()))
                    value = context[value.get<std::string>()];
            return std::vector<Json>{service_request(context["projectId"], operation, filled)};
        };
    };
    return {
        {.name = "project_write",
         .make =
             [](const fs::path& root) {
                 auto id = paper(root, History::None);
                 auto read = drive(
                     root, {request("project_read", {{"projectId", id}, {"path", "main.tex"}})});
                 return Json{{"projectId", id}, {"revision", read[0]["revision"]}};
             },
         .requests =
             [](const Json& context, const fs::path&) {
                 return std::vector<Json>{
                     request("project_write", {{"projectId", context["projectId"]},
                                               {"path", "main.tex"},
                                               {"bytes", byte_list("changed\n")},
                                               {"expectedRevision", context["revision"]}})};
             }},
        {.name = "project_write, a new file",
         .make = project,
         .requests =
             [](const Json& context, const fs::path&) {
                 return std::vector<Json>{
                     request("project_write", {{"projectId", context["projectId"]},
                                               {"path", "sub/new.tex"},
                                               {"bytes", byte_list("new\n")}})};
             }},
        {.name = "project_mutate delete, a file",
         .make = project,
         .requests = [](const Json& context,
                        const fs::path&) { return mutate(context, "delete", "sub/a.tex"); }},
        {.name = "project_mutate delete, a folder",
         .make = project,
         .requests = [](const Json& context,
                        const fs::path&) { return mutate(context, "delete", "sub"); }},
        {.name = "project_mutate rename",
         .make = project,
         .requests = [](const Json& context,
                        const fs::path&) { return mutate(context, "rename", "sub", "part"); }},
        {.name = "project_mutate mkdir",
         .make = project,
         .requests = [](const Json& context,
                        const fs::path&) { return mutate(context, "mkdir", "figures"); }},
        {.name = "project_register",
         .make =
             [](const fs::path& root) {
                 paper(root, History::None);
                 write_paper(root, "other");
                 return Json::object();
             },
         .requests =
             [](const Json&, const fs::path& root) {
                 return std::vector<Json>{
                     request("project_register", {{"root", (root / "projects/other").string()}})};
             }},
        {.name = "project_rename",
         .make = history,
         .requests =
             [](const Json& context, const fs::path&) {
                 return std::vector<Json>{request(
                     "project_rename", {{"projectId", context["projectId"]}, {"name", "essay"}})};
             }},
        {.name = "project_relocate",
         .make =
             [](const fs::path& root) {
                 auto id = paper(root, History::None);
                 fs::rename(root / "projects/paper", root / "projects/moved");
                 return Json{{"projectId", id}};
             },
         .requests =
             [](const Json& context, const fs::path& root) {
                 return std::vector<Json>{
                     request("project_relocate", {{"projectId", context["projectId"]},
                                                  {"root", (root / "projects/moved").string()}})};
             }},
        {.name = "codex_set_path",
         .make = [](const fs::path&) { return Json::object(); },
         .requests =
             [](const Json&, const fs::path&) {
                 return std::vector<Json>{request("codex_set_path", {{"path", "/usr/bin/true"}})};
             }},
        {.name = "history_init", .make = project, .requests = service("history_init")},
        // An older layout's history moved to ".git": a cut after the move is finished by the
        // next run, the legacy configuration's entries gone and its exclusions copied.
        {.name = "history_init, legacy layout",
         .make =
             [](const fs::path& root) {
                 auto id = paper(root, History::None);
                 testing::make_legacy_history(root / "projects/paper");
                 write_text(root / "projects/paper/.codexorvel/history-exclude",
                            "legacy-exclude\n");
                 return Json{{"projectId", id}};
             },
         .requests = service("history_init"),
         .observed = [](const fs::path& root) { return legacy_migration_view(root); },
         .half = [](const fs::path& root) { return legacy_migration_unfinished(root); }},
        {.name = "history_snapshot",
         .make =
             [](const fs::path& root) {
                 auto id = paper(root, History::Made);
                 write_text(root / "projects/paper/main.tex", "edited\n");
                 write_text(root / "projects/paper/sub/c.tex", "c\n");
                 return Json{{"projectId", id}};
             },
         .requests = service("history_snapshot", {{"message", "edited"}})},
        {.name = "history_restore",
         .make = paper_with_versions,
         .requests = service("history_restore", {{"snapshotId", "first"}})},
        {.name = "history_add_label",
         .make = paper_with_versions,
         .requests = service("history_add_label", {{"snapshotId", "latest"}, {"label", "v1"}})},
        {.name = "history_remove_label",
         .make =
             [](const fs::path& root) {
                 auto context = paper_with_versions(root);
                 drive(root,
                       {service_request(context["projectId"], "history_add_label",
                                        {{"snapshotId", context["first"]}, {"label", "v1"}})});
                 return context;
             },
         .requests = service("history_remove_label", {{"label", "v1"}})},
        {.name = "history_set_prompt",
         .make = history,
         .requests = service("history_set_prompt", {{"enabled", false}})},
        {.name = "proposal_apply",
         .make = paper_with_proposal,
         .requests = service("proposal_apply",
                             {{"proposalId", "proposalId"}, {"generation", "generation"}})},
        {.name = "setup_project_venv",
         .make = project,
         .requests = service("setup_project_venv"),
         .unstable = {"paper/.venv/"},
         .environment = venv_environment},
        {.name = "proposal_compile",
         .make = paper_with_built_proposal,
         .requests = service("proposal_compile", {{"proposalId", "proposalId"},
                                                  {"generation", "generation"},
                                                  {"mainFile", "main.tex"}}),
         .observed = visual_artifacts,
         .half = half_artifacts},
        {.name = "template_create_project",
         .make =
             [](const fs::path& root) {
                 auto folder = root / "home/.codexorvel/templates/letter";
                 write_text(folder / "main.tex", "\\documentclass{letter}\n");
                 write_text(folder / "template.json", R"({"name":"Letter"})");
                 write_text(folder / "parts/address.tex", "address\n");
                 auto listed = drive(root, {request("template_list")})[0]["templates"];
                 for (const auto& entry : listed)
                     if (entry.value("name", "") == "Letter")
                         return Json{{"revision", entry["revision"]}, {"id", entry["id"]}};
                 throw std::runtime_error("the template is not listed: " + listed.dump());
             },
         .requests =
             [](const Json& context, const fs::path& root) {
                 return std::vector<Json>{
                     request("template_create_project",
                             {{"id", context["id"]},
                              {"revision", context["revision"]},
                              {"destination", (root / "projects/letter").string()}})};
             }},
        {.name = "import_skill_from_folder",
         .make =
             [](const fs::path& root) {
                 write_text(root / "source/viz/SKILL.md", "# Viz\n\nCharts.\n");
                 write_text(root / "source/viz/notes.txt", "notes\n");
                 return Json::object();
             },
         .requests =
             [](const Json&, const fs::path& root) {
                 return std::vector<Json>{request("import_skill_from_folder",
                                                  {{"sourcePath", (root / "source").string()}})};
             }},
        {.name = "delete_installed_skill",
         .make =
             [](const fs::path& root) {
                 write_text(root / "source/viz/SKILL.md", "# Viz\n");
                 drive(root, {request("import_skill_from_folder",
                                      {{"sourcePath", (root / "source").string()}})});
                 return Json::object();
             },
         .requests =
             [](const Json&, const fs::path&) {
                 return std::vector<Json>{
                     request("delete_installed_skill", {{"skillFolder", "viz"}})};
             }},
        {.name = "install_scientific_skills_global",
         .make = [](const fs::path&) { return Json::object(); },
         .requests =
             [](const Json&, const fs::path&) {
                 return std::vector<Json>{request("install_scientific_skills_global")};
             },
         .environment =
             [] {
                 // The three places the installation tries, in turn.
                 auto archive = servers().skills.url("/skills.tar.gz");
                 return CrashCommand::Environment{
                     {"QUILLORA_SKILLS_ARCHIVE_URLS", archive + " " + archive + " " + archive}};
             }},
        {.name = "quillora_download_project",
         .make = [](const fs::path&) { return Json::object(); },
         .requests = [](const Json&,
                        const fs::path& root) { return std::vector<Json>{download_paper(root)}; },
         .unstable = {".quillora-sync.json"}},
        {.name = "quillora_redownload_project",
         .make =
             [](const fs::path& root) {
                 auto answer = drive(root, {download_paper(root)});
                 fs::path folder = answer[0]["folder"].get<std::string>();
                 write_text(folder / "main.tex", "mine\n");
                 // Open in the window, as a linked project is when it is re-downloaded.
                 drive(root, {request("project_register", {{"root", folder.string()}})});
                 return Json{{"folder", fs::relative(folder, root).string()}};
             },
         .requests =
             [](const Json& context, const fs::path& root) {
                 return std::vector<Json>{request(
                     "quillora_redownload_project",
                     sync_args({{"projectId", "w1"},
                                {"projectRoot",
                                 (root / context["folder"].get<std::string>()).string()}}))};
             },
         .unstable = {".quillora-sync.json"}},
        {.name = "quillora_upload_project",
         .make =
             [](const fs::path& root) {
                 auto answer = drive(root, {download_paper(root)});
                 fs::path folder = answer[0]["folder"].get<std::string>();
                 write_text(folder / "main.tex", "mine\n");
                 write_text(folder / "parts/two.tex", "two\n");
                 // Opened in the window, as a downloaded project is.
                 drive(root, {request("project_register", {{"root", folder.string()}})});
                 return Json{{"folder", fs::relative(folder, root).string()}};
             },
         .requests =
             [](const Json& context, const fs::path& root) {
                 // As the window does: the version the upload is based on is the link file's.
                 auto folder = root / context["folder"].get<std::string>();
                 auto link = Json::parse(testing::read_text(folder / ".quillora-sync.json"));
                 return std::vector<Json>{
                     request("quillora_upload_project",
                             sync_args({{"projectId", upload_target(root)},
                                        {"baseLastModified", link["baseLastModified"]},
                                        {"projectRoot", folder.string()}}))};
             },
         .unstable = {".quillora-sync.json"}},
        // A linked folder that no project names: only the start's settling of the link write
        // knows where its temporary lies.
        {.name = "quillora_upload_project, a folder not registered",
         .make =
             [](const fs::path& root) {
                 auto answer = drive(root, {download_paper(root)});
                 fs::path folder = answer[0]["folder"].get<std::string>();
                 write_text(folder / "main.tex", "mine\n");
                 return Json{{"folder", fs::relative(folder, root).string()}};
             },
         .requests =
             [](const Json& context, const fs::path& root) {
                 auto folder = root / context["folder"].get<std::string>();
                 auto link = Json::parse(testing::read_text(folder / ".quillora-sync.json"));
                 return std::vector<Json>{
                     request("quillora_upload_project",
                             sync_args({{"projectId", upload_target(root)},
                                        {"baseLastModified", link["baseLastModified"]},
                                        {"projectRoot", folder.string()}}))};
             },
         .unstable = {".quillora-sync.json"}},
        {.name = "project_resolve_review_batch, keep",
         .make = paper_with_review,
         .requests = [](const Json& context,
                        const fs::path&) { return resolve_review(context, false); }},
        {.name = "project_resolve_review_batch, undo",
         .make = paper_with_review,
         .requests = [](const Json& context,
                        const fs::path&) { return resolve_review(context, true); }},
    };
}

namespace {

// The points of each command the quick sweep takes, spread over its mutations: the whole sweep
// of every command takes hours under the sanitizers, these fit the test run's time.
constexpr long k_quick_before = 12;
constexpr long k_quick_after = 6;

// How many points run at once: QUILLORA_CRASH_PARALLEL, else four (the share of the machine the
// test run gives each sweep).
int parallel_points() {
    const char* named = std::getenv("QUILLORA_CRASH_PARALLEL");
    int count = named ? std::atoi(named) : 0;
    return count > 0 ? count : 4;
}

// Whether QUILLORA_CRASH_KNOWN=skip asks to leave out the commands that still list known
// failures (CI's whole sweep: the others must pass every point).
bool skip_known_rows() {
    const char* named = std::getenv("QUILLORA_CRASH_KNOWN");
    return named && std::string(named) == "skip";
}

class CrashSweep : public ::testing::TestWithParam<std::size_t> {};

TEST_P(CrashSweep, EveryPointLeavesAStateTheNextStartSettles) {
    auto command = crash_commands().at(GetParam());
    if (auto known = known_failures(); known.contains(command.name))
        command.known = known.at(command.name);
    if (!command.known.empty() && skip_known_rows()) {
        std::cout << "[crash sweep] " << command.name << ": skipped, it lists "
                  << command.known.size() << " known failures (QUILLORA_CRASH_KNOWN=skip)\n";
        GTEST_SKIP() << command.name << " lists known failures";
    }
    bool full = std::getenv("QUILLORA_CRASH_SWEEP") &&
                std::string(std::getenv("QUILLORA_CRASH_SWEEP")) == "full";
    std::vector<testing::SweepPass> passes = {{testing::Moment::Before, full ? 0 : k_quick_before},
                                              {testing::Moment::After, full ? 0 : k_quick_after}};
    if (auto driver = testing::sweep_driver(); !driver.empty()) {
        ASSERT_TRUE(fs::is_regular_file(driver))
            << "QUILLORA_CRASH_DRIVER: no driver at " << driver;
    }
    testing::TempDir folder;
    auto sweep = testing::sweep_command(command, folder.path(), passes, parallel_points());

    EXPECT_GT(sweep.mutations, 0) << "the command made no mutation that was counted";
    for (const auto& [check, text] : sweep.finished_failures)
        ADD_FAILURE() << command.name << " run to its end: " << check_name(check) << ": " << text;
    std::map<Check, int> failed_by_check;
    int reached = 0;
    int failed = 0;
    for (const auto& point : sweep.points) {
        reached += point.reached;
        failed += !point.failures.empty();
        for (const auto& [check, text] : point.failures) {
            ++failed_by_check[check];
            bool known = std::any_of(command.known.begin(), command.known.end(),
                                     [&](const KnownFailure& k) { return k.check == check; });
            std::string where = command.name + " point " + std::to_string(point.number) +
                                (point.moment == testing::Moment::After ? " (after)" : "") + " [" +
                                point.call + "]: " + check_name(check) + ": " + text;
            if (known)
                std::cout << "[crash sweep] known: " << where << "\n";
            else
                ADD_FAILURE() << where;
        }
    }
    std::cout << "[crash sweep] " << command.name << ": " << sweep.mutations << " mutations, "
              << reached << " points swept, " << failed << " failed";
    for (const auto& [check, count] : failed_by_check)
        std::cout << "; " << check_name(check) << " " << count;
    std::cout << "\n";
    for (const auto& known : command.known)
        if (!failed_by_check.contains(known.check))
            std::cout << "[crash sweep] " << command.name << " no longer fails \""
                      << check_name(known.check) << "\" (" << known.reason
                      << "): take it off the known list\n";
}

INSTANTIATE_TEST_SUITE_P(Commands, CrashSweep,
                         ::testing::Range(std::size_t(0), crash_commands().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             std::string name;
                             const auto all = crash_commands();
                             for (char c : all[info.param].name)
                                 if (std::isalnum(static_cast<unsigned char>(c)))
                                     name += c;
                                 else if (!name.empty() && name.back() != '_')
                                     name += '_';
                             return name;
                         });

} // namespace
} // namespace quillora
