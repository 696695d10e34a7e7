// Proposals on a 1,000-file project with 10 MB of figures. "proposal_apply" changing 10 files
// (5 of them also edited in the project, so merged three-way) as a whole headless-driver
// process, beside the git command line doing the same on a copy (`git merge-file` per file,
// copying the rest, `git add -A && git commit`) and beside its floor (its journal, its history
// state and the 10 files written and each flushed by plain calls); and start_proposal of a new
// chat beside `cp -a` of the project plus `sha1sum` of every file.

#include "bench/child_process.hpp"
#include "bench/proposal_bench_fixture.hpp"
#include "core/backend/backend.hpp"
#include "core/history/history_repository.hpp"
#include "core/history/history_state.hpp"
#include "core/history/project_access.hpp"
#include "core/history/recording.hpp"
#include "core/projects/registry.hpp"
#include "core/projects/tree_scan.hpp"
#include "core/proposals/journal.hpp"
#include "core/proposals/proposal_application.hpp"
#include "core/proposals/proposal_operations.hpp"
#include "core/proposals/proposal_store.hpp"
#include "core/proposals/thread_proposals.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/fs/remove_tree.hpp"
#include "platform/uuid.hpp"
#include "shell/host_messages.hpp"
#include "tests/support/driver_session.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace quillora;
using namespace quillora::proposal_bench;

namespace {

// The small case's wall times (milliseconds) of git and of the floor, for the ratios.
double g_small_git_ms = 0;
// Both values stay 0 until their benchmark has run. BM_ProposalApplyDriver then leaves out the
// ratio, as happens when a filter selects it alone.
double g_small_floor_ms = 0;

// The small application through one running driver: each round's proposal is applied by a
// request whose time runs from its line to its answer (the driver's start is not counted).
void BM_ProposalApplyDriver(benchmark::State& state) {
    // The driver works on the same base directory as the fixture's backend, so proposals prepared
    // in this process can be applied by the driver.
    Fixture fixture("apply");
    testing::DriverSession driver(fixture.base);
    // The driver has started once it answers a first request.
    driver.request("project_service", Json{{"projectId", fixture.project_id},
                                           {"operation", "proposal_list"},
                                           {"args", Json::object()}});
    double child_cpu = 0;
    double total_ms = 0;
    int round = 0;
    for (auto _ : state) {
        // All the preparation of a round is kept out of the time: the new proposal, its edits, the
        // end of its turn and the competing project edits.
        state.PauseTiming();
        ++round;
        // The round number gives each proposal a chat of its own and goes into the edited text.
        auto proposal = start_proposal(fixture.backend, fixture.project_id, std::nullopt,
                                       "Edit the sections", fmt::format("chat-{}", round));
        if (!proposal) {
            state.SkipWithError(proposal.error().c_str());
            break;
        }
        auto workspace = proposal_files_dir(fixture.backend, *proposal).value();
        for (int k = 0; k < k_changed; ++k) {
            // A step of 37 spreads the changed files over the project: 0, 37, 74 and so on, up to
            // 333 for the tenth.
            auto path = tex_path(k * 37);
            write_file(workspace / path, proposal_edit(read_file(workspace / path), round));
        }
        if (!finish_proposal_turn(fixture.backend, proposal->id, ThreadEnd::Completed)) {
            state.SkipWithError("turn did not finish");
            break;
        }
        // These edits come after the proposal was started and touch the first of the same files,
        // so both sides differ from the common base and the apply has to merge them. Made before
        // start_proposal, they would be part of that base.
        for (int k = 0; k < k_merged; ++k) {
            auto path = fixture.root / tex_path(k * 37);
            write_file(path, project_edit(read_file(path), round));
        }
        // Read again once the turn has finished, because the request must carry the generation the
        // proposal has now, not the one it had at its start.
        auto ready = load_proposal_state(fixture.backend, proposal->id).value();
        state.ResumeTiming();
        double seconds = 0;
        double cpu = 0;
        std::string error;
        // The request's own wall and CPU time come back in seconds. The wall_ms counter is built
        // from these, so it leaves out the work around the call.
        bool answered = time_request(
            driver, fixture.project_id, "proposal_apply",
            Json{{"proposalId", ready.id}, {"generation", ready.generation}}, seconds, cpu, error);
        total_ms += seconds * 1000;
        child_cpu += cpu * 1000;
        // Checking the result is not part of the apply. An answer alone is not enough: the stored
        // state must also say "applied", or the round would time a refused or failed apply.
        state.PauseTiming();
        auto applied = load_proposal_state(fixture.backend, proposal->id);
        if (!answered || !applied || applied->state != "applied") {
            state.SkipWithError(
                ("proposal not applied: " + error + " " +
                 (applied ? applied->state + " " + applied->error.value_or("") : applied.error()))
                    .c_str());
            break;
        }
        // PauseTiming expects a running timer, so it has to run again before the next round pauses
        // it.
        state.ResumeTiming();
    }
    auto iterations = static_cast<double>(state.iterations());
    state.counters["child_cpu_ms"] = child_cpu / iterations;
    state.counters["wall_ms"] = total_ms / iterations;
    // If five rounds take 400 ms in all and git's mean is 40 ms, wall_ms is 80 and x_git is 2.
    if (g_small_git_ms > 0)
        state.counters["x_git"] = total_ms / iterations / g_small_git_ms;
    if (g_small_floor_ms > 0)
        state.counters["x_floor"] = total_ms / iterations / g_small_floor_ms;
}

// Makes the same edits to the same files as the driver benchmark, but lets git do the merging and
// recording. Each round starts from the files the previous round committed.
void BM_GitMergeFileCommit(benchmark::State& state) {
    Fixture fixture("gitmerge");
    auto sides = fixture.base / "sides";
    double child_cpu = 0;
    double total_ms = 0;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ++round;
        for (int k = 0; k < k_changed; ++k) {
            auto path = fixture.root / tex_path(k * 37);
            // The text is read before the project's own edit below, so the saved base and the
            // proposal's side both come from the unedited file, while the edited file in the
            // project is the third side.
            auto base = read_file(path);
            write_file(sides / fmt::format("{}.base", k), base);
            write_file(sides / fmt::format("{}.theirs", k), proposal_edit(base, round));
            if (k < k_merged)
                write_file(path, project_edit(base, round));
        }
        state.ResumeTiming();
        // The children's CPU time is a running total, so this round's share is the difference from
        // here.
        double cpu_before = g_child_cpu_ms;
        auto start = Clock::now();
        bool ok = true;
        for (int k = 0; k < k_changed; ++k) {
            auto path = fixture.root / tex_path(k * 37);
            auto theirs = sides / fmt::format("{}.theirs", k);
            // git merge-file takes the current file, the base and the other side, and writes the
            // merge back into the first. Files edited only by the proposal need no merge and are
            // copied over, which fails on an existing file without overwrite_existing.
            if (k < k_merged)
                ok &= run_process({"git", "merge-file", path.string(),
                                   (sides / fmt::format("{}.base", k)).string(), theirs.string()});
            else
                ok &= fs::copy_file(theirs, path, fs::copy_options::overwrite_existing);
        }
        // With &= the later commands still run after a failure, and the round is judged once at
        // the end. The commit needs changed content, as git refuses an empty one, so the edits
        // take the round number.
        ok &= git(fixture.root, {"add", "-A"});
        ok &= git(fixture.root, {"commit", "-q", "-m", "apply"});
        total_ms += seconds_since(start) * 1000;
        if (!ok)
            state.SkipWithError("git failed");
        child_cpu += g_child_cpu_ms - cpu_before;
    }
    auto iterations = static_cast<double>(state.iterations());
    state.counters["child_cpu_ms"] = child_cpu / iterations;
    // Kept for the driver benchmark, which divides its own mean by this one.
    g_small_git_ms = total_ms / iterations;
    state.counters["wall_ms"] = g_small_git_ms;
}
BENCHMARK(BM_GitMergeFileCommit)->Unit(benchmark::kMillisecond)->Iterations(5);

// The floor of the small application: its journal (the changed files before and after) and its
// history state (the pending operation), each in the stored form made beforehand, and the changed
// files, each written and flushed by plain calls.
void BM_SmallFloor(benchmark::State& state) {
    auto base = fs::temp_directory_path() / fmt::format("quillora-bench-smallfloor-{}", ::getpid());
    // Clears what an earlier process with the same id may have left behind.
    fs::remove_all(base);
    write_project(base / "project");
    Journal journal;
    journal.proposal.id = "floor";
    journal.proposal.state = "ready";
    journal.target = "refs/heads/main:None";
    HistoryState history;
    Operation operation{"floor", "refs/heads/main", std::nullopt, "apply", {}};
    for (int k = 0; k < k_changed; ++k) {
        auto path = tex_path(k * 37);
        auto old_text = read_file(base / "project" / path);
        auto new_text = proposal_edit(old_text, 1);
        // The journal holds both texts of each changed file, while the operation's patch below
        // holds only the new one, so the new text is written three times in all: in the journal,
        // in the history state and in the file itself.
        journal.before[path] = Bytes(old_text.begin(), old_text.end());
        journal.after[path] = Bytes(new_text.begin(), new_text.end());
        operation.patch[path] = journal.after[path];
    }
    history.pending.push_back(std::move(operation));
    // Both texts are made before the loop, so the timing covers writing and flushing but no
    // serialization.
    auto journal_text = serialize_journal(journal).value();
    auto history_text = serialize_history_state(history);
    double total_ms = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        // The writes go one after another, the journal first and the project files last, and the
        // first failure stops the rest. Each iteration writes the same bytes to the same paths.
        bool ok = write_flushed(base / "application.json", journal_text, true) &&
                  write_flushed(base / "history-state.json", history_text, true);
        for (const auto& [path, bytes] : journal.after)
            ok = ok && write_flushed(base / "project" / path,
                                     std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                                      bytes.size()),
                                     true);
        total_ms += seconds_since(start) * 1000;
        if (!ok)
            state.SkipWithError("writing failed");
    }
    fs::remove_all(base);
    g_small_floor_ms = total_ms / static_cast<double>(state.iterations());
    state.counters["floor_ms"] = g_small_floor_ms;
}
BENCHMARK(BM_SmallFloor)->Unit(benchmark::kMillisecond)->Iterations(5);
// Benchmarks run in the order they are registered, so this one comes after git and the floor,
// whose means it needs for its ratios.
BENCHMARK(BM_ProposalApplyDriver)->Unit(benchmark::kMillisecond)->Iterations(5);

// Times only the start of a proposal. Each one gets a new chat name, chat-1, chat-2 and so on, and
// its directory is removed while the timer is paused, so that proposals do not pile up on the
// disk.
void BM_StartProposal(benchmark::State& state) {
    Fixture fixture("start");
    int round = 0;
    for (auto _ : state) {
        auto proposal = start_proposal(fixture.backend, fixture.project_id, std::nullopt,
                                       "A new chat", fmt::format("chat-{}", ++round));
        state.PauseTiming();
        if (!proposal)
            state.SkipWithError(proposal.error().c_str());
        else
            (void)remove_tree(proposal_dir(fixture.backend, proposal->id).value());
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StartProposal)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CopyAndSha1sum(benchmark::State& state) {
    Fixture fixture("copy");
    auto copy = fixture.base / "copy";
    // Read after the fixture is built, so child processes started during setup are not counted.
    double cpu_before = g_child_cpu_ms;
    for (auto _ : state) {
        // The checksums start only if the copy succeeded. The zero-separated names keep paths with
        // spaces whole between find and xargs.
        if (!run_process({"sh", "-c",
                          fmt::format("cp -a '{}' '{}' && find '{}' -type f -print0 | xargs -0 "
                                      "sha1sum > /dev/null",
                                      fixture.root.string(), copy.string(), copy.string())}))
            state.SkipWithError("cp or sha1sum failed");
        state.PauseTiming();
        // The copy has to be gone before the next round, because cp -a into an existing directory
        // would put the project inside it, and sha1sum would then read more files each time.
        fs::remove_all(copy);
        state.ResumeTiming();
    }
    state.counters["child_cpu_ms"] =
        (g_child_cpu_ms - cpu_before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CopyAndSha1sum)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
