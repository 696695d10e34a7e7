#pragma once

// The crash-point sweep: a command run by the driver with tests/support/crash_points.cpp
// preloaded, ended just before (or just after) its Nth file-system mutation, for every N the
// command makes; after each point a fresh start on the same folders is asked what a user would
// ask. Each point runs on its own copy of the command's fixture; points run in parallel.

#include "platform/json/json_store.hpp"
#include "tests/support/driver_session.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace quillora::testing {

// What the fresh start after a point checks.
enum class Check {
    Start,         // the next start answers, and ends with exit 0
    Stores,        // every JSON store of the data folder parses
    ProjectFiles,  // every project file is its old or its new bytes (a temporary is neither)
    Commits,       // a repository holds the commits of before or of after, never more
    Fsck,          // git fsck --strict is clean
    Rerun,         // the command run again succeeds, or the state is the finished one
    HistoryGoesOn, // a change, then "history_snapshot": no warning, no growing `pending`
    GitCommit,     // the user's own `git commit` works
    Registry,      // the registry names folders that exist
    Temporaries,   // nothing of the program's temporaries is left after the start
    Whole,         // what the command made, once run again where it had to be, is whole
};
const char* check_name(Check check);

// A failure the command is known to have at some of its points, until it is mended.
struct KnownFailure {
    Check check;
    std::string reason;
};

// One row of the sweep's table. The fixture lies in `root`: data, home and temp folders as the
// driver's, the projects in root/projects, anything else the command reads elsewhere in root.
struct CrashCommand {
    std::string name;
    // Builds the fixture in `root` and returns what the requests need (ids, revisions).
    std::function<Json(const std::filesystem::path& root)> make;
    // The command's request lines, {"command", "args"} each, for a copy of the fixture at `root`.
    std::function<std::vector<Json>(const Json& context, const std::filesystem::path& root)>
        requests;
    std::vector<KnownFailure> known = {};
    // Project files whose bytes differ from run to run (a time in a sync link): compared by
    // presence only. An entry ending in "/" names a project-relative folder ("paper/.venv/")
    // whose files are all compared so.
    std::vector<std::string> unstable = {};
    // Environment of every driver of this command (a test server's address), asked for when the
    // sweep starts.
    using Environment = std::vector<std::pair<std::string, std::string>>;
    std::function<Environment()> environment = [] { return Environment(); };
    // What else of the fixture at `root` a user sees of the command's result (its records in the
    // data folder, say), compared as the project files are; null for nothing more.
    std::function<Json(const std::filesystem::path& root)> observed = [](const auto&) {
        return Json();
    };
    // What of the command's results at `root` is there but not whole (a build's output cut
    // short, say), looked at after the command was run again where it had to be; empty for none.
    std::function<std::string(const std::filesystem::path& root)> half = [](const auto&) {
        return std::string();
    };
    // Where the points' copies lie: the memory file system, where every point's copy is made,
    // written, synced and removed in a moment whatever the disk (a Python environment's thousands
    // of files), or the temporary folder for a command that must meet a real disk.
    enum class Place { Temporary, Memory };
    Place place = Place::Memory;
    // Whether the command leaves its project with an open proposal (a send), which refuses every
    // change of the project: before the history is asked to go on, the proposals listed are
    // discarded, as the user would, and a discard refused fails that check.
    bool leaves_open_proposals = false;
    // How many test entries share the command's points, each taking every Nth one after a
    // counting run of its own: a command whose every point is slow (a Python environment made
    // afresh at each) is spread so that no one entry holds the machine for minutes.
    int shards = 1;
};

enum class Moment { Before, After };

// What one point found.
struct PointResult {
    long number = 0;
    Moment moment = Moment::Before;
    // Whether the run reached the point (a count varies a little with the threads' timing).
    bool reached = false;
    // "openat /.../main.<uuid>.tmp" of the point's mutation.
    std::string call;
    std::map<Check, std::string> failures;
};

struct CommandSweep {
    // The mutations of the counting run.
    long mutations = 0;
    // Failures of the counting run itself (the command run to its end).
    std::map<Check, std::string> finished_failures;
    std::vector<PointResult> points;
};

// One pass of a sweep: the points at one moment of the mutations, every one of them or at most
// `most` spread evenly over the command's mutations (0: every point). A sample keeps the first and
// the last mutation; the points between lie `shift` (0 to 1) of a gap past the even spread, so
// that samples of different shifts look at different moments.
struct SweepPass {
    Moment moment = Moment::Before;
    long most = 0;
    double shift = 0;
};

// The share of a sweep's points one run takes: every `count`th point from the `index`th, in the
// order the passes give them (0 of 1: every point).
struct Shard {
    int index = 0;
    int count = 1;
};

// The driver program every run of the sweep starts (each point's run, the start after it, the
// fixtures' requests): the one QUILLORA_CRASH_DRIVER names, a build without the sanitizers (the
// release tree's, say) that sweeps many times faster; empty when unset: the test tree's own.
std::string sweep_driver();

// Sweeps `command` under `folder` over `shard`'s share of the points of `passes`, `parallel`
// points at a time.
CommandSweep sweep_command(const CrashCommand& command, const std::filesystem::path& folder,
                           const std::vector<SweepPass>& passes, int parallel, Shard shard = {});

// The environment that preloads the crash library into the test tree's driver of `root` so that,
// once a request whose id begins with "crash-sweep-" is read, the first rename of a path holding
// `path_text` waits `seconds` before it is made, as a slow disk would hold it: nothing is ended.
// `point` receives "N call path (sleeping)" as the wait begins.
CrashCommand::Environment slow_rename_preload(const std::filesystem::path& root,
                                              const std::string& path_text, int seconds,
                                              const std::filesystem::path& point);

// What a fresh start on `root` finds after `command` (with `context`) was cut there some other way
// than at a point of the sweep (by a stop, say): each check except those that compare with the
// command's finished state (project files, commits, the command run again). The history of each
// project of `histories` must go on, whether or not its status answers.
std::map<Check, std::string> check_start_after_cut(const CrashCommand& command, const Json& context,
                                                   const std::filesystem::path& root,
                                                   const std::set<std::string>& histories);

// Request helpers for the table.
Json request(const std::string& command, const Json& args = Json::object());
Json service_request(const std::string& project_id, const std::string& operation,
                     const Json& args = Json::object());
Json byte_list(const std::string& text);
// Runs `requests` ({"command", "args"} each) in order on a driver of `root`, failing the test
// on any error answer; gives the answers' values.
std::vector<Json> drive(const std::filesystem::path& root, const std::vector<Json>& requests,
                        const std::vector<std::pair<std::string, std::string>>& environment = {});

} // namespace quillora::testing
