// Proposal sides and the visual review of a pending review through the headless driver, with
// real TeX builds; proposals and reviews are written to disk with the stores' own writers.
#include "core/projects/registry.hpp"
#include "core/projects/tree_scan.hpp"
#include "core/proposals/proposal_store.hpp"
#include "core/proposals/proposal_workspace.hpp"
#include "core/review/review_file.hpp"
#include "core/review/review_store.hpp"
#include "core/visual/artifact_build.hpp"
#include "core/visual/artifact_store.hpp"
#include "core/visual/manifest.hpp"
#include "core/visual/visual_record.hpp"
#include "tests/core/visual/visual_test_support.hpp"
#include "tests/support/driver_session.hpp"
#include "tests/support/shell_oracle.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <thread>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::bytes_of;
using testing::read_text;
using testing::shell_output;
using testing::write_program;
using testing::write_text;

std::string quoted(const fs::path& path) {
    // Single quotes keep spaces and shell characters in a path literal; the path itself must not
    // contain a single quote.
    return "'" + path.string() + "'";
}

std::string document(const std::string& body) {
    return "\\documentclass{article}\n\\usepackage{graphicx}\n\\begin{document}\n" + body +
           "\n\\end{document}\n";
}

// The bytes of a "bytes" answer member written to `file`.
void write_answer_bytes(const Json& bytes, const fs::path& file) {
    // The answer carries each byte as a JSON number, so 37 becomes '%'. Values above 127 pass
    // through int and keep their bits in the char.
    std::string out;
    for (const auto& byte : bytes)
        out.push_back(static_cast<char>(byte.get<int>()));
    write_text(file, out);
}

// A project, a proposal of it at generation 0 and engine wrappers that log each compile's
// folder (and wait for a "go" file while `hold` exists).
class VisualDriver : public ::testing::Test {
  protected:
    void SetUp() override {
        m_root = m_dir / "project";
        write_text(m_root / "main.tex", document("Project text"));
        // The 40x30 size is looked for again in the built PDF. If the image could not be made, the
        // check for an empty figure stops the set-up here.
        shell_output("convert -size 40x30 xc:red png24:" + quoted(m_dir / "fig.png"));
        auto figure = read_text(m_dir / "fig.png");
        ASSERT_FALSE(figure.empty());
        // The project, the base and the result each hold a different text, so the words in a PDF
        // tell which of the three it was built from.
        m_base = {{"main.tex", bytes_of(document("Base marker"))}};
        m_result = {{"main.tex", bytes_of(document("Result marker\n\n"
                                                   "\\includegraphics{figures/fig.png}"))},
                    {"figures/fig.png", bytes_of(figure)}};
        {
            // The block ends this process's backend before a test starts a driver on the same data
            // folder.
            testing::TestBackend test(m_dir.path());
            auto project = register_project(test.backend, m_root);
            ASSERT_TRUE(project) << project.error();
            m_project = project->id;
            // The thread "t1" given here is the threadId that proposal_compile answers with.
            auto proposal = copy_proposal_workspace(test.backend, m_project, std::string("t1"),
                                                    m_base, m_result, std::nullopt);
            ASSERT_TRUE(proposal) << proposal.error();
            m_proposal = proposal->id;
        }
        // Each wrapper logs its folder before it waits, so a test can see that a compile has begun
        // while "hold" still stops it. Without "hold" the loop ends at once, and exec then runs
        // the real engine under the same process id.
        for (const char* engine : {"pdflatex", "xelatex", "lualatex"})
            write_program(m_dir / "tools" / engine,
                          "echo \"$PWD\" >> " + quoted(m_dir / "runs") + "\nwhile [ -e " +
                              quoted(m_dir / "hold") + " ] && [ ! -e " + quoted(m_dir / "go") +
                              " ]; do sleep 0.05; done\nexec /usr/bin/" + engine + " \"$@\"");
        // PATH is changed only in the options handed to the driver; this process keeps its own, so
        // there is nothing to restore afterwards.
        m_options.environment = {
            {"PATH", (m_dir / "tools").string() + ":" + std::string(std::getenv("PATH"))}};
    }

    Json compile_args(const Json& side) const {
        Json args{{"proposalId", m_proposal}, {"generation", 0}, {"mainFile", "main.tex"}};
        // A null side leaves the key out altogether, which is how the tests ask for the default
        // side.
        if (!side.is_null())
            args["side"] = side;
        return args;
    }
    fs::path store() const { return m_dir / "data/visual-reviews" / m_proposal; }
    // The number of compiles so far (each runs in a work folder of its own).
    std::size_t compiles() const {
        // An engine may run several passes in one folder and log it each time; the set counts
        // those lines as one compile.
        std::set<std::string> folders;
        std::istringstream lines(fs::exists(m_dir / "runs") ? read_text(m_dir / "runs") : "");
        for (std::string line; std::getline(lines, line);)
            folders.insert(line);
        return folders.size();
    }
    std::vector<std::string> work_folders() const {
        std::vector<std::string> found;
        // Before the first build the store may not exist, and the iterator would throw on it.
        if (!fs::exists(store()))
            return found;
        // Searched at every depth, so a work folder is found wherever in the proposal's store it
        // stands.
        for (const auto& entry : fs::recursive_directory_iterator(store()))
            if (entry.path().filename().string().starts_with("build-"))
                found.push_back(entry.path().string());
        return found;
    }

    testing::TempDir m_dir;
    fs::path m_root;
    std::string m_project;
    std::string m_proposal;
    // Both maps go from a path relative to the project to its content; only the result has the
    // figure.
    FileMap m_base;
    FileMap m_result;
    testing::DriverOptions m_options;
};

TEST_F(VisualDriver, ProposalSidesAreBuiltOnceWithTheirBoxes) {
    testing::DriverSession driver(m_dir.path(), m_options);
    auto result = driver.service(m_project, "proposal_compile", compile_args(nullptr));
    ASSERT_TRUE(result.contains("ok")) << result.dump();
    const auto& answer = result["ok"];
    std::vector<std::string> keys;
    // Json objects iterate in key order, so comparing the whole list catches an added key as well
    // as a lost one.
    for (const auto& [key, value] : answer.items())
        keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"artifactId", "bytes", "generation", "locations",
                                        "projectId", "proposalId", "threadId", "workspaceId"}));
    EXPECT_EQ(answer["generation"], 0);
    EXPECT_EQ(answer["projectId"], m_project);
    EXPECT_EQ(answer["proposalId"], m_proposal);
    EXPECT_EQ(answer["threadId"], "t1");
    EXPECT_EQ(answer["workspaceId"], m_proposal);
    std::string id = answer["artifactId"];
    auto artifact = store() / id;
    write_answer_bytes(answer["bytes"], m_dir / "result.pdf");
    EXPECT_EQ(read_text(m_dir / "result.pdf"), read_text(artifact / "output.pdf"));
    EXPECT_NE(shell_output("pdfinfo " + quoted(m_dir / "result.pdf")).find("Pages:"),
              std::string::npos);
    EXPECT_NE(
        shell_output("pdftotext " + quoted(m_dir / "result.pdf") + " -").find("Result marker"),
        std::string::npos);
    // pdfimages lists width and then height in padded columns, so this text is the 40x30 figure,
    // embedded at its own pixel size.
    EXPECT_NE(shell_output("pdfimages -list " + quoted(m_dir / "result.pdf")).find("   40    30 "),
              std::string::npos);
    EXPECT_NE(
        shell_output("zcat " + quoted(artifact / "output.synctex.gz")).find("SyncTeX Version"),
        std::string::npos);
    EXPECT_EQ(Json::parse(read_text(artifact / "locations.json")), answer["locations"]);

    // The manifest file byte for byte, hashes from sha1sum; latest.json names the artifact.
    Manifest manifest{m_proposal, "main.tex", {}, "pdflatex"};
    // The first 40 characters of sha1sum's output are the digest in hex; the file's name follows
    // them.
    for (const auto& [path, bytes] : m_result)
        manifest.inputs[path] =
            shell_output("sha1sum " + quoted(artifact / "inputs" / path)).substr(0, 40);
    EXPECT_EQ(read_text(artifact / "manifest.json"), *manifest_file_text(manifest));
    // The artifact's id is the SHA-1 of the manifest's identity text, so a request with the same
    // inputs, main file and engine leads to the same folder. The requests repeated below rely on
    // this.
    write_text(m_dir / "identity", *manifest_identity_text(manifest));
    EXPECT_EQ(shell_output("sha1sum " + quoted(m_dir / "identity")).substr(0, 40), id);
    EXPECT_EQ(read_text(store() / "latest.json"), "\"" + id + "\"");

    // The boxes of the figure's line agree with synctex view in the artifact folder.
    auto cli =
        shell_output("cd " + quoted(artifact) + " && synctex view -i 5:0:main.tex -o output.pdf");
    bool line_seen = false;
    for (const auto& box : answer["locations"])
        if (box["line"] == 5 && box["file"] == "main.tex") {
            line_seen = true;
            EXPECT_NE(cli.find("Page:" + std::to_string(box["page"].get<int>())),
                      std::string::npos);
        }
    EXPECT_TRUE(line_seen);
    EXPECT_NE(cli.find("Page:"), std::string::npos) << cli;

    auto runs = compiles();
    EXPECT_EQ(runs, 1u);
    // Naming "result" gives the artifact already built for the request without a side, so "result"
    // is the default, and nothing is compiled again.
    auto again = driver.service(m_project, "proposal_compile", compile_args("result"));
    EXPECT_EQ(again["ok"]["artifactId"], id);
    EXPECT_EQ(compiles(), runs);

    // The base has other inputs and so another id, which costs the one further compile counted
    // below.
    auto base = driver.service(m_project, "proposal_compile", compile_args("base"));
    ASSERT_TRUE(base.contains("ok")) << base.dump();
    write_answer_bytes(base["ok"]["bytes"], m_dir / "base.pdf");
    EXPECT_NE(shell_output("pdftotext " + quoted(m_dir / "base.pdf") + " -").find("Base marker"),
              std::string::npos);
    // A side that is not recognised is treated as the result and not refused: "Base" differs from
    // "base" in case, and 5 is not a string. Both give the result's id without a new compile.
    for (const Json& side : {Json("Base"), Json(5)})
        EXPECT_EQ(
            driver.service(m_project, "proposal_compile", compile_args(side))["ok"]["artifactId"],
            id);
    EXPECT_EQ(compiles(), runs + 1);
    EXPECT_TRUE(work_folders().empty());
}

TEST_F(VisualDriver, ProposalCompileChecksItsArgumentsInOrder) {
    // A proposal whose snapshot lost a blob, and one of another project.
    std::string other_proposal;
    std::string broken_proposal;
    {
        // This proposal belongs to another project id, while the requests go out under m_project,
        // so it must be turned down although it exists.
        testing::TestBackend test(m_dir.path());
        auto other = copy_proposal_workspace(test.backend, "00000000-0000-4000-8000-000000000001",
                                             std::nullopt, m_base, m_result, std::nullopt);
        auto broken = copy_proposal_workspace(test.backend, m_project, std::nullopt, m_base,
                                              m_result, std::nullopt);
        ASSERT_TRUE(other && broken);
        other_proposal = other->id;
        broken_proposal = broken->id;
        // Only the blobs go. The snapshot that names them stays, so the failure comes from reading
        // a content and not from finding the proposal.
        auto snapshot = proposal_snapshot_path(test.backend, *broken);
        for (const auto& blob : fs::directory_iterator(review_blob_folder(*snapshot)))
            fs::remove(blob.path());
    }
    struct Case {
        Json args;
        std::string error;
    };
    auto args = [&](Json changes) {
        // Each case starts from valid arguments and changes only what it names; a null removes the
        // key, so {"generation", nullptr} means that no generation is sent.
        Json all = compile_args(nullptr);
        for (const auto& [key, value] : changes.items()) {
            if (value.is_null())
                all.erase(key);
            else
                all[key] = value;
        }
        return all;
    };
    // Cases with two faults pin the order of the checks. With a numeric proposalId and no
    // generation, the proposalId is reported; with the generation "3" and no mainFile, the
    // generation is. A generation must be a non-negative integer, so 3.0 is refused as well.
    // "./main.tex" is not reduced to "main.tex" before it is looked up among the inputs.
    std::vector<Case> cases = {
        {args({{"proposalId", 5}, {"generation", nullptr}}), "Missing proposalId"},
        {args({{"generation", 3.0}}), "Missing generation"},
        {args({{"generation", -1}}), "Missing generation"},
        {args({{"generation", "3"}, {"mainFile", nullptr}}), "Missing generation"},
        {args({{"generation", nullptr}}), "Missing generation"},
        {args({{"generation", 1}}), "Stale proposal build"},
        {args({{"proposalId", other_proposal}}), "Stale proposal build"},
        {args({{"proposalId", "not-a-uuid"}, {"mainFile", nullptr}}), ""},
        {args({{"proposalId", "00000000-0000-4000-8000-000000000002"}}), "No such file"},
        {args({{"proposalId", broken_proposal}}), "Cannot read review blob: "},
        {args({{"mainFile", nullptr}}), "Missing mainFile"},
        {args({{"mainFile", "./main.tex"}}), "Main document missing from captured inputs"},
    };
    testing::DriverSession driver(m_dir.path(), m_options);
    for (const auto& test : cases) {
        auto answer = driver.service(m_project, "proposal_compile", test.args);
        ASSERT_TRUE(answer.contains("error")) << test.args.dump() << answer.dump();
        std::string error = answer["error"];
        // An empty expectation accepts whatever error does not begin with "Missing": the malformed
        // id has to be refused before the absent mainFile is noticed. The others are matched as a
        // part of the message.
        if (test.error.empty())
            EXPECT_FALSE(error.starts_with("Missing")) << error;
        else
            EXPECT_NE(error.find(test.error), std::string::npos) << test.args.dump() << error;
    }
    // Each refusal came before an engine was started.
    EXPECT_EQ(compiles(), 0u);
}

TEST_F(VisualDriver, SidesRequestedTogetherCompileOnceEach) {
    testing::DriverSession driver(m_dir.path(), m_options);
    std::vector<int> ids;
    // send does not wait for an answer, so all four requests are out before the first answer is
    // read, and each side is asked for twice.
    for (const Json& side : {Json("base"), Json("result"), Json("result"), Json("base")})
        ids.push_back(driver.send("project_service", {{"projectId", m_project},
                                                      {"operation", "proposal_compile"},
                                                      {"args", compile_args(side)}}));
    std::set<std::string> artifacts;
    // Waiting by id lets the answers come in whatever order the builds finish.
    for (int id : ids) {
        auto answer = driver.wait_for_answer(id, std::chrono::seconds(120));
        ASSERT_TRUE(answer && answer->contains("ok")) << (answer ? answer->dump() : "none");
        artifacts.insert((*answer)["ok"]["artifactId"].get<std::string>());
    }
    // Four answers name two artifacts, and two compiles made them, so the second request for a
    // side shared the first one's build.
    EXPECT_EQ(artifacts.size(), 2u);
    EXPECT_EQ(compiles(), 2u);
}

TEST_F(VisualDriver, AKilledCompileIsRedoneByTheSameRequest) {
    // Written before the driver starts, so that the first compile is sure to stop in its wrapper.
    write_text(m_dir / "hold", "");
    std::string id;
    {
        testing::DriverSession driver(m_dir.path(), m_options);
        driver.send("project_service", {{"projectId", m_project},
                                        {"operation", "proposal_compile"},
                                        {"args", compile_args(nullptr)}});
        // The wrapper logs from inside its work folder, so a first entry means that the folder
        // exists and the build is under way when the kill comes.
        while (compiles() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ::kill(driver.pid(), SIGKILL);
        driver.wait_exit();
    }
    // SIGKILL allows no clean-up, so the interrupted work folder must still be there; otherwise
    // the last check of this test would prove nothing.
    EXPECT_FALSE(work_folders().empty());
    // Releases the wrapper of the new compile, and one left waiting by the killed driver, although
    // "hold" is still there.
    write_text(m_dir / "go", "");
    testing::DriverSession driver(m_dir.path(), m_options);
    auto answer = driver.service(m_project, "proposal_compile", compile_args(nullptr));
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    id = answer["ok"]["artifactId"];
    // The header and the end marker together show a whole PDF and not one cut off part way.
    EXPECT_EQ(read_text(store() / id / "output.pdf").substr(0, 5), "%PDF-");
    EXPECT_NE(read_text(store() / id / "output.pdf").find("%%EOF"), std::string::npos);
    // The new driver has removed the killed run's work folder as well as its own.
    EXPECT_TRUE(work_folders().empty());
}

// A legacy in-place review with a visual part: its before is a built baseline, its after the
// project as it stands.
class VisualReviewDriver : public VisualDriver {
  protected:
    void SetUp() override {
        // Must come first: it sets m_root and m_project, which everything below uses.
        VisualDriver::SetUp();
        write_text(m_root / "main.tex", document("Line one\n\nChanged line"));
        write_text(m_root / "other.tex", "changed\n");
        testing::TestBackend test(m_dir.path());
        // The before is captured and also built, while the after is only captured, so the first
        // report still has a build to do. That is why the review below is stored as "preparing".
        auto before = capture_build_manifest(test.backend, m_project, "main.tex",
                                             {{"main.tex", bytes_of(document("Line one"))}});
        ASSERT_TRUE(before);
        ASSERT_TRUE(build_visual_review(test.backend, m_project, *before));
        m_before = *before;
        auto after = capture_build_manifest(test.backend, m_project, "main.tex",
                                            *scan_workspace_files(m_root));
        ASSERT_TRUE(after);
        m_after = *after;
        Review review;
        review.project_id = m_project;
        review.visual = VisualReview{"g", "main.tex", "preparing", m_before, m_after, {}};
        // Both files differ from the project on disk: main.tex lacks "Changed line" and other.tex
        // reads "original". These are the two changes that project_review must list.
        review.before = {{"main.tex", bytes_of(document("Line one"))},
                         {"other.tex", bytes_of("original\n")}};
        // Scanned from disk, so the stored after matches the files exactly and the review is not
        // out of date when the driver first reads it.
        review.after = *scan_workspace_files(m_root);
        ASSERT_TRUE(store_review(review_path(), review));
    }
    fs::path review_path() const { return m_dir / "data" / ("review-" + m_project + ".json"); }
    // An in-place review keeps its artifacts under the project's id, unlike store(), which goes by
    // the proposal's id.
    fs::path project_store() const { return m_dir / "data/visual-reviews" / m_project; }
    Json stored_visual() const { return Json::parse(read_text(review_path()))["visual"]; }
    // The store's entries once the clean-up that follows the report's event has left `expected`
    // (or what stands there after a minute).
    std::set<std::string> store_entries_once(const std::set<std::string>& expected) const {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The whole set is compared, so an entry too many keeps the wait going just as a missing
        // one does. On a timeout the caller gets the actual names, which its assertion then
        // prints.
        while (store_entries() != expected && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return store_entries();
    }
    std::set<std::string> store_entries() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(project_store()))
            names.insert(entry.path().filename().string());
        return names;
    }
    // Waits for the report's "project-review" (the second after a change) and checks that the
    // report was stored before it came.
    void expect_report_then_event(testing::DriverSession& driver) {
        ASSERT_TRUE(driver.wait_for_event("project-review"));
        ASSERT_TRUE(driver.wait_for_event("project-review", std::chrono::seconds(120)));
        EXPECT_EQ(stored_visual()["state"], "ready");
    }

    // Both are artifact ids, and so also the names of folders under project_store().
    std::string m_before;
    std::string m_after;
};

TEST_F(VisualReviewDriver, ReportPdfsLocationsAndTheCleanUpAfterChanges) {
    testing::DriverSession driver(m_dir.path(), m_options);
    // The ids are those captured in SetUp, so the report builds the stored after and does not
    // capture a new one; only the state has moved from "preparing" to "ready".
    auto report = driver.service(m_project, "visual_report", Json::object());
    EXPECT_EQ(report["ok"], (Json{{"after", m_after},
                                  {"before", m_before},
                                  {"error", nullptr},
                                  {"generation", "g"},
                                  {"main", "main.tex"},
                                  {"state", "ready"}}));
    EXPECT_EQ(stored_visual(), report["ok"]);
    // The review file now has its keys in byte order; the review code still reads it.
    auto pending = driver.call("project_review", {{"projectId", m_project}});
    ASSERT_TRUE(pending.contains("ok")) << pending.dump();
    EXPECT_EQ(pending["ok"]["changes"].size(), 2u) << pending.dump();
    // Each side's PDF must hold its own text, which would catch the two ids being swapped.
    for (const auto& [id, marker] :
         {std::pair{m_before, "Line one"}, std::pair{m_after, "Changed line"}}) {
        auto pdf = driver.service(m_project, "visual_pdf", {{"artifactId", id}});
        write_answer_bytes(pdf["ok"], m_dir / "side.pdf");
        EXPECT_NE(shell_output("pdftotext " + quoted(m_dir / "side.pdf") + " -").find(marker),
                  std::string::npos);
    }
    auto boxes =
        driver.service(m_project, "visual_locations",
                       {{"artifactId", m_after}, {"path", "main.tex"}, {"start", 6}, {"end", 6}});
    ASSERT_FALSE(boxes["ok"].empty()) << boxes.dump();
    auto cli = shell_output("cd " + quoted(project_store() / m_after) +
                            " && synctex view -i 6:0:main.tex -o output.pdf");
    EXPECT_NE(cli.find("Page:" + std::to_string(boxes["ok"][0]["page"].get<int>())),
              std::string::npos)
        << cli;

    // Leftovers the clean-up must judge: an unreferenced artifact, a link, a plain file.
    write_text(project_store() / std::string(40, 'c') / "manifest.json", "{}");
    // Forty equal hex letters have the form of an artifact id. The folder of c's is one that
    // nothing refers to, so it must go. The link of d's leads to a folder holding "build-keep",
    // named like a leftover work folder, so a clean-up that followed links would delete files
    // outside the store.
    write_text(m_dir / "outside/build-keep/file", "outside");
    fs::create_directory_symlink(m_dir / "outside", project_store() / std::string(40, 'd'));
    write_text(project_store() / "notes.txt", "kept");

    // The user edits a reviewed file; the refresh captures a new after and reports it.
    write_text(m_root / "main.tex", document("Line one\n\nEdited again"));
    auto refreshed = driver.service(m_project, "review_refresh", Json::object());
    ASSERT_TRUE(refreshed.contains("ok")) << refreshed.dump();
    expect_report_then_event(driver);
    auto visual = stored_visual();
    EXPECT_NE(visual["generation"], "g");
    std::string new_after = visual["after"];
    EXPECT_NE(new_after, m_after);
    // The before is still referred to and stays. The first after and the folder of c's are gone,
    // while the link, the plain file and latest.json are left alone.
    std::set<std::string> kept = {m_before, new_after, std::string(40, 'd'), "latest.json",
                                  "notes.txt"};
    EXPECT_EQ(store_entries_once(kept), kept);
    // The file behind the link is intact, so the clean-up did not go through it.
    EXPECT_EQ(read_text(m_dir / "outside/build-keep/file"), "outside");

    // Undoing one file changes the project: a new after, reported, the older one swept.
    auto undone = driver.call("project_resolve_review",
                              {{"projectId", m_project}, {"path", "other.tex"}, {"undo", true}});
    ASSERT_TRUE(undone.contains("ok")) << undone.dump();
    expect_report_then_event(driver);
    std::string last_after = stored_visual()["after"];
    // main.tex is unchanged by the undo, but other.tex is an input too, so its return to
    // "original" is enough to give the after a new id.
    EXPECT_NE(last_after, new_after);
    // The after of the refresh is now unreferenced and is swept in its turn; the before stays
    // through both changes.
    kept = {m_before, last_after, std::string(40, 'd'), "latest.json", "notes.txt"};
    EXPECT_EQ(store_entries_once(kept), kept);
    // is_symlink looks at the entry itself, so this shows that the link is still a link, where the
    // set above compares only names.
    EXPECT_TRUE(fs::is_symlink(project_store() / std::string(40, 'd')));
}

} // namespace
} // namespace quillora
