// The rows of the commands that change a project through more than one file, or take it by
// its path: what each needs made first, the command as the front end's command runs it, and what
// its ok answer must have done in the project.
#include "core/projects/project_handle.hpp"
#include "core/projects/tree_scan.hpp"
#include "core/proposals/proposal_store.hpp"
#include "core/proposals/thread_proposals.hpp"
#include "core/review/review_commands.hpp"
#include "core/skills/installed_skills.hpp"
#include "core/sync/project_create.hpp"
#include "core/sync/project_redownload.hpp"
#include "core/sync/project_upload.hpp"
#include "core/sync/sync_link.hpp"
#include "core/templates/template_facade.hpp"
#include "platform/process/find_executable.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/core/proposals/proposal_fixture.hpp"
#include "tests/core/review/review_fixture.hpp"
#include "tests/core/swap_rows.hpp"

#include <set>

namespace quillora::swap_rows {
namespace {

namespace fs = std::filesystem;
using testing::git;
using testing::read_text;
using testing::write_text;

// The error of a SyncResult carries its text in a message field, while a row fails with plain
// text, so the message alone is passed on. A null value dumps as the text "null", which the check
// of quillora_sync_meta accepts.
Result<std::string> sync_answer(const sync::SyncResult<OrderedJson>& answer) {
    if (!answer)
        return failure(answer.error().message);
    return answer->dump();
}

// The project linked to a web project of its own on the test server.
Json linked(SwapRows& f) {
    auto made =
        sync::create_project(SwapRows::server()->url(), k_key, "Paper", f.root.string(), nullptr);
    // A failed preparation throws, so the test stops before the command runs. The other preparing
    // functions do the same: a row run on a half-made project would prove nothing.
    if (!made)
        throw std::runtime_error(made.error().message);
    // Written after the web project was created, so the two sides now differ in this file. An
    // upload has to send "mine to send", and a redownload has to bring back "inside a".
    write_text(f.root / "sub/a.tex", "mine to send\n");
    // Besides feeding the commands, the key "webId" makes the test open the zip the server holds
    // for that id and search it for the outside tree's bytes.
    return {{"webId", made->project_id}, {"lastModified", made->last_modified}};
}

// A finished agent proposal that rewrites main.tex and sub/a.tex.
Json proposal(SwapRows& f) {
    auto started = start_proposal(f.test.backend, f.project.id, std::nullopt,
                                  std::string("Edit it"), std::nullopt);
    if (!started)
        throw std::runtime_error(started.error());
    // The changed texts go into the proposal's own files, not into the project. The project keeps
    // its first text until proposal_apply runs, which is what the check of proposal_discard relies
    // on.
    testing::write_changes(*proposal_files_dir(f.test.backend, *started),
                           {{"main.tex", "applied\n"}, {"sub/a.tex", "applied a\n"}});
    if (auto finished = finish_proposal_turn(f.test.backend, started->id, ThreadEnd::Completed);
        !finished)
        throw std::runtime_error(finished.error());
    // The state is loaded again after the turn is finished, so the generation handed to the
    // command is the stored one and not the one from the start.
    auto state = *load_proposal_state(f.test.backend, started->id);
    return {{"proposalId", state.id}, {"generation", state.generation}};
}

// A proposal whose main.tex the project has changed since in its own way: applying it conflicts.
Json conflicted(SwapRows& f) {
    Json made = proposal(f);
    // This edit has to come after the proposal was made: both sides have then changed main.tex,
    // one to "applied" and the other to "mine".
    write_text(f.root / "main.tex", "mine\n");
    auto applied = f.service("proposal_apply", made);
    // A conflict is reported inside an ok answer, so both a failed call and an empty list of
    // conflicts mean that there is nothing to repair.
    if (!applied || Json::parse(*applied)["conflicts"].empty())
        throw std::runtime_error("the proposal does not conflict");
    // Read again because the apply attempt above came after proposal() took its number;
    // proposal_repair is given the generation stored now.
    made["generation"] =
        load_proposal_state(f.test.backend, made["proposalId"].get<std::string>())->generation;
    return made;
}

// An agent's turn stored as the review: main.tex and sub/a.tex changed.
const testing::ReviewLevel k_turn{{{"main.tex", k_document}, {"sub/a.tex", "inside a\n"}},
                                  {{"main.tex", "the agent's\n"}, {"sub/a.tex", "agent a\n"}}};
Json review(SwapRows& f) {
    // The files on disk have to match the second half of k_turn, the agent's texts. The first half
    // holds what an undo must bring back.
    write_text(f.root / "main.tex", "the agent's\n");
    write_text(f.root / "sub/a.tex", "agent a\n");
    testing::write_stored_review(f.temp / "backend/data", f.project.id, {k_turn});
    // Computed from the same project id and k_turn as the stored review. A keep hands it back as
    // the revision it is deciding on.
    return {{"revision", testing::revision_of(f.project.id, k_turn)}};
}

Result<std::string> resolve(SwapRows& f, const Json& context, bool undo) {
    // Keep and undo differ in more than the flag: a keep passes the prepared revision, an undo
    // passes none. Both name the two files of k_turn in one call.
    auto answer = backend_resolve_review_batch(
        f.test.backend, f.project.id, {"main.tex", "sub/a.tex"}, undo,
        undo ? std::nullopt : std::optional<std::string>(context["revision"]));
    if (!answer)
        return failure(answer.error());
    return answer->dump();
}

// The project built, for the SyncTeX commands: the SHA-1 of its PDF.
Json built(SwapRows& f) {
    // The build is made while preparing, before any swap, so the SyncTeX rows have a PDF to ask
    // about. The test skips rows named "synctex" where pdflatex is missing, before this would
    // throw.
    auto compiled = f.service("compile_latex", {{"mainFile", "main.tex"}});
    if (!compiled)
        throw std::runtime_error(compiled.error());
    // synctex_view sends this sum as its pdfRevision, so it has to be taken from the PDF as this
    // compile left it.
    return {{"pdf", testing::sha1sum_of(read_text(f.root / ".orvel/build/main.pdf"))}};
}

// A web project to download into the project's folder (or its folder "sub").
Json web_project(SwapRows& f) {
    auto source = f.temp / "web";
    write_text(source / "main.tex", "downloaded\n");
    write_text(source / "sub/a.tex", "downloaded a\n");
    // The archive is what the server gets, so both files must be written before it is packed.
    testing::zip_folder(source, f.temp / "web.zip");
    // SwapRows::server() is reached without a fixture, so the id is built from the project's own
    // to keep the web projects of different rows apart.
    std::string id = "dl-" + f.project.id;
    SwapRows::server()->add_project(id, "Download", 500, f.temp / "web.zip");
    // With "sub" steady the download goes into the project's folder, otherwise into "sub", so the
    // destination is the very entry being swapped.
    auto place = f.sub_steady() ? f.root : f.root / "sub";
    // The id is stored as "download" and not "webId": the test's look into the zip on the server
    // is meant for what a command sent, and this row sends nothing.
    return {{"download", id}, {"destination", place.string()}};
}

// A new folder made at `asked`, whose way may have led into the outside tree through the link:
// it is whole in exactly one place, no half of it is left in another, and the answer names it
// (or the path that led there).
void expect_made_once(SwapRows& f, const fs::path& asked, const fs::path& answered,
                      const std::string& file, const std::string& text) {
    // The same relative path is looked for in both trees. If `asked` is "sub/letter" inside the
    // project, the second place is "sub/letter" inside the outside tree.
    auto relative = fs::relative(asked, f.root);
    std::set<fs::path> places{asked, f.outside / relative};
    int whole = 0;
    for (const auto& place : places) {
        // A missing place is no failure by itself; the count after the loop decides whether the
        // folder was made at all.
        if (!fs::exists(place))
            continue;
        // Each place that exists must hold the full text, so a half-made folder fails here even
        // when the other place is whole.
        EXPECT_EQ(read_text(place / file), text) << place;
        whole += read_text(place / file) == text;
    }
    // A count of 0 means that an ok answer made nothing, and 2 that the folder was made in both
    // trees.
    EXPECT_EQ(whole, 1);
    EXPECT_TRUE(answered == asked || places.contains(answered)) << answered;
}

// A private template, and where a project made from it goes: in the project's folder (or its
// folder "sub"), so that the swaps turn the destination's parent into a link.
Json letter(SwapRows& f) {
    auto folder = f.temp / "backend/home/.codexorvel/templates/letter";
    write_text(folder / "main.tex", "\\documentclass{letter}\n");
    write_text(folder / "template.json", R"({"name":"Letter"})");
    write_text(folder / "parts/address.tex", "address\n");
    // The listing supplies the id and the revision that the create command must be given, so the
    // template's files have to be in place before it.
    auto listed = backend_template_list(f.test.backend);
    if (!listed || listed->templates.size() != 1)
        throw std::runtime_error("the template is not listed");
    auto place = f.sub_steady() ? f.root / "letter" : f.root / "sub/letter";
    return {{"id", listed->templates[0].id},
            {"revision", listed->templates[0].revision},
            {"destination", place.string()}};
}

// One skill in the project, two in the outside tree.
Json installed_skills_row(SwapRows& f) {
    // The counts tell the two trees apart: one skill here against two outside, so an answer that
    // begins with "2 " was read through the link. The outside files are written before the test
    // takes its snapshot of that tree, so they don't count as a change.
    write_text(f.root / ".agents/skills/viz/SKILL.md", "# Viz\n\nCharts.\n");
    for (const char* name : {"one", "two"})
        write_text(f.outside / ".agents/skills" / name / "SKILL.md",
                   std::string("# ") + k_outside + "\n");
    return Json::object();
}

} // namespace

// Each row gives its name, what prepares it, what runs it and what checks an ok answer, then, for
// a command that makes a new folder, the name that folder may have in the outside tree. The test
// leaves entries of that name out when it compares the tree, and done() is not called for a failed
// command.
std::vector<Row> changing_rows() {
    return {
        {"proposal_apply", proposal,
         [](SwapRows& f, const Json& c) { return f.service("proposal_apply", c); },
         [](SwapRows& f, const Json&, const std::string& answer) {
             // Conflicts are answered with nothing applied.
             if (!Json::parse(answer)["conflicts"].empty()) {
                 // An ok answer that lists conflicts passes if main.tex still has its first text;
                 // a partly applied proposal would show here.
                 EXPECT_EQ(f.project_file("main.tex"), k_document) << answer;
                 return;
             }
             EXPECT_EQ(f.project_file("main.tex"), "applied\n") << answer;
             // While "sub" itself is being swapped, its file is left unchecked and main.tex alone
             // has to show the work. The rows below use the same condition.
             if (f.sub_steady()) {
                 EXPECT_EQ(f.project_file("sub/a.tex"), "applied a\n");
             }
         }},
        {"proposal_discard", proposal,
         [](SwapRows& f, const Json& c) { return f.service("proposal_discard", c); },
         [](SwapRows& f, const Json&, const std::string&) {
             EXPECT_EQ(f.project_file("main.tex"), k_document);
         }},
        {"project_resolve_review_batch keep", review,
         [](SwapRows& f, const Json& c) { return resolve(f, c, false); },
         [](SwapRows& f, const Json&, const std::string&) {
             EXPECT_EQ(f.project_file("main.tex"), "the agent's\n");
         }},
        {"project_resolve_review_batch undo", review,
         [](SwapRows& f, const Json& c) { return resolve(f, c, true); },
         [](SwapRows& f, const Json&, const std::string&) {
             // The expected texts are the first half of k_turn, which review() had overwritten
             // with the agent's.
             EXPECT_EQ(f.project_file("main.tex"), k_document);
             if (f.sub_steady()) {
                 EXPECT_EQ(f.project_file("sub/a.tex"), "inside a\n");
             }
         }},
        {"codex_send's workspace copy", nothing,
         [](SwapRows& f, const Json&) -> Result<std::string> {
             // start_proposal makes the copy, and the files found in it become the answer, so the
             // test's search for outside bytes covers the copy as well.
             auto started = TRY(start_proposal(f.test.backend, f.project.id, std::nullopt,
                                               std::string("Go"), std::nullopt));
             auto files = TRY(proposal_files_dir(f.test.backend, started));
             std::string copied;
             // The name "only-outside.tex" belongs to the outside tree. Finding that file in the
             // copy puts its name into the answer, and the test rejects any text with that name in
             // it.
             for (const char* path : {"main.tex", "sub/a.tex", "only-outside.tex"})
                 if (fs::exists(files / path))
                     copied += std::string(path) + ": " + read_text(files / path);
             return copied;
         },
         [](SwapRows&, const Json&, const std::string& copied) {
             EXPECT_NE(copied.find("Inside the project."), std::string::npos) << copied;
         }},
        {"project_resolve_review keep", review,
         [](SwapRows& f, const Json&) -> Result<std::string> {
             TRY(backend_resolve_review(f.test.backend, f.project.id, "sub/a.tex", false));
             return std::string();
         },
         [](SwapRows& f, const Json&, const std::string&) {
             // This command decides on sub/a.tex alone, so with "sub" not steady there is nothing
             // left to check in the project.
             if (f.sub_steady()) {
                 EXPECT_EQ(f.project_file("sub/a.tex"), "agent a\n");
             }
         }},
        {"proposal_repair", conflicted,
         [](SwapRows& f, const Json& c) -> Result<std::string> {
             auto answer = TRY(f.service("proposal_repair", c));
             // The answer names the proposal made for the repair. Its state leads to its files,
             // which are appended to the answer so that they are searched for outside bytes too.
             auto repair = TRY(load_proposal_state(
                 f.test.backend, Json::parse(answer)["proposalId"].get<std::string>()));
             auto files = TRY(proposal_files_dir(f.test.backend, repair));
             for (const char* path : {"main.tex", "sub/a.tex", "only-outside.tex"})
                 if (fs::exists(files / path))
                     answer += std::string("\n") + path + ": " + read_text(files / path);
             return answer;
         },
         [](SwapRows&, const Json&, const std::string& answer) {
             // The first proposal wrote "applied" into main.tex, and that text has to turn up in
             // the reply or in the repair's files.
             EXPECT_NE(answer.find("applied"), std::string::npos) << answer;
         }},
        {"history_set_prompt", nothing,
         [](SwapRows& f, const Json&) {
             return f.service("history_set_prompt", {{"enabled", false}});
         },
         any},
        {"synctex_edit", built,
         [](SwapRows& f, const Json&) {
             return f.service("synctex_edit", {{"page", 1}, {"x", 150.0}, {"y", 130.0}});
         },
         any},
        {"synctex_view", built,
         [](SwapRows& f, const Json& c) {
             return f.service("synctex_view", {{"mainFile", "main.tex"},
                                               {"filePath", "sub/a.tex"},
                                               {"line", 1},
                                               {"sourceLine", "inside a"},
                                               {"pdfRevision", c["pdf"]}});
         },
         any},
        {"quillora_upload_project", linked,
         [](SwapRows& f, const Json& c) -> Result<std::string> {
             auto sent = sync::upload_project(
                 SwapRows::server()->url(), k_key, c["webId"].get<std::string>(),
                 c["lastModified"].get<std::int64_t>(), f.root.string(), nullptr);
             if (!sent)
                 return failure(sent.error().message);
             return to_json(*sent).dump();
         },
         [](SwapRows& f, const Json& c, const std::string&) {
             // An upload's work ends on the server, so the check reads the zip stored there and
             // not the project.
             auto zip = SwapRows::server()->zip_of(c["webId"].get<std::string>()).string();
             EXPECT_EQ(testing::run_tool({"/usr/bin/unzip", "-p", zip, "main.tex"}), k_document);
             if (f.sub_steady()) {
                 // The text is the edit made after the project was linked, so the copy sent at
                 // creation can't satisfy this.
                 EXPECT_EQ(testing::run_tool({"/usr/bin/unzip", "-p", zip, "sub/a.tex"}),
                           "mine to send\n");
             }
         }},
        {"quillora_redownload_project", linked,
         [](SwapRows& f, const Json& c) -> Result<std::string> {
             auto got =
                 sync::redownload_project(SwapRows::server()->url(), k_key,
                                          c["webId"].get<std::string>(), f.root.string(), nullptr);
             if (!got)
                 return failure(got.error().message);
             return to_json(*got).dump();
         },
         [](SwapRows& f, const Json&, const std::string&) {
             EXPECT_EQ(f.project_file("main.tex"), k_document);
             if (f.sub_steady()) {
                 // The local "mine to send" must be gone, replaced by the text the web project was
                 // created with.
                 EXPECT_EQ(f.project_file("sub/a.tex"), "inside a\n");
             }
         }},
        {"quillora_create_project",
         [](SwapRows&) {
             SwapRows::server(); // started before the swaps begin, as for the other sync rows
             return Json::object();
         },
         [](SwapRows& f, const Json&) -> Result<std::string> {
             auto made = sync::create_project(SwapRows::server()->url(), k_key, "Made",
                                              f.root.string(), nullptr);
             if (!made)
                 return failure(made.error().message);
             return to_json(*made).dump();
         },
         [](SwapRows& f, const Json&, const std::string& answer) {
             auto id = Json::parse(answer)["projectId"].get<std::string>();
             // The id in the answer must also be in the project's own link file; a link file
             // written through the swapped path would be missing here.
             EXPECT_NE(f.project_file(".quillora-sync.json").find(id), std::string::npos);
         }},
        {"quillora_unlink_project", linked,
         [](SwapRows& f, const Json&) -> Result<std::string> {
             auto removed = sync::unlink_project_command(f.root.string());
             if (!removed)
                 return failure(removed.error().message);
             return std::string(*removed ? "true" : "false");
         },
         [](SwapRows& f, const Json&, const std::string& answer) {
             // linked() made the link beforehand, so an ok answer of "false" would mean that the
             // command looked in another folder.
             EXPECT_EQ(answer, "true");
             EXPECT_FALSE(fs::exists(f.root / ".quillora-sync.json"));
         }},
        {"quillora_sync_meta", linked,
         [](SwapRows& f, const Json&) {
             return sync_answer(sync::sync_meta_command(f.root.string()));
         },
         [](SwapRows&, const Json& c, const std::string& answer) {
             // A folder missing at that moment has no link: null.
             if (answer != "null") {
                 EXPECT_NE(answer.find(c["webId"].get<std::string>()), std::string::npos) << answer;
             }
         }},
        {"template_create_project", letter,
         [](SwapRows& f, const Json& c) -> Result<std::string> {
             auto made = TRY(backend_template_create_project(
                 f.test.backend, c["id"].get<std::string>(), c["revision"].get<std::string>(),
                 c["destination"].get<std::string>()));
             return made.project.root.string() + " " + made.main_file;
         },
         [](SwapRows& f, const Json& c, const std::string& answer) {
             fs::path asked = c["destination"].get<std::string>();
             // The answer is the new project's path, a space and its main file. Splitting at the
             // last space keeps a path with spaces in it whole: "/a b/letter main.tex" gives "/a
             // b/letter" and " main.tex".
             EXPECT_EQ(answer.substr(answer.rfind(' ')), " main.tex");
             expect_made_once(f, asked, answer.substr(0, answer.rfind(' ')), "main.tex",
                              "\\documentclass{letter}\n");
         },
         "letter"},
        {"quillora_download_project", web_project,
         [](SwapRows& f, const Json& c) -> Result<std::string> {
             auto got = sync::download_project(
                 SwapRows::server()->url(), k_key, c["download"].get<std::string>(),
                 c["destination"].get<std::string>(), nullptr, {}, f.temp / "backend/temp");
             if (!got)
                 return failure(got.error().message);
             return to_json(*got).dump();
         },
         [](SwapRows& f, const Json& c, const std::string& answer) {
             fs::path asked = c["destination"].get<std::string>();
             // The command makes a folder named after the web project inside the destination, so
             // the place to check is "Download" below the path that was asked for.
             expect_made_once(f, asked / "Download",
                              Json::parse(answer)["folder"].get<std::string>(), "main.tex",
                              "downloaded\n");
         },
         "Download"},
        {"check_skills_installed", installed_skills_row,
         [](SwapRows& f, const Json&) -> Result<std::string> {
             auto status = TRY(check_skills_installed(f.test.backend, f.root.string()));
             return std::to_string(status.skill_count) + " " + status.location;
         },
         [](SwapRows&, const Json&, const std::string& answer) {
             // Just the outside tree's count is refused. Another count, such as 0 when the folder
             // was away at that moment, is accepted.
             EXPECT_FALSE(answer.starts_with("2 ")) << answer;
         }},
    };
}

} // namespace quillora::swap_rows
