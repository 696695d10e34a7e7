/*
 * Drives the visual review operations end to end: it registers a project, captures and builds
 * LaTeX artifacts with the real tools, and checks both the JSON answers and the review file on
 * disk. A test usually captures manifests first, stores a review that names them, and then asks
 * for the report, which builds the after side and writes the outcome back. PDF and location
 * requests rely on artifacts built that way. A second fixture holds the engine in the middle of a
 * build, so that the stored review or the backend can change under it.
 */
#include "core/backend/lifecycle.hpp"
#include "core/projects/registry.hpp"
#include "core/projects/tree_scan.hpp"
#include "core/review/review_file.hpp"
#include "core/review/review_store.hpp"
#include "core/visual/artifact_build.hpp"
#include "core/visual/artifact_store.hpp"
#include "core/visual/visual_operations.hpp"
#include "core/visual/visual_record.hpp"
#include "core/visual/visual_state.hpp"
#include "platform/runtime/memory_account.hpp"
#include "tests/core/visual/visual_test_support.hpp"
#include "tests/support/stated_whole.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace quillora {
namespace {

using testing::bytes_of;
using testing::read_text;
using testing::TempDir;
using testing::write_program;
using testing::write_text;
namespace fs = std::filesystem;

std::string document(const std::string& text) {
    return "\\documentclass{article}\n\\begin{document}\nFirst line\n" + text +
           "\n\\end{document}\n";
}

// A registered project with a legacy review written by the review store's own writer.
class VisualOperationsTest : public ::testing::Test {
  protected:
    // The project on disk holds the "After text" version. The earlier version exists only as bytes
    // passed to a capture or stored in a review.
    void SetUp() override {
        write_text(m_root / "main.tex", document("After text"));
        auto project = register_project(m_test.backend, m_root);
        ASSERT_TRUE(project) << project.error();
        m_id = project->id;
    }

    // The answer as JSON, or {"failed": <text>}.
    Json op(const std::string& operation, const Json& args = Json::object()) {
        auto answer = run_visual_operation(m_test.backend, m_id, operation, args);
        if (!answer)
            return Json{{"failed", answer.error()}};
        return Json::parse(*answer);
    }
    fs::path review_path() { return *review_file_path(m_test.backend, m_id); }
    // Captures the project files as they are at the time of the call, so edits must be written
    // first. It only captures: the returned id names an artifact that still has to be built.
    std::string capture_project() {
        auto files = scan_workspace_files(m_root);
        auto id = capture_build_manifest(m_test.backend, m_id, "main.tex", std::move(*files));
        EXPECT_TRUE(id) << id.error();
        return *id;
    }
    // A built baseline of the document as it was before the change.
    std::string built_before() {
        auto id = capture_build_manifest(m_test.backend, m_id, "main.tex",
                                         {{"main.tex", bytes_of(document("Before text"))}});
        EXPECT_TRUE(id);
        auto built = build_visual_review(m_test.backend, m_id, *id);
        EXPECT_TRUE(built) << built.error();
        return *id;
    }
    // Replaces the whole review file. `active` is false by default because an active review makes
    // the report answer "preparing" without going further.
    void write_review(const std::optional<VisualReview>& visual, bool active = false) {
        Review review;
        review.project_id = m_id;
        review.active = active;
        review.visual = visual;
        review.before["main.tex"] = bytes_of(document("Before text"));
        review.after["main.tex"] = bytes_of(document("After text"));
        ASSERT_TRUE(store_review(review_path(), review));
    }
    // Replaces the "visual" member of the review file with `visual` as written.
    void set_visual_text(const std::string& visual) {
        auto document = Json::parse(read_text(review_path()));
        document.erase("visual");
        auto text = document.dump(2);
        // Index 1 is just behind the opening brace of the dumped object. The comma after the
        // inserted member is valid only because other members follow it.
        text.insert(1, "\n  \"visual\": " + visual + ",");
        write_text(review_path(), text);
    }

    TempDir m_dir;
    testing::TestBackend m_test{m_dir.path()};
    fs::path m_root = m_dir / "project";
    std::string m_id;
};

// Shows the order of the checks by which one answers first: review missing, baseline missing,
// record malformed, review active, and only then the arguments.
TEST_F(VisualOperationsTest, GatesOnTheStoredReview) {
    struct Case {
        std::string visual;      // "" leaves the key out; "none" writes no review at all
        std::string active;      // JSON text of "active"
        Json report;             // the answer of "visual_report"
        std::string pdf_failure; // the failure of "visual_pdf"
    };
    auto no_baseline =
        Json{{"state", "unavailable"}, {"error", "This review has no captured baseline."}};
    // The string "true" does not count as active, so the last case gets past that gate. Its
    // unknown state "odd" is answered as "unavailable" because neither side exists, and the PDF
    // request gets as far as asking for its artifact id.
    std::vector<Case> cases = {
        {"none", "false", Json{{"state", "unavailable"}}, "Review is no longer pending"},
        {"null", "false", no_baseline, "This review has no captured baseline"},
        {"", "false", no_baseline, "This review has no captured baseline"},
        {"5", "false", Json{{"failed", "invalid type: integer `5`, expected struct VisualReview"}},
         "invalid type: integer `5`, expected struct VisualReview"},
        {R"(["g","main.tex","archived",null,null,null])", "true", Json{{"state", "preparing"}},
         "Review is still active"},
        {R"({"generation":"g","main":"main.tex","state":"odd","note":[1]})", "true",
         Json{{"state", "preparing"}}, "Review is still active"},
        {R"({"generation":"g","main":"main.tex","state":"odd"})", "\"true\"",
         Json{{"after", nullptr},
              {"before", nullptr},
              {"error", nullptr},
              {"generation", "g"},
              {"main", "main.tex"},
              {"state", "unavailable"}},
         "Missing artifactId"},
    };
    for (const auto& test : cases) {
        fs::remove(review_path());
        if (test.visual != "none") {
            write_review(std::nullopt);
            auto document = Json::parse(read_text(review_path()));
            document.erase("visual");
            document["active"] = Json::parse(test.active);
            if (!test.visual.empty())
                document["visual"] = Json::parse(test.visual);
            write_text(review_path(), document.dump(2));
        }
        EXPECT_EQ(op("visual_report"), test.report) << test.visual;
        EXPECT_EQ(op("visual_pdf"), (Json{{"failed", test.pdf_failure}})) << test.visual;
    }
}

// A record is updated only if both its generation and its after id match those of the caller. This
// keeps a slow build from writing its outcome over a newer capture.
TEST_F(VisualOperationsTest, UpdateTouchesOnlyTheMatchingRecord) {
    write_review(VisualReview{"g1", "main.tex", "preparing", {}, std::string(40, 'a'), "old"});
    auto before = read_text(review_path());
    struct Case {
        std::string generation;
        std::optional<std::string> after;
    };
    // Another generation, or another after: nothing changes, the file stays as it was.
    for (const auto& test : std::vector<Case>{{"g2", std::string(40, 'a')}, {"g1", {}}}) {
        ASSERT_TRUE(update_visual_state(m_test.backend, m_id, test.generation, test.after, "ready",
                                        std::nullopt));
        EXPECT_EQ(read_text(review_path()), before);
    }
    ASSERT_TRUE(update_visual_state(m_test.backend, m_id, "g1", std::string(40, 'a'), "ready",
                                    std::nullopt));
    // The missing error argument clears the stored "old" to null. The file is then exactly the
    // two-space dump of its own content, so repeating the same update must leave the text
    // unchanged.
    auto stored = Json::parse(read_text(review_path()));
    EXPECT_EQ(stored["visual"]["state"], "ready");
    EXPECT_TRUE(stored["visual"]["error"].is_null());
    auto rewritten = read_text(review_path());
    EXPECT_EQ(rewritten, stored.dump(2));
    ASSERT_TRUE(update_visual_state(m_test.backend, m_id, "g1", std::string(40, 'a'), "ready",
                                    std::nullopt));
    EXPECT_EQ(read_text(review_path()), rewritten);
    // The review code still reads the file in its new key order.
    auto review = load_stored_review(review_path(), false);
    ASSERT_TRUE(review) << review.error();
    EXPECT_EQ(review->visual->state, "ready");

    // A record in the array form is rewritten as the six-key object even when nothing changes.
    set_visual_text(R"(["g3","main.tex","ready",null,null,null])");
    ASSERT_TRUE(update_visual_state(m_test.backend, m_id, "g3", {}, "ready", {}));
    EXPECT_EQ(Json::parse(read_text(review_path()))["visual"],
              serialize_visual_review(VisualReview{"g3", "main.tex", "ready", {}, {}, {}}));

    // With no review file the update fails, and it must not create one as a side effect.
    fs::remove(review_path());
    EXPECT_FALSE(update_visual_state(m_test.backend, m_id, "g1", {}, "ready", {}));
    EXPECT_FALSE(fs::exists(review_path()));
}

// Follows one review through its life: the report builds and stores the outcome, both PDFs and the
// source locations are served, and later edits to the project make it stale. The steps depend on
// each other, since the PDF and location requests need the artifact the first report built.
TEST_F(VisualOperationsTest, ReportBuildsTheAfterSideAndServesBothArtifacts) {
    auto before = built_before();
    auto after = capture_project();
    write_review(VisualReview{"g", "main.tex", "preparing", before, after, {}});
    auto report = op("visual_report");
    EXPECT_EQ(report, (Json{{"after", after},
                            {"before", before},
                            {"error", nullptr},
                            {"generation", "g"},
                            {"main", "main.tex"},
                            {"state", "ready"}}));
    // The answer and the stored record must be the same six keys, so a later read of the file
    // tells the same outcome as the report did.
    auto stored = Json::parse(read_text(review_path()));
    EXPECT_EQ(stored["visual"], report);
    EXPECT_EQ(read_text(review_path()), stored.dump(2));

    for (const auto& [id, marker] : {std::pair{before, "Before text"}, {after, "After text"}}) {
        auto pdf = op("visual_pdf", {{"artifactId", id}});
        ASSERT_TRUE(pdf.is_array()) << pdf.dump();
        std::string bytes;
        // The PDF arrives as a JSON array with one number per byte. It is put back together in a
        // file so that pdftotext can show which version of the document it holds.
        for (const auto& byte : pdf)
            bytes.push_back(static_cast<char>(byte.get<int>()));
        write_text(m_dir / "side.pdf", bytes);
        EXPECT_NE(testing::shell_transcript("pdftotext '" + (m_dir / "side.pdf").string() + "' -")
                      .find(marker),
                  std::string::npos);
    }
    // The PDF answered in pieces keeps its room in the memory account until the answer goes;
    // one past what the whole lets a read hold is refused by name before it is read.
    auto& account = MemoryAccount::process();
    // Taken before the read, so the checks measure the difference and do not depend on what else
    // in the process is counted.
    const std::size_t counted = account.counted();
    {
        auto held = run_visual_pdf(m_test.backend, m_id, {{"artifactId", after}});
        ASSERT_TRUE(held) << held.error();
        EXPECT_GE(account.counted(), counted + held->bytes.size());
    }
    EXPECT_EQ(account.counted(), counted);
    auto pdf_path = *artifact_dir(m_test.backend, m_id, after) / "output.pdf";
    auto size = fs::file_size(pdf_path);
    {
        // One byte less than the file is the tightest limit that must refuse it: a file of 1000
        // bytes against a whole of 999. The message has to name the path and both sizes.
        testing::StatedWhole whole(size - 1);
        auto refused = run_visual_pdf(m_test.backend, m_id, {{"artifactId", after}});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), pdf_path.string() + " (" + std::to_string(size) +
                                       " bytes): larger than the " + std::to_string(size - 1) +
                                       " bytes the program may hold");
    }

    auto line = op("visual_locations",
                   {{"artifactId", after}, {"path", "main.tex"}, {"start", 4}, {"end", 4}});
    ASSERT_TRUE(line.is_array()) << line.dump();
    ASSERT_FALSE(line.empty());
    for (const auto& box : line)
        EXPECT_EQ(box["line"], 4);
    // Json hands out its keys in sorted order, so this also fails if a box gains a key that sorts
    // before "file".
    EXPECT_EQ(line[0].begin().key(), "file");

    struct Case {
        Json args;
        Json answer;
    };
    auto failed = [](const char* text) { return Json{{"failed", text}}; };
    // Arguments are checked in order: artifact id, whether the artifact belongs to the review,
    // path, start, end. The second case has no path, yet the foreign artifact is what gets
    // reported. A line number must be a non-negative integer, so 3.0, -1 and "3" all count as
    // missing. A reversed range such as 5 to 4, or a path that differs in case, is a valid
    // question with an empty answer.
    std::vector<Case> cases = {
        {{{"path", "main.tex"}, {"start", 1}, {"end", 9}}, failed("Missing artifactId")},
        {{{"artifactId", std::string(40, 'b')}}, failed("Artifact does not belong to this review")},
        {{{"artifactId", after}, {"start", 1}, {"end", 9}}, failed("Missing path")},
        {{{"artifactId", after}, {"path", "main.tex"}, {"start", 3.0}, {"end", 9}},
         failed("Missing start")},
        {{{"artifactId", after}, {"path", "main.tex"}, {"start", -1}, {"end", 9}},
         failed("Missing start")},
        {{{"artifactId", after}, {"path", "main.tex"}, {"start", "3"}, {"end", 9}},
         failed("Missing start")},
        {{{"artifactId", after}, {"path", "main.tex"}, {"start", 3}}, failed("Missing end")},
        {{{"artifactId", after}, {"path", "main.tex"}, {"start", 5}, {"end", 4}}, Json::array()},
        {{{"artifactId", after}, {"path", "Main.tex"}, {"start", 1}, {"end", 9}}, Json::array()},
    };
    for (const auto& test : cases)
        EXPECT_EQ(op("visual_locations", test.args), test.answer) << test.args.dump();
    // The operation name is judged after the artifact id, so an unknown operation without
    // arguments is told about the missing id first.
    EXPECT_EQ(op("visual_other", {{"artifactId", after}}), failed("Unknown visual operation"));
    EXPECT_EQ(op("visual_other"), failed("Missing artifactId"));

    // Changes inside a dot-folder do not count; any other change makes the review stale.
    write_text(m_root / ".cache/notes.txt", "x");
    EXPECT_EQ(op("visual_report")["state"], "ready");
    write_text(m_root / "extra.tex", "x");
    EXPECT_EQ(op("visual_report"),
              (Json{{"state", "stale"}, {"error", "Project files changed outside this review."}}));
    // Staleness is worked out for the answer only. The stored record stays "ready".
    EXPECT_EQ(Json::parse(read_text(review_path()))["visual"]["state"], "ready");
}

// Covers three ways to end up "unavailable": no baseline, a build that fails, and no after side.
TEST_F(VisualOperationsTest, ReportWithoutBaselineOrWithAFailingBuild) {
    auto after = capture_project();
    // Without a before side there is nothing to compare with, so the state is "unavailable" even
    // though the after document is sound. The error text already in the record is passed on.
    write_review(VisualReview{"g", "main.tex", "preparing", {}, after, "kept"});
    auto report = op("visual_report");
    EXPECT_EQ(report["state"], "unavailable");
    EXPECT_EQ(report["error"], "kept");

    // The undefined macro and the missing end of the document make the engine fail. The project
    // must be captured again, since the first manifest holds the good text.
    write_text(m_root / "main.tex", "\\documentclass{article}\n\\begin{document}\\undefinedmacro");
    auto broken = capture_project();
    write_review(VisualReview{"g", "main.tex", "preparing", broken, broken, {}});
    report = op("visual_report");
    EXPECT_EQ(report["state"], "unavailable");
    EXPECT_TRUE(report["error"].is_string());
    EXPECT_EQ(Json::parse(read_text(review_path()))["visual"], report);

    // With no after id there is nothing to build, so the answer is "unavailable" while the stored
    // record keeps its "preparing".
    write_review(VisualReview{"g", "main.tex", "preparing", broken, {}, {}});
    EXPECT_EQ(op("visual_report")["state"], "unavailable");
    EXPECT_EQ(Json::parse(read_text(review_path()))["visual"]["state"], "preparing");
}

// An engine that waits for the test while the stored review changes under the build.
class HeldBuildTest : public VisualOperationsTest {
  protected:
    // Puts a pdflatex script in front of the real one. It creates "started", waits until "go"
    // exists and then runs the real engine with the same arguments. A build on the test's own
    // thread would therefore hang until "go" is there, which is why these tests capture artifacts
    // but do not build them beforehand.
    void SetUp() override {
        VisualOperationsTest::SetUp();
        auto tools = m_dir / "tools";
        write_program(tools / "pdflatex",
                      "touch '" + (m_dir / "started").string() + "'\nwhile [ ! -e '" +
                          (m_dir / "go").string() +
                          "' ]; do sleep 0.05; done\nexec /usr/bin/pdflatex \"$@\"");
        m_path = std::getenv("PATH");
        setenv("PATH", (tools.string() + ":" + m_path).c_str(), 1);
    }
    // The environment belongs to the whole process, so the old PATH must be put back for the tests
    // that follow.
    void TearDown() override { setenv("PATH", m_path.c_str(), 1); }
    // Runs `change` while the engine is held. Waiting for "started" proves the build has begun,
    // and writing "go" only afterwards ensures it can't finish before the change is made. `answer`
    // is written by the other thread, so it is read only after the join. The review must be one
    // whose report starts a build, or the wait does not end.
    Json report_while(const std::function<void()>& change) {
        Json answer;
        std::thread report([&] { answer = op("visual_report"); });
        while (!fs::exists(m_dir / "started"))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        change();
        write_text(m_dir / "go", "");
        report.join();
        return answer;
    }
    std::string m_path;
};

// The stored generation goes from "g" to "g2" during the build, so the outcome no longer has a
// matching record. The report answers a bare "stale", and the newer review must stay byte for byte
// as it was written.
TEST_F(HeldBuildTest, ANewCaptureDuringTheBuildAnswersStale) {
    auto after = capture_project();
    write_review(VisualReview{"g", "main.tex", "preparing", after, after, {}});
    std::string replaced;
    auto answer = report_while([&] {
        write_review(VisualReview{"g2", "main.tex", "preparing", after, after, {}});
        replaced = read_text(review_path());
    });
    EXPECT_EQ(answer, (Json{{"state", "stale"}}));
    EXPECT_EQ(read_text(review_path()), replaced);
}

TEST_F(HeldBuildTest, AReviewRemovedDuringTheBuildIsNotCreatedAgain) {
    auto after = capture_project();
    write_review(VisualReview{"g", "main.tex", "preparing", after, after, {}});
    // The build itself can succeed here. It is storing the outcome that fails, because the file to
    // update is gone.
    auto answer = report_while([&] { fs::remove(review_path()); });
    ASSERT_TRUE(answer.contains("failed")) << answer.dump();
    EXPECT_NE(answer["failed"].get<std::string>().find("No such file"), std::string::npos);
    EXPECT_FALSE(fs::exists(review_path()));
}

// The shutdown stops the build half-way: the report fails with the shutdown's message and
// stores nothing, so that the next start's report builds again and answers its own outcome.
TEST_F(HeldBuildTest, AStoppedBuildStoresNothing) {
    auto after = capture_project();
    write_review(VisualReview{"g", "main.tex", "preparing", {}, after, {}});
    auto stored = read_text(review_path());
    auto answer = report_while([&] { shutdown_backend(m_test.backend); });
    EXPECT_EQ(answer, (Json{{"failed", "Backend is shutting down"}}));
    EXPECT_EQ(read_text(review_path()), stored);

    // An earlier run stored the shutdown's message as the outcome: a build that succeeds drops it.
    set_visual_text(R"({"generation": "g", "main": "main.tex", "state": "unavailable",)"
                    R"( "before": null, "after": ")" +
                    after + R"(", "error": "Backend is shutting down"})");
    // A second backend on the same directory stands for the next start, as the first one is
    // already shut down. The "go" file is still there, so this build runs without waiting.
    testing::TestBackend next(m_dir.path());
    auto again = run_visual_operation(next.backend, m_id, "visual_report", Json::object());
    ASSERT_TRUE(again) << again.error();
    // The state is "unavailable" because the record has no before side, not because the build
    // failed. That is why the error has to be null.
    EXPECT_EQ(Json::parse(*again)["state"], "unavailable");
    EXPECT_EQ(Json::parse(*again)["error"], nullptr) << *again;
    EXPECT_EQ(Json::parse(read_text(review_path()))["visual"]["error"], nullptr);
}

// The middle review has no visual record, so the walk must go on past it to reach "c". The id "b"
// is named twice and appears once in the set.
TEST(CollectReviewArtifacts, WalksTheWholeChain) {
    Review review;
    review.visual = VisualReview{"g", "m", "ready", "a", "b", {}};
    review.previous = std::make_unique<Review>();
    review.previous->previous = std::make_unique<Review>();
    review.previous->previous->visual = VisualReview{"g", "m", "ready", "b", "c", {}};
    std::set<std::string> ids;
    collect_review_artifacts(review, ids);
    EXPECT_EQ(ids, (std::set<std::string>{"a", "b", "c"}));
}

} // namespace
} // namespace quillora
