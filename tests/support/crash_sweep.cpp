#include "tests/support/crash_sweep.hpp"

#include "tests/core/history/git_oracle.hpp"
#include "tests/support/crash_state.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

namespace quillora::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Where each point's folders lie: "<folder>/<point>" with names of one length, so that the copy
// of a fixture can name its own folder in the stores in place of the original's.
std::string point_name(long number, char kind) {
    char name[32];
    std::snprintf(name, sizeof name, "p%06ld%c", number, kind);
    return name;
}

std::string quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

std::string first_line(const std::string& text) {
    auto line = text.substr(0, text.find('\n'));
    return line.size() > 300 ? line.substr(0, 300) + "..." : line;
}

// Which driver a run starts: the sweep's (sweep_driver()) or the test tree's own.
enum class Driver { Sweep, TestTree };

// The environment that preloads the crash library for one run of `driver` (after the sanitizer's
// runtime, which must come first, when the driver is built with the sanitizers).
std::vector<std::pair<std::string, std::string>> preload(const fs::path& root, long crash_at,
                                                         Moment moment, const fs::path& count,
                                                         const fs::path& point, Driver driver) {
    std::string libraries = QUILLORA_CRASH_POINTS_PATH;
    bool sanitized = driver == Driver::TestTree || sweep_driver().empty();
    if (std::string runtime = QUILLORA_SANITIZER_RUNTIME; sanitized && !runtime.empty())
        libraries = runtime + ":" + libraries;
    return {{"LD_PRELOAD", libraries},
            {"QUILLORA_CRASH_ROOT", root.string()},
            {"QUILLORA_CRASH_MARK", "\"crash-sweep-"},
            {"QUILLORA_CRASH_AT", std::to_string(crash_at)},
            {"QUILLORA_CRASH_AFTER", moment == Moment::After ? "1" : "0"},
            {"QUILLORA_CRASH_COUNT_FILE", count.string()},
            {"QUILLORA_CRASH_POINT_FILE", point.string()}};
}

struct CommandRun {
    // Whether the process was ended at the point.
    bool ended = false;
    // The first answer that was not a success.
    std::string failure;
};

// Runs the command's requests under the preloaded library.
CommandRun run_command(const CrashCommand& command, const Json& context, const fs::path& root,
                       std::vector<std::pair<std::string, std::string>> environment) {
    auto own = command.environment();
    environment.insert(environment.end(), own.begin(), own.end());
    DriverSession driver(root, {.environment = environment, .program = sweep_driver()});
    driver.call("get_system_info");
    CommandRun run;
    int index = 0;
    for (const auto& line : command.requests(context, root)) {
        std::string id = "crash-sweep-" + std::to_string(index++);
        driver.send_line(
            Json{{"id", id}, {"command", line["command"]}, {"args", line["args"]}}.dump());
        auto answer = driver.wait_for(
            [&](const Json& output) { return output.value("id", Json()) == id; }, 120s);
        if (!answer)
            break;
        if (!answer->contains("ok") && run.failure.empty())
            run.failure = answer->dump(-1).substr(0, 300);
    }
    driver.close_input();
    run.ended = driver.wait_exit(60s) == 137;
    return run;
}

// Sends the requests again; empty when every one succeeds, else the first failure.
std::string run_again(DriverSession& driver, const CrashCommand& command, const Json& context,
                      const fs::path& root) {
    for (const auto& line : command.requests(context, root)) {
        auto name = line["command"].get<std::string>();
        // As long as the command's own run may take (a Python environment made afresh).
        Json answer = driver.wait_for_answer(driver.send(name, line["args"]), 120s)
                          .value_or(Json{{"error", "no answer within 120 s"}});
        if (!answer.contains("ok"))
            return name + ": " + answer.dump(-1).substr(0, 300);
    }
    return "";
}

// Discards every proposal of project `id` the list gives that is still open; empty when each
// discard succeeds, else the first failure.
std::string discard_open_proposals(DriverSession& driver, const std::string& id) {
    Json listed = driver.service(id, "proposal_list", Json::object());
    if (!listed.contains("ok"))
        return "proposal_list: " + listed.dump(-1).substr(0, 300);
    for (const auto& entry : listed["ok"]) {
        auto state = entry.value("state", "");
        if (state == "applied" || state == "discarded")
            continue;
        Json discarded = driver.service(
            id, "proposal_discard",
            {{"proposalId", entry.value("id", "")}, {"generation", entry.value("generation", 0)}});
        if (!discarded.contains("ok"))
            return "proposal_discard of a " + state +
                   " proposal: " + discarded.dump(-1).substr(0, 300);
    }
    return "";
}

std::string history_goes_on(DriverSession& driver, const std::string& id) {
    Json status = driver.service(id, "history_status", Json::object());
    if (!status.contains("ok"))
        return "history_status: " + status.dump();
    auto pending = status["ok"].value("pending", 0);
    // A probe of an earlier start is written over with one line more.
    Json write{{"projectId", id}, {"path", "crash-sweep-probe.txt"}};
    std::string text = "probe\n";
    Json earlier = driver.call("project_read", write);
    if (earlier.contains("ok")) {
        write["expectedRevision"] = earlier["ok"]["revision"];
        std::string before;
        for (const auto& byte : earlier["ok"].value("bytes", Json::array()))
            before += static_cast<char>(byte.get<int>());
        text = before + text;
    }
    write["bytes"] = byte_list(text);
    Json written = driver.call("project_write", write);
    if (!written.contains("ok"))
        return "a change: " + written.dump();
    Json snapshot = driver.service(id, "history_snapshot", {{"message", "probe"}});
    if (!snapshot.contains("ok") || snapshot["ok"].is_null())
        return "history_snapshot: " + snapshot.dump();
    status = driver.service(id, "history_status", Json::object())["ok"];
    if (!status.value("warning", Json()).is_null() || status.value("pending", 0) > pending)
        return "after history_snapshot: " + status.dump();
    return "";
}

// The state a user sees of the fixture at `root` after `command`.
Json state_of(const CrashCommand& command, const fs::path& root) {
    Json state = observable_state(root, command.unstable);
    state["command"] = command.observed(root);
    return state;
}

struct Expected {
    Json before;
    Json after;
    // The projects whose history answers once the command has finished.
    std::set<std::string> histories;
};

// The fresh start after a point, and what it finds. `expected.after` is empty for the counting
// run, whose state after the start becomes it.
std::map<Check, std::string> check_start(const CrashCommand& command, const Json& context,
                                         const fs::path& root, Expected& expected) {
    std::map<Check, std::string> failures;
    auto note = [&](Check check, const std::string& text) {
        if (!text.empty() && !failures.contains(check))
            failures[check] = text;
    };
    note(Check::Stores, unreadable_stores(root));
    bool counting = expected.after.is_null();
    {
        DriverSession driver(root, {.environment = command.environment(),
                                    .program = sweep_driver(),
                                    .flags = {"--announce-start-up-settled"}});
        if (!driver.call("get_system_info").contains("ok"))
            note(Check::Start, "no answer: " + first_line(driver.stderr_text()));
        // As the window does first: the list of projects, which answers once the start-up has
        // settled what a cut left in the registry.
        if (Json listed = driver.call("list_default_projects"); !listed.contains("ok"))
            note(Check::Start, "list_default_projects: " + listed.dump(-1).substr(0, 300));
        // The start-up's other jobs (what killed downloads and skills replacements left, the
        // sweep of leftovers) hold up no command: what the start settled is looked at once the
        // driver says they have all ended.
        if (!driver.wait_for_event("driver-start-up-settled", 120s))
            note(Check::Start,
                 "the start-up's jobs did not end: " + first_line(driver.stderr_text()));
        // Looked at before any history step of this start (the probes below) could sweep them.
        note(Check::Temporaries, leftover_step_markers(root));
        std::set<std::string> histories;
        for (const auto& project : registered_projects(root)) {
            auto id = project.value("id", "");
            if (driver.service(id, "history_status", Json::object()).contains("ok"))
                histories.insert(id);
        }
        Json now = state_of(command, root);
        if (counting) {
            expected.after = now;
            expected.histories.insert(histories.begin(), histories.end());
        }
        note(Check::ProjectFiles, files_neither_old_nor_new(expected.before, expected.after, now));
        note(Check::Commits, commits_neither_old_nor_new(expected.before, expected.after, now));
        for (const auto& repository : repositories(root)) {
            auto fsck = git(repository, {"fsck", "--strict"});
            if (fsck.exit_code != 0)
                note(Check::Fsck, repository.filename().string() + ": " + first_line(fsck.output));
        }
        if (now != expected.after)
            note(Check::Rerun, run_again(driver, command, context, root));
        note(Check::Whole, command.half(root));
        for (const auto& id : expected.histories) {
            if (command.leaves_open_proposals)
                note(Check::HistoryGoesOn, discard_open_proposals(driver, id));
            note(Check::HistoryGoesOn, history_goes_on(driver, id));
        }
        for (const auto& repository : repositories(root)) {
            auto commit =
                git(repository, {"commit", "-q", "--allow-empty", "-m", "the user's own"});
            if (commit.exit_code != 0)
                note(Check::GitCommit,
                     repository.filename().string() + ": " + first_line(commit.output));
        }
        driver.close_input();
        if (int code = driver.wait_exit(60s); code != 0)
            note(Check::Start,
                 "exit " + std::to_string(code) + ": " + first_line(driver.stderr_text()));
    }
    note(Check::Stores, unreadable_stores(root));
    note(Check::Registry, missing_registered_folders(root));
    note(Check::Temporaries, leftover_temporaries(root));
    return failures;
}

long read_count(const fs::path& file) {
    auto text = read_text(file);
    return text.empty() ? 0 : std::stol(text);
}

// Copies the fixture at `source` to `target`, naming the copy in its stores.
void copy_fixture(const fs::path& source, const fs::path& target) {
    fs::remove_all(target);
    EXPECT_EQ(std::system(("cp -a " + quoted(source) + " " + quoted(target)).c_str()), 0);
    rename_root_in_files(target, source.string(), target.string());
}

} // namespace

std::string sweep_driver() {
    const char* named = std::getenv("QUILLORA_CRASH_DRIVER");
    return named && *named ? fs::absolute(named).string() : "";
}

const char* check_name(Check check) {
    switch (check) {
    case Check::Start:
        return "the next start";
    case Check::Stores:
        return "stores parse";
    case Check::ProjectFiles:
        return "project files old or new";
    case Check::Commits:
        return "one commit per step";
    case Check::Fsck:
        return "git fsck --strict";
    case Check::Rerun:
        return "run again";
    case Check::HistoryGoesOn:
        return "the history goes on";
    case Check::GitCommit:
        return "the user's git commit";
    case Check::Registry:
        return "the registry's folders exist";
    case Check::Temporaries:
        return "no temporaries left";
    case Check::Whole:
        return "results whole";
    }
    return "?";
}

CommandSweep sweep_command(const CrashCommand& command, const fs::path& folder,
                           const std::vector<SweepPass>& passes, int parallel, Shard shard) {
    CommandSweep sweep;
    fs::create_directories(folder);
    auto fixture = fs::canonical(folder) / point_name(0, 't');
    fs::create_directories(fixture / "projects");
    fs::create_directories(fixture / "home");
    Json context = command.make(fixture);
    Expected expected{state_of(command, fixture), Json(), {}};

    auto counting = fixture.parent_path() / point_name(0, 'c');
    copy_fixture(fixture, counting);
    auto finished = run_command(
        command, context, counting,
        preload(counting, 0, Moment::Before, folder / "count", folder / "point", Driver::Sweep));
    sweep.mutations = read_count(folder / "count");
    sweep.finished_failures = check_start(command, context, counting, expected);
    if (!finished.failure.empty())
        sweep.finished_failures[Check::Start] = "the command failed: " + finished.failure;
    fs::remove_all(counting);

    for (const auto& pass : passes) {
        long count = pass.most > 1 ? std::min(pass.most, sweep.mutations) : sweep.mutations;
        // With count <= mutations a gap is at least one mutation: the numbers never repeat.
        double gap = double(sweep.mutations - 1) / double(std::max(count - 1, 1L));
        for (long i = 0; i < count; ++i) {
            long number = i + 1;
            if (count < sweep.mutations)
                number = i == 0 || i == count - 1
                             ? 1 + i * (sweep.mutations - 1) / std::max(count - 1, 1L)
                             : 1 + long((double(i) + pass.shift) * gap);
            sweep.points.push_back({.number = number, .moment = pass.moment});
        }
    }
    if (shard.count > 1) {
        std::vector<PointResult> share;
        for (std::size_t i = std::size_t(shard.index); i < sweep.points.size();
             i += std::size_t(shard.count))
            share.push_back(sweep.points[i]);
        sweep.points = std::move(share);
    }
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (auto index = next++; index < sweep.points.size(); index = next++) {
            auto& point = sweep.points[index];
            auto name = point_name(point.number, point.moment == Moment::Before ? 'b' : 'a');
            auto root = fixture.parent_path() / name;
            copy_fixture(fixture, root);
            auto point_file = folder / (name + ".point");
            point.reached =
                run_command(command, context, root,
                            preload(root, point.number, point.moment, folder / (name + ".count"),
                                    point_file, Driver::Sweep))
                    .ended;
            point.call = first_line(read_text(point_file));
            if (point.reached)
                point.failures = check_start(command, context, root, expected);
            fs::remove_all(root);
        }
    };
    std::vector<std::thread> workers;
    for (int i = 0; i < parallel; ++i)
        workers.emplace_back(work);
    for (auto& worker : workers)
        worker.join();
    return sweep;
}

CrashCommand::Environment slow_rename_preload(const fs::path& root, const std::string& path_text,
                                              int seconds, const fs::path& point) {
    auto environment =
        preload(root, 0, Moment::Before, point.string() + ".count", point, Driver::TestTree);
    environment.emplace_back("QUILLORA_CRASH_SLEEP_PATH", path_text);
    environment.emplace_back("QUILLORA_CRASH_SLEEP_SECONDS", std::to_string(seconds));
    return environment;
}

std::map<Check, std::string> check_start_after_cut(const CrashCommand& command, const Json& context,
                                                   const fs::path& root,
                                                   const std::set<std::string>& histories) {
    // With no finished state given, the start's own becomes it: the checks against it pass.
    Expected expected{state_of(command, root), Json(), histories};
    return check_start(command, context, root, expected);
}

Json request(const std::string& command, const Json& args) {
    return {{"command", command}, {"args", args}};
}

Json service_request(const std::string& project_id, const std::string& operation,
                     const Json& args) {
    return request("project_service",
                   {{"projectId", project_id}, {"operation", operation}, {"args", args}});
}

Json byte_list(const std::string& text) {
    Json bytes = Json::array();
    for (unsigned char c : text)
        bytes.push_back(c);
    return bytes;
}

std::vector<Json> drive(const fs::path& root, const std::vector<Json>& requests,
                        const std::vector<std::pair<std::string, std::string>>& environment) {
    std::vector<Json> answers;
    DriverSession driver(root, {.environment = environment, .program = sweep_driver()});
    for (const auto& line : requests) {
        Json answer = driver.call(line["command"].get<std::string>(), line["args"]);
        EXPECT_TRUE(answer.contains("ok")) << line.dump() << " -> " << answer.dump();
        answers.push_back(answer.value("ok", Json()));
    }
    return answers;
}

} // namespace quillora::testing
