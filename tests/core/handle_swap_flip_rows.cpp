// The commands whose link at the registered path handle_swap_test.cpp refuses already, as rows
// of the flipping swaps: the registered path and its folder "sub" swapped with a link back and
// forth while each runs.
#include "core/projects/file_access.hpp"
#include "core/projects/file_listing.hpp"
#include "core/projects/file_operations.hpp"
#include "core/skills/installed_skills.hpp"
#include "core/skills/skill_changes.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/core/swap_rows.hpp"

namespace quillora::swap_rows {
namespace {

namespace fs = std::filesystem;

// The project's first version.
Json first_version(SwapRows& f) {
    // Git ends the hash with a newline, and the cut removes it: "ab12\n" becomes "ab12". Left in,
    // it would become part of the snapshot id the history commands are given.
    auto head = testing::git(f.root, {"rev-parse", "HEAD"}).output;
    return {{"snapshot", head.substr(0, head.find('\n'))}};
}

// A project_service operation with arguments taken from the prepared context: a value naming a
// key of the context is replaced by the context's value.
std::function<Result<std::string>(SwapRows&, const Json&)> op(std::string operation,
                                                              Json args = Json::object()) {
    // Both values are captured by copy, because the returned function runs long after op() has
    // returned.
    return [operation, args](SwapRows& f, const Json& context) {
        // Filled in on a copy, so the stored arguments keep their placeholders for the next run.
        Json filled = args;
        // With {"fromId", "snapshot"} the value becomes the hash from first_version, while
        // {"message", "mine"} stays as it is, since the context has no key "mine". A literal
        // argument must therefore not be spelled like a key of the context.
        for (auto& [key, value] : filled.items())
            if (value.is_string() && context.contains(value.get<std::string>()))
                value = context[value.get<std::string>()];
        return f.service(operation, filled);
    };
}

Row row(std::string name, std::function<Result<std::string>(SwapRows&, const Json&)> run,
        std::function<void(SwapRows&, const Json&, const std::string&)> done = any) {
    // The last two values say that no folder may be left in the outside tree and that the row is
    // for the flipping swaps alone; cases() leaves it out of the swap made before the command
    // starts.
    return {std::move(name), first_version, std::move(run), std::move(done), {}, true};
}

// Skills in the project and in the outside tree (which an uninstall through a link would empty).
Json skills(SwapRows& f) {
    // The two trees hold skills of different names, "viz" here and "one" and "two" outside. The
    // outside ones also carry the marker text that no answer may contain.
    testing::write_text(f.root / ".agents/skills/viz/SKILL.md", "# Viz\n\nCharts.\n");
    for (const char* name : {"one", "two"})
        testing::write_text(f.outside / ".agents/skills" / name / "SKILL.md",
                            std::string("# ") + k_outside + "\n");
    return Json::object();
}

Status mutate(SwapRows& f, const char* path, const char* action,
              std::optional<std::string> destination = {}) {
    return mutate_project_path(f.test.backend, f.project.id, path, action, destination);
}

} // namespace

// These rows are appended to those of changing_rows() and run by the same test. Where a row has no
// check of its own, the test still compares the outside tree and searches the answer.
std::vector<Row> flipping_rows() {
    return {
        row(
            "project_read",
            [](SwapRows& f, const Json&) -> Result<std::string> {
                auto read = TRY(read_project_file(f.test.backend, f.project.id, "sub/a.tex"));
                return std::string(read.bytes.begin(), read.bytes.end());
            },
            [](SwapRows& f, const Json&, const std::string& answer) {
                // With "sub" flipping the exact text is not asked for; the test's search for
                // outside bytes still applies to whatever was read.
                if (f.sub_steady()) {
                    EXPECT_EQ(answer, "inside a\n");
                }
            }),
        row("project_list",
            [](SwapRows& f, const Json&) {
                return list_project_files_json(f.test.backend, f.project.id);
            }),
        row(
            "project_write",
            [](SwapRows& f, const Json&) -> Result<std::string> {
                std::string text = "mine\n";
                return write_project_file(f.test.backend, f.project.id, "sub/new.tex",
                                          Bytes(text.begin(), text.end()), std::nullopt);
            },
            [](SwapRows& f, const Json&, const std::string&) {
                // Checked without asking whether "sub" was steady: an ok answer promises that the
                // file is in the project, even if the folder was swapped during the write.
                EXPECT_EQ(f.project_file("sub/new.tex"), "mine\n");
            }),
        row(
            "project_mutate rename",
            [](SwapRows& f, const Json&) -> Result<std::string> {
                TRY(mutate(f, "sub/a.tex", "rename", "b.tex"));
                return std::string();
            },
            [](SwapRows& f, const Json&, const std::string&) {
                // The destination counts from the project's folder and not from "sub", so the file
                // has to appear at the top with its text unchanged.
                EXPECT_EQ(f.project_file("b.tex"), "inside a\n");
            }),
        row(
            "project_mutate delete",
            [](SwapRows& f, const Json&) -> Result<std::string> {
                TRY(mutate(f, "sub/a.tex", "delete"));
                return std::string();
            },
            [](SwapRows& f, const Json&, const std::string&) {
                // The project's file has to be gone; a delete that went through the link would
                // leave it here and change the outside tree.
                EXPECT_FALSE(fs::exists(f.root / "sub/a.tex"));
            }),
        row(
            "project_mutate mkdir",
            [](SwapRows& f, const Json&) -> Result<std::string> {
                TRY(mutate(f, "sub/made", "mkdir"));
                return std::string();
            },
            [](SwapRows& f, const Json&, const std::string&) {
                EXPECT_TRUE(fs::is_directory(f.root / "sub/made"));
            }),
        row("project_preview", op("project_preview")),
        row("review_refresh", op("review_refresh")),
        row("history_status", op("history_status")),
        row("history_list", op("history_list")),
        row("history_diff", op("history_diff", {{"fromId", "snapshot"}, {"toId", "snapshot"}})),
        row("history_file_at",
            op("history_file_at", {{"filePath", "sub/a.tex"}, {"snapshotId", "snapshot"}}),
            [](SwapRows&, const Json&, const std::string& answer) {
                // The service answers in JSON, so the expected text is dumped too, with its quotes
                // and its escaped newline. It comes from the snapshot, so a swapped "sub" is no
                // excuse for other text.
                EXPECT_EQ(answer, Json("inside a\n").dump());
            }),
        row("history_snapshot", op("history_snapshot", {{"message", "mine"}}),
            [](SwapRows& f, const Json&, const std::string& answer) {
                // An answer of "null" names no new snapshot, so the log is looked at just for the
                // other answers, where the newest commit must carry the message "mine".
                if (answer != "null") {
                    EXPECT_EQ(testing::git(f.root, {"log", "-1", "--format=%s"}).output, "mine\n");
                }
            }),
        row("history_add_label",
            op("history_add_label", {{"snapshotId", "snapshot"}, {"label", "mine"}}),
            [](SwapRows& f, const Json&, const std::string&) {
                // The whole tag list is compared: the new label must be the project's single tag,
                // and the outside repository's "theirs" must not show up.
                EXPECT_EQ(testing::git(f.root, {"tag"}).output, "mine\n");
            }),
        row("history_restore", op("history_restore", {{"snapshotId", "snapshot"}})),
        row("history_init", op("history_init")),
        row("history_retry", op("history_retry")),
        row("history_remove_label", op("history_remove_label", {{"label", "theirs"}})),
        row("project_venv_status", op("project_venv_status")),
        row(
            "project_rename",
            [](SwapRows& f, const Json&) -> Result<std::string> {
                auto renamed = TRY(rename_project(f.test.backend, f.project.id, "renamed"));
                return renamed.root.string();
            },
            [](SwapRows& f, const Json&, const std::string& answer) {
                // The new name replaces the last part of the path, so the project must end up
                // beside its old place, with main.tex unchanged inside.
                EXPECT_EQ(answer, (f.temp / "renamed").string());
                EXPECT_EQ(testing::read_text(f.temp / "renamed/main.tex"), k_document);
            }),
        {"list_installed_skills",
         skills,
         [](SwapRows& f, const Json&) -> Result<std::string> {
             auto listed = TRY(list_installed_skills(f.test.backend, f.root.string()));
             std::string names;
             // The names are joined into one text so that the test can search them all for the
             // outside tree's marker.
             for (const auto& skill : listed)
                 names += skill.name + "\n";
             return names;
         },
         any,
         {},
         true},
        {"uninstall_scientific_skills",
         skills,
         [](SwapRows& f, const Json&) -> Result<std::string> {
             // There is no check in the project afterwards. What matters here is the comparison of
             // the outside tree, where skills removed through a link would be missing.
             TRY(uninstall_scientific_skills(f.test.backend, f.root.string()));
             return std::string();
         },
         any,
         {},
         true},
        row("compile_latex", op("compile_latex", {{"mainFile", "main.tex"}})),
        row("load_existing_pdf", op("load_existing_pdf", {{"mainFile", "main.tex"}})),
    };
}

} // namespace quillora::swap_rows
