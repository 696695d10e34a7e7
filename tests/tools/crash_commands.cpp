// The table of the crash-point sweep: every command that writes, each with the fixture it runs
// on, the requests that make it write and what of its outcome may differ from run to run.

#include "tests/tools/crash_commands.hpp"

#include "core/proposals/proposal_store.hpp"
#include "core/proposals/thread_proposals.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/core/proposals/proposal_fixture.hpp"
#include "tests/core/review/review_fixture.hpp"
#include "tests/core/sync/sync_fixture.hpp"
#include "tests/support/crash_sweep.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/test_support.hpp"
#include "tests/tools/crash_fixtures.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>

namespace quillora {

namespace fs = std::filesystem;
using namespace crash_fixtures;
using testing::byte_list;
using testing::CrashCommand;
using testing::drive;
using testing::KnownFailure;
using testing::request;
using testing::service_request;
using testing::write_text;

// Each entry pairs a `make` step, which prepares a folder and returns a Json context, with a
// `requests` step, which builds the requests from that context and the folder. Ids and revisions
// exist only once the fixture is built, so they travel in the context, and the two steps of an
// entry must agree on its keys. The three lambdas at the top serve the entries that need no more
// than a plain paper or a filled-in service request. Designated initializers have to keep the
// order in which CrashCommand declares its members.
std::vector<CrashCommand> crash_commands() {
    // The context holds the project's id alone, so this suits entries whose other arguments are
    // constants. An entry that needs a revision or a snapshot id has to build its own context.
    auto project = [](const fs::path& root) {
        return Json{{"projectId", paper(root, History::None)}};
    };
    // The same context over a paper built with `History::Made`, for commands that are to run on a
    // project whose history already exists.
    auto history = [](const fs::path& root) {
        return Json{{"projectId", paper(root, History::Made)}};
    };
    // Builds the `requests` step of a service operation. Arguments are written in the table before
    // any fixture has run, so a value known only later is given as the name of a context key and
    // looked up when the requests are made.
    auto service = [](const std::string& operation, Json args = Json::object()) {
        // Captured by value: the returned lambda is stored in the table and outlives both this
        // call and crash_commands() itself, so references would dangle.
        return [operation, args](const Json& context, const fs::path&) {
            // A fresh copy for each call. The captured arguments keep their key names, so the same
            // entry can be filled again from another context with other ids.
            Json filled = args;
            // A string that equals a context key is replaced by that key's value: with "first" in
            // the context, {"snapshotId", "first"} is sent with the id stored there. Other strings
            // go out as written, so a literal such as a label or a message must not match a key.
            // The type is tested first because get<std::string>() throws on a value like the
            // `false` of history_set_prompt. Only the top level is filled; nested values stay as
            // they are.
            for (auto& [key, value] : filled.items())
                if (value.is_string() && context.contains(value.get<std::string>()))
                    value = context[value.get<std::string>()];
            // The context is const here, and operator[] on a const Json may not be asked for a
            // missing key, so each `make` paired with `service` has to supply "projectId".
            return std::vector<Json>{service_request(context["projectId"], operation, filled)};
        };
    };
    return {
        {.name = "project_write",
         .make =
             [](const fs::path& root) {
                 auto id = paper(root, History::None);
                 // The revision is taken from a real read of the finished paper, since the write
                 // has to name the content it expects to replace.
                 auto read = drive(
                     root, {request("project_read", {{"projectId", id}, {"path", "main.tex"}})});
                 return Json{{"projectId", id}, {"revision", read[0]["revision"]}};
             },
         .requests =
             [](const Json& context, const fs::path&) {
                 // An overwrite of a file that exists: the revision read by `make` goes along as
                 // expectedRevision, so main.tex must not change between the two steps.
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
                 // No expectedRevision is sent: a file yet to be created has no revision that
                 // `make` could have read.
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
                 // The id of this first paper is dropped and the context stays empty, because the
                 // request names the second folder by its path and needs no id.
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
                 // The id has to be obtained while the folder is still at projects/paper. Only
                 // then is the folder moved on disk, which leaves the project's id in need of the
                 // new place that the request gives.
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
                 // A program that does nothing and exits with success, so the path names a real
                 // executable without an agent being installed.
                 return std::vector<Json>{request("codex_set_path", {{"path", "/usr/bin/true"}})};
             }},
        // A new chat's send: the proposal's workspace, its snapshots and records flushed in
        // batches, then the thread and its turn started (interrupted as the driver ends).
        {.name = "codex_send",
         .make = paper_with_fake_agent,
         .requests =
             [](const Json& context, const fs::path&) {
                 return std::vector<Json>{request(
                     "codex_send", {{"projectId", context["projectId"]}, {"prompt", "Do it"}})};
             },
         .environment = fake_agent_environment,
         .leaves_open_proposals = true},
        {.name = "history_init", .make = project, .requests = service("history_init")},
        // An older layout's history moved to ".git": a cut after the move is finished by the
        // next run, the legacy configuration's entries gone and its exclusions copied.
        {.name = "history_init, legacy layout",
         .make =
             [](const fs::path& root) {
                 // The paper starts with `History::None`, so the legacy layout set up next is the
                 // history that history_init meets.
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
                 // The history is made first and the files are written afterwards, straight to
                 // disk, so the snapshot has changes to record. Written before it, they could
                 // already be part of that history.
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
                 // The label must exist before it can be removed, so it is added here through the
                 // command itself. service_request is called directly, without the filling done by
                 // `service`, so the snapshot id is looked up by hand.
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
         .environment = venv_environment,
         .place = CrashCommand::Place::Memory,
         // Python's pip installer runs at every point and again at the next start's rerun.
         .shards = 3},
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
                 // Listed only once the three files are in place, so the revision handed on
                 // belongs to the finished template.
                 auto listed = drive(root, {request("template_list")})[0]["templates"];
                 // The entry is picked by name, not by position, so other templates in the list do
                 // no harm. value() gives "" for an entry without a name, where a plain lookup
                 // would fail.
                 for (const auto& entry : listed)
                     if (entry.value("name", "") == "Letter")
                         return Json{{"revision", entry["revision"]}, {"id", entry["id"]}};
                 // Without an id and a revision there is no request to make, so the fixture stops
                 // here and puts the whole listing in the error.
                 throw std::runtime_error("the template is not listed: " + listed.dump());
             },
         .requests =
             [](const Json& context, const fs::path& root) {
                 // The destination is a folder that `make` leaves uncreated, beside where the
                 // other fixtures keep their papers.
                 return std::vector<Json>{
                     request("template_create_project",
                             {{"id", context["id"]},
                              {"revision", context["revision"]},
                              {"destination", (root / "projects/letter").string()}})};
             }},
        {.name = "import_skill_from_folder",
         .make =
             [](const fs::path& root) {
                 // The skill lies one level below the folder that the request names: sourcePath is
                 // "source", and "viz" is the skill's own folder inside it.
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
                 // The skill is installed by the import command, not by writing files into the
                 // installed place, so the deletion meets what an import really leaves. The folder
                 // name "viz" is what the request later deletes by.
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
                 // One archive given three times, separated by spaces, so a fallback to the second
                 // or third place fetches the same bytes. The URL is asked for when the
                 // environment is built, not when the table is.
                 return CrashCommand::Environment{
                     {"QUILLORA_SKILLS_ARCHIVE_URLS", archive + " " + archive + " " + archive}};
             }},
        {.name = "quillora_download_project",
         .make = [](const fs::path&) { return Json::object(); },
         .requests = [](const Json&,
                        const fs::path& root) { return std::vector<Json>{download_paper(root)}; },
         .unstable = {".quillora-sync.json"}},
        {.name = "quillora_redownload_project",
         // Open in the window, as a linked project is when it is re-downloaded.
         .make =
             [](const fs::path& root) {
                 return changed_download(root, {{"main.tex", "mine\n"}}, Opened::InWindow);
             },
         .requests =
             [](const Json& context, const fs::path& root) {
                 // The context keeps the folder relative to the root, and the full path is joined
                 // here from the root passed in. The projectId is the constant "w1", not a value
                 // from the context.
                 return std::vector<Json>{request(
                     "quillora_redownload_project",
                     sync_args({{"projectId", "w1"},
                                {"projectRoot",
                                 (root / context["folder"].get<std::string>()).string()}}))};
             },
         .unstable = {".quillora-sync.json"}},
        {.name = "quillora_upload_project",
         // Opened in the window, as a downloaded project is.
         .make =
             [](const fs::path& root) {
                 // Two files are passed here, one of them in a subfolder, so the upload covers a
                 // nested path as well as main.tex.
                 return changed_download(root, {{"main.tex", "mine\n"}, {"parts/two.tex", "two\n"}},
                                         Opened::InWindow);
             },
         .requests = upload_linked_folder,
         .unstable = {".quillora-sync.json"}},
        // A linked folder that no project names: only the start's settling of the link write
        // knows where its temporary lies.
        {.name = "quillora_upload_project, a folder not registered",
         .make =
             [](const fs::path& root) {
                 return changed_download(root, {{"main.tex", "mine\n"}}, Opened::No);
             },
         .requests = upload_linked_folder,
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

// The map is empty, so no failure is excused. An entry takes a string key and a list, which allows
// several failures under one key.
std::map<std::string, std::vector<KnownFailure>> known_failures() {
    return {};
}

} // namespace quillora
