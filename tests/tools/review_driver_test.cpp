// The review commands through the headless driver, on a git project with a review written by
// hand in each form.
#include "core/history/recording.hpp"
#include "core/review/pending_review.hpp"
#include "platform/fs/file_lock.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/core/review/review_fixture.hpp"
#include "tests/support/driver_session.hpp"
#include "tests/support/flagless_rename_mount.hpp"
#include "tests/support/forked_child.hpp"
#include "tests/support/pausable_mount.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::git;
using testing::ReviewLevel;

std::string request(int id, const std::string& command, const Json& args) {
    return Json{{"id", id}, {"command", command}, {"args", args}}.dump() + "\n";
}

const Json* answer(const testing::DriverRun& run, int id) {
    for (const auto& line : run.lines)
        if (line.contains("id") && line["id"] == id)
            return &line;
    return nullptr;
}

std::size_t events_named(const testing::DriverRun& run, const std::string& name) {
    std::size_t count = 0;
    for (const auto& line : run.lines)
        count += line.contains("event") && line["event"] == name;
    return count;
}

class ReviewDriver : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        m_root = m_dir / "project";
        testing::git_init(m_root);
        testing::write_text(m_root / "main.tex", "v1\n");
        testing::write_text(m_root / "gone/deep/old.tex", "old\n");
        ASSERT_EQ(git(m_root, {"add", "-A"}).exit_code, 0);
        ASSERT_EQ(git(m_root, {"commit", "-q", "-m", "start"}).exit_code, 0);
        auto run = testing::run_driver(m_dir.path(),
                                       request(1, "project_register", {{"root", m_root.string()}}));
        ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
        auto registered = answer(run, 1);
        ASSERT_TRUE(registered && registered->contains("ok")) << run.stderr_text;
        m_id = (*registered)["ok"]["id"];
        // The agent's turn.
        testing::write_text(m_root / "main.tex", "v2\n");
        testing::write_text(m_root / "new.tex", "new\n");
        fs::remove_all(m_root / "gone");
        m_turn = ReviewLevel{{{"main.tex", "v1\n"}, {"gone/deep/old.tex", "old\n"}},
                             {{"main.tex", "v2\n"}, {"new.tex", "new\n"}}};
        auto file = m_dir / "data" / ("review-" + m_id + ".json");
        if (GetParam())
            testing::write_text(file, testing::stored_review_json(file, m_id, {m_turn}).dump(2));
        else
            testing::write_text(file, testing::plain_review_json(m_id, {m_turn}).dump(2));
    }
    testing::DriverRun drive(const std::string& input) {
        auto run = testing::run_driver(m_dir.path(), input);
        EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
        return run;
    }

    testing::TempDir m_dir;
    fs::path m_root;
    std::string m_id;
    ReviewLevel m_turn;
};

TEST_P(ReviewDriver, ReadKeepUndoAndTheLock) {
    auto revision = testing::revision_of(m_id, m_turn);
    auto read =
        drive(request(1, "project_review", {{"projectId", m_id}}) +
              request(2, "project_write",
                      {{"projectId", m_id}, {"path", "main.tex"}, {"bytes", Json::array({120})}}));
    ASSERT_TRUE(answer(read, 1));
    const auto& review = (*answer(read, 1))["ok"];
    EXPECT_EQ(review["active"], false);
    EXPECT_EQ(review["revision"], revision);
    ASSERT_EQ(review["changes"].size(), 3u);
    EXPECT_EQ(review["changes"][0]["kind"], "deleted");
    EXPECT_EQ((*answer(read, 2))["error"], "Project is locked by an agent turn or pending review");

    auto stale = drive(request(1, "project_resolve_review_batch",
                               {{"projectId", m_id},
                                {"paths", {"main.tex"}},
                                {"undo", false},
                                {"expectedRevision", std::string(40, 'f')}}));
    EXPECT_EQ((*answer(stale, 1))["error"], "Review changed. Refresh before accepting.");

    auto kept = drive(request(1, "project_resolve_review_batch",
                              {{"projectId", m_id},
                               {"paths", {"main.tex"}},
                               {"undo", false},
                               {"expectedRevision", revision}}));
    EXPECT_EQ((*answer(kept, 1))["ok"], Json::parse(R"({"accepted":true,"historyWarning":null})"));
    EXPECT_GE(events_named(kept, "project-review"), 1u);
    EXPECT_GE(events_named(kept, "project-history"), 1u);
    auto message = git(m_root, {"log", "-1", "--format=%B"}).output;
    auto trailer = "Orvel-Operation: " + testing::revision_of(m_id, m_turn, {"main.tex"});
    EXPECT_NE(message.find(trailer), std::string::npos) << message;
    EXPECT_EQ(git(m_root, {"show", "HEAD:main.tex"}).output, "v2\n");
    testing::expect_repository_sound(m_root);

    auto undone = drive(request(1, "project_resolve_review_batch",
                                {{"projectId", m_id},
                                 {"paths", {"gone/deep/old.tex", "new.tex"}},
                                 {"undo", true},
                                 {"expectedRevision", nullptr}}) +
                        request(2, "project_review", {{"projectId", m_id}}));
    EXPECT_EQ((*answer(undone, 1))["ok"],
              Json::parse(R"({"accepted":false,"historyWarning":null})"));
    EXPECT_EQ(testing::read_text(m_root / "gone/deep/old.tex"), "old\n");
    EXPECT_FALSE(fs::exists(m_root / "new.tex"));
    auto written =
        drive(request(1, "project_review", {{"projectId", m_id}}) +
              request(2, "project_write",
                      {{"projectId", m_id}, {"path", "fresh.tex"}, {"bytes", Json::array({120})}}));
    EXPECT_EQ((*answer(written, 1))["ok"], Json::parse(R"({"active":false,"changes":[]})"));
    EXPECT_TRUE(answer(written, 2)->contains("ok")) << answer(written, 2)->dump();
}

TEST_P(ReviewDriver, RefreshAndTheIntentLeftByACrash) {
    testing::write_text(m_root / "main.tex", "v1\n"); // put back by hand
    auto refreshed = drive(
        request(1, "project_service",
                {{"projectId", m_id}, {"operation", "review_refresh"}, {"args", Json::object()}}));
    const auto& changes = (*answer(refreshed, 1))["ok"]["changes"];
    ASSERT_EQ(changes.size(), 2u) << answer(refreshed, 1)->dump();
    EXPECT_EQ(changes[0]["path"], "gone/deep/old.tex");
    EXPECT_EQ(changes[1]["path"], "new.tex");

    // A keep cut short after its intent was written: the next start finishes it before answering.
    ReviewLevel refreshed_turn{{{"gone/deep/old.tex", "old\n"}}, {{"new.tex", "new\n"}}};
    OrderedJson intent = {{"review", testing::plain_review_json(m_id, {refreshed_turn})},
                          {"paths", {"new.tex"}},
                          {"implicit", false}};
    auto intent_file = m_dir / "data" / ("history-accept-" + m_id + ".json");
    testing::write_text(intent_file, intent.dump(2));
    auto started = drive(request(1, "project_review", {{"projectId", m_id}}));
    const auto& left = (*answer(started, 1))["ok"]["changes"];
    ASSERT_EQ(left.size(), 1u) << answer(started, 1)->dump();
    EXPECT_EQ(left[0]["path"], "gone/deep/old.tex");
    EXPECT_FALSE(fs::exists(intent_file));
    EXPECT_EQ(git(m_root, {"show", "HEAD:new.tex"}).output, "new\n");
}

// Two instances on one data folder resolving one review at the same moment, round after round:
// whatever each answers, a path that left the review is in HEAD as it is on disk.
TEST_P(ReviewDriver, TwoDriversResolveOneReview) {
    testing::DriverSession first(m_dir.path());
    testing::DriverSession second(m_dir.path());
    auto file = m_dir / "data" / ("review-" + m_id + ".json");
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        auto old_text = testing::read_text(m_root / "main.tex");
        auto new_name = "new" + std::to_string(round) + ".tex";
        auto text = "v" + std::to_string(round + 3) + "\n";
        testing::write_text(m_root / "main.tex", text);
        testing::write_text(m_root / new_name, text);
        ReviewLevel turn{{{"main.tex", old_text}}, {{"main.tex", text}, {new_name, text}}};
        fs::remove_all(m_dir / "data" / ("review-" + m_id + ".blobs"));
        testing::write_text(file, GetParam()
                                      ? testing::stored_review_json(file, m_id, {turn}).dump(2)
                                      : testing::plain_review_json(m_id, {turn}).dump(2));
        auto accept = [&](testing::DriverSession& session, const std::string& path) {
            return session.send("project_resolve_review_batch", {{"projectId", m_id},
                                                                 {"paths", {path}},
                                                                 {"undo", false},
                                                                 {"expectedRevision", nullptr}});
        };
        int one = accept(first, "main.tex");
        int two = accept(second, new_name);
        auto answer_one = first.wait_for_answer(one);
        auto answer_two = second.wait_for_answer(two);
        ASSERT_TRUE(answer_one && answer_two);
        auto review = first.call("project_review", {{"projectId", m_id}});
        SCOPED_TRACE(answer_one->dump() + answer_two->dump() + review.dump());
        ASSERT_TRUE(review.contains("ok")) << review.dump();
        std::set<std::string> pending;
        for (const auto& change : review["ok"]["changes"])
            pending.insert(change["path"].get<std::string>());
        for (const auto& path : {std::string("main.tex"), new_name}) {
            if (pending.contains(path))
                continue;
            EXPECT_EQ(git(m_root, {"show", "HEAD:" + path}).output, text) << path;
        }
        if (fs::exists(file))
            fs::remove(file);
    }
    testing::expect_repository_sound(m_root);
}

// A keep paused inside its history step (its commit on the branch, the review not yet stored) in
// one instance, an undo of an overlapping set of paths sent meanwhile by a second instance on the
// same data folder: the keep holds the data folder's lock for its whole resolution, so the undo is
// answered after it and refused, having changed nothing; HEAD, the disk and the review agree.
TEST_P(ReviewDriver, AKeepPausedInItsHistoryStepHoldsTheReview) {
    auto file = m_dir / "data" / ("review-" + m_id + ".json");
    for (bool given_revision : {true, false}) {
        SCOPED_TRACE(given_revision ? "expected revision given" : "no expected revision");
        auto old_text = testing::read_text(m_root / "main.tex");
        auto text = old_text + "more\n";
        testing::write_text(m_root / "main.tex", text);
        ReviewLevel turn{{{"main.tex", old_text}}, {{"main.tex", text}}};
        std::vector<std::string> even = {"main.tex"};
        std::vector<std::string> odd = {"main.tex"};
        for (int i = 0; i < 8; ++i) {
            auto name = "r" + std::to_string(given_revision) + "/f" + std::to_string(i) + ".tex";
            testing::write_text(m_root / name, name + "\n");
            turn.after[name] = name + "\n";
            (i % 2 ? odd : even).push_back(name);
        }
        fs::remove_all(m_dir / "data" / ("review-" + m_id + ".blobs"));
        testing::write_text(file, GetParam()
                                      ? testing::stored_review_json(file, m_id, {turn}).dump(2)
                                      : testing::plain_review_json(m_id, {turn}).dump(2));
        auto revision = testing::revision_of(m_id, turn);
        auto commits = git(m_root, {"rev-list", "--count", "HEAD"}).output;

        int paused[2];
        int resume[2];
        ASSERT_EQ(::pipe(paused), 0);
        ASSERT_EQ(::pipe(resume), 0);
        pid_t keeper = testing::fork_when_threads_sleep();
        if (keeper == 0) {
            ::alarm(120); // a hang ends the child, which the test reports
            set_recording_hook([&](RecordingStep step) {
                if (step != RecordingStep::BranchMoved)
                    return;
                char byte = 'p';
                (void)!::write(paused[1], &byte, 1);
                (void)!::read(resume[0], &byte, 1);
            });
            testing::TestBackend test(m_dir.path());
            auto kept = resolve_review_paths(test.backend, m_id, even, false, revision);
            ::_exit(kept && (*kept)["historyWarning"].is_null() ? 0 : 1);
        }
        ::close(paused[1]);
        ::close(resume[0]);
        char byte = 0;
        ASSERT_EQ(::read(paused[0], &byte, 1), 1) << "the keep never reached its history step";
        ::close(paused[0]);
        // The keep's commit is on the branch and its review not yet stored: the data folder is
        // still locked against every other instance.
        auto probe = FileLock::try_acquire(m_dir / "data");
        ASSERT_TRUE(probe) << probe.error();
        EXPECT_FALSE(probe->has_value()) << "the history step runs outside the critical section";
        probe->reset();

        testing::DriverSession second(m_dir.path());
        int undo = second.send("project_resolve_review_batch",
                               {{"projectId", m_id},
                                {"paths", odd},
                                {"undo", true},
                                {"expectedRevision", given_revision ? Json(revision) : Json()}});
        ASSERT_EQ(::write(resume[1], "g", 1), 1);
        ::close(resume[1]);
        int status = 0;
        ASSERT_EQ(::waitpid(keeper, &status, 0), keeper);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        auto undone = second.wait_for_answer(undo);
        ASSERT_TRUE(undone);
        EXPECT_EQ((*undone)["error"], given_revision ? "Review changed. Refresh before accepting."
                                                     : "No pending change for this file");

        // The keep is in HEAD, once; the refused undo changed nothing.
        EXPECT_EQ(git(m_root, {"rev-list", "--count", "HEAD"}).output,
                  std::to_string(std::stoi(commits) + 1) + "\n");
        for (const auto& path : even)
            EXPECT_EQ(git(m_root, {"show", "HEAD:" + path}).output, turn.after[path]) << path;
        for (const auto& path : odd) {
            EXPECT_EQ(testing::read_text(m_root / path), turn.after[path]) << path;
            if (path != "main.tex") {
                EXPECT_NE(git(m_root, {"cat-file", "-e", "HEAD:" + path}).exit_code, 0) << path;
            }
        }
        auto review = second.call("project_review", {{"projectId", m_id}});
        ASSERT_TRUE(review.contains("ok")) << review.dump();
        std::vector<std::string> pending;
        for (const auto& change : review["ok"]["changes"])
            pending.push_back(change["path"].get<std::string>());
        EXPECT_EQ(pending, std::vector<std::string>(odd.begin() + 1, odd.end()));
        EXPECT_FALSE(fs::exists(m_dir / "data" / ("history-accept-" + m_id + ".json")));
        second.close_input();
        EXPECT_EQ(second.wait_exit(), 0);
        // The rest of the review is undone, so that the next round starts from a clean project.
        for (auto it = odd.begin() + 1; it != odd.end(); ++it)
            fs::remove(m_root / *it);
        fs::remove(file);
    }
    testing::expect_repository_sound(m_root);
}

// A stored review that a stopped turn left active, of a project on a mount whose server stopped
// answering: the start-up refresh of that review waits for the mount, and every other command
// answers meanwhile (another project's read and listing, a registration, a history status, the
// skills listing). It does not hold the stop either; once the mount answers again, the next
// start refreshes the review.
TEST(ReviewDriverStartUp, AStalledProjectHoldsUpNoOtherCommand) {
    using namespace std::chrono_literals;
    if (auto why = testing::flagless_rename_mount_unavailable())
        GTEST_SKIP() << *why;
    testing::TempDir dir;
    auto mount = testing::PausableMount::mount(dir / "far-source", dir / "far");
    if (!mount)
        GTEST_SKIP() << mount.error();
    auto far = mount->path();
    testing::write_text(far / "main.tex", "v2\n");
    testing::write_text(dir / "near" / "main.tex", "near\n");
    testing::write_text(dir / "third" / "main.tex", "third\n");
    std::string far_id;
    std::string near_id;
    {
        testing::DriverSession driver(dir.path());
        far_id = driver.call("project_register", {{"root", far.string()}})["ok"]["id"];
        near_id = driver.call("project_register", {{"root", (dir / "near").string()}})["ok"]["id"];
        ASSERT_EQ(driver.service(near_id, "history_init", Json::object())["ok"], nullptr);
    }
    auto review = testing::plain_review_json(
        far_id, {ReviewLevel{{{"main.tex", "v1\n"}}, {{"main.tex", "v1\n"}}}});
    review["active"] = true;
    testing::write_text(dir / "data" / ("review-" + far_id + ".json"), review.dump(2));

    mount->pause();
    {
        testing::DriverSession driver(dir.path());
        const std::vector<std::pair<std::string, Json>> requests = {
            {"project_read", {{"projectId", near_id}, {"path", "main.tex"}}},
            {"project_list", {{"projectId", near_id}}},
            {"project_register", {{"root", (dir / "third").string()}}},
            {"project_service",
             {{"projectId", near_id}, {"operation", "history_status"}, {"args", Json::object()}}},
            {"list_installed_skills", Json::object()},
        };
        for (const auto& [command, args] : requests) {
            auto answered = driver.request(command, args, 30s);
            ASSERT_TRUE(answered) << command << ": no answer while another project's mount "
                                  << "does not answer";
            EXPECT_TRUE(answered->contains("ok")) << command << ": " << answered->dump();
        }
        auto stopped_at = driver.stop(testing::DriverSession::Stop::Term);
        EXPECT_EQ(driver.wait_exit(30s), 0) << driver.stderr_text();
        EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 20s);
    }
    mount->resume();

    testing::DriverSession next(dir.path());
    EXPECT_TRUE(testing::eventually(
        [&] {
            auto read = next.call("project_review", {{"projectId", far_id}});
            return read.contains("ok") && read["ok"]["active"] == false;
        },
        60s))
        << next.last_line();
}

// The folder `name` at `dir` registered as a project by a driver run of its own: its id.
std::string register_folder(const fs::path& dir, const std::string& name) {
    testing::DriverSession driver(dir);
    return driver.call("project_register", {{"root", (dir / name).string()}})["ok"]["id"];
}

// The ids of two folders under `dir`, registered by one driver.
std::pair<std::string, std::string> register_folders(const fs::path& dir, const std::string& first,
                                                     const std::string& second) {
    testing::DriverSession driver(dir);
    return {driver.call("project_register", {{"root", (dir / first).string()}})["ok"]["id"],
            driver.call("project_register", {{"root", (dir / second).string()}})["ok"]["id"]};
}

// Leaves the stored review of a turn on `id`'s main.tex ("v1" before and after) still running,
// as a program that ended meanwhile leaves it.
void leave_running_turn(const fs::path& dir, const std::string& id) {
    auto review = testing::plain_review_json(
        id, {ReviewLevel{{{"main.tex", "v1\n"}}, {{"main.tex", "v1\n"}}}});
    review["active"] = true;
    testing::write_text(dir / "data" / ("review-" + id + ".json"), review.dump(2));
}

// A driver's options that hold its projects' start-up step at `pause`, and the flags added.
testing::DriverOptions held_start(const fs::path& pause, std::vector<std::string> flags = {}) {
    fs::create_directories(pause);
    testing::DriverOptions options;
    options.flags = {"--pause-at", "project-start-up", "--pause-folder", pause.string()};
    options.flags.insert(options.flags.end(), flags.begin(), flags.end());
    return options;
}

// Waits until `driver` holds the start-up step at `pause`; it answers meanwhile.
void wait_until_held(testing::DriverSession& driver, const fs::path& pause) {
    ASSERT_TRUE(
        testing::eventually([&] { return fs::exists(pause / "paused"); }, std::chrono::seconds(60)))
        << driver.stderr_text();
    ASSERT_TRUE(driver.call("get_system_info").contains("ok"));
}

// Whether `answer` is the review of main.tex refreshed after the turn the program left running.
bool refreshed_review(const Json& answer) {
    return answer.contains("ok") && answer["ok"]["active"] == false &&
           answer["ok"]["changes"].size() == 1;
}

// A stored review that a turn left active when the program ended: the project's own start-up
// step (the refresh of that review) is held by a hook before it begins, and meanwhile the
// project's review waits for it while another project's commands answer; once let go, the review
// answers refreshed.
TEST(ReviewDriverStartUp, AProjectsCommandsWaitForItsOwnStartUpSteps) {
    using namespace std::chrono_literals;
    testing::TempDir dir;
    testing::write_text(dir / "own" / "main.tex", "v1\n");
    testing::write_text(dir / "other" / "main.tex", "other\n");
    auto [own_id, other_id] = register_folders(dir.path(), "own", "other");
    // The turn changed main.tex and was still running when the program ended.
    testing::write_text(dir / "own" / "main.tex", "v2\n");

    leave_running_turn(dir.path(), own_id);
    {
        testing::DriverSession driver(dir.path(), held_start(dir / "pause"));
        ASSERT_NO_FATAL_FAILURE(wait_until_held(driver, dir / "pause"));
        int held = driver.send("project_review", {{"projectId", own_id}});
        // The agent's commands that name the project wait too, each with what it answers then.
        auto agent_commands = [](const std::string& project_id) {
            return std::vector<std::tuple<std::string, Json, Json>>{
                {"codex_sessions", {{"projectId", project_id}}, {{"ok", Json::array()}}},
                {"codex_thread",
                 {{"projectId", project_id}, {"threadId", "t"}, {"action", "rename"}},
                 {{"error", "Unknown project session"}}},
                {"codex_control",
                 {{"projectId", project_id}, {"threadId", "t"}, {"turnId", "u"}},
                 {{"error", "Unknown session"}}},
            };
        };
        std::vector<std::pair<int, Json>> held_agent;
        for (const auto& [command, args, expected] : agent_commands(own_id))
            held_agent.emplace_back(driver.send(command, args), expected);
        const std::vector<std::pair<std::string, Json>> others = {
            {"project_review", {{"projectId", other_id}}},
            {"project_read", {{"projectId", other_id}, {"path", "main.tex"}}},
            {"project_list", {{"projectId", other_id}}},
            {"get_system_info", Json::object()},
        };
        for (const auto& [command, args] : others) {
            auto answered = driver.request(command, args, 30s);
            ASSERT_TRUE(answered) << command << ": no answer while another project starts up";
            EXPECT_TRUE(answered->contains("ok")) << command << ": " << answered->dump();
        }
        for (const auto& [command, args, expected] : agent_commands(other_id)) {
            auto answered = driver.request(command, args, 30s);
            ASSERT_TRUE(answered) << command << ": no answer while another project starts up";
            answered->erase("id");
            EXPECT_EQ(*answered, expected) << command;
        }
        EXPECT_FALSE(driver.wait_for_answer(held, 0ms)) << "answered before its start-up step";
        for (const auto& [request, expected] : held_agent)
            EXPECT_FALSE(driver.wait_for_answer(request, 0ms))
                << expected.dump() << ": answered before its start-up step";
        testing::write_text(dir / "pause" / "resume", "\n");
        auto answer = driver.wait_for_answer(held);
        ASSERT_TRUE(answer) << driver.stderr_text();
        EXPECT_TRUE(refreshed_review(*answer)) << answer->dump();
        for (const auto& [request, expected] : held_agent) {
            auto answered = driver.wait_for_answer(request);
            ASSERT_TRUE(answered) << driver.stderr_text();
            answered->erase("id");
            EXPECT_EQ(*answered, expected);
        }
    }
}

// The same review sent as the first line of a start, with no hold, answers refreshed every time,
// never the record the ended turn left: five starts, one test each.
class ReviewSentFirst : public ::testing::TestWithParam<int> {};

TEST_P(ReviewSentFirst, AReviewSentFirstAtAStartAnswersRefreshed) {
    testing::TempDir dir;
    testing::write_text(dir / "own" / "main.tex", "v1\n");
    std::string own_id = register_folder(dir.path(), "own");
    testing::write_text(dir / "own" / "main.tex", "v2\n");
    leave_running_turn(dir.path(), own_id);
    testing::DriverSession driver(dir.path());
    auto answer = driver.request("project_review", {{"projectId", own_id}});
    ASSERT_TRUE(answer) << driver.stderr_text();
    EXPECT_TRUE(refreshed_review(*answer)) << answer->dump();
}

INSTANTIATE_TEST_SUITE_P(FiveStarts, ReviewSentFirst, ::testing::Range(0, 5));

INSTANTIATE_TEST_SUITE_P(BothForms, ReviewDriver, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Stored" : "Older"; });

// With --announce-start-up-settled the driver says once that its start-up's jobs have ended: not
// while a project's own start-up step is held, and once it has run (its review then answers
// refreshed). A step that never ends holds up neither the event's absence nor the driver's end:
// the end of input still ends the driver.
TEST(ReviewDriverStartUp, TheStartUpSettledEventComesOnceEveryStartUpJobHasEnded) {
    using namespace std::chrono_literals;
    testing::TempDir dir;
    testing::write_text(dir / "own" / "main.tex", "v1\n");
    std::string own_id = register_folder(dir.path(), "own");
    testing::write_text(dir / "own" / "main.tex", "v2\n");
    const std::string event = "driver-start-up-settled";
    const std::vector<std::string> announce = {"--announce-start-up-settled"};

    leave_running_turn(dir.path(), own_id);
    {
        auto pause = dir / "pause";
        testing::DriverSession driver(dir.path(), held_start(pause, announce));
        ASSERT_NO_FATAL_FAILURE(wait_until_held(driver, pause));
        EXPECT_FALSE(driver.wait_for_event(event, 0ms)) << "announced while a step is held";
        testing::write_text(pause / "resume", "\n");
        ASSERT_TRUE(driver.wait_for_event(event)) << driver.stderr_text();
        // The step has run: the review's refresh is done, and the event does not come again.
        auto review = driver.request("project_review", {{"projectId", own_id}});
        ASSERT_TRUE(review) << driver.stderr_text();
        EXPECT_EQ((*review)["ok"]["active"], false) << review->dump();
        EXPECT_FALSE(driver.wait_for_event(event, 0ms)) << "announced twice";
    }

    leave_running_turn(dir.path(), own_id);
    {
        auto pause = dir / "pause-kept";
        testing::DriverSession driver(dir.path(), held_start(pause, announce));
        ASSERT_NO_FATAL_FAILURE(wait_until_held(driver, pause));
        driver.stop(testing::DriverSession::Stop::InputEnd);
        EXPECT_EQ(driver.wait_exit(20s), 0) << driver.stderr_text();
        EXPECT_FALSE(driver.wait_for_event(event, 0ms)) << "announced while a step is held";
        testing::write_text(pause / "resume", "\n");
    }
}

} // namespace
} // namespace quillora
