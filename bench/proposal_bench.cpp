// Proposals on a 1,000-file project with 10 MB of figures. "proposal_apply" changing 20 files
// (10 of them also edited in the project, so merged three-way) as a whole headless-driver
// process, beside the git command line doing the same on a copy (`git merge-file` per file,
// copying the rest, `git add -A && git commit`); and start_proposal of a new chat beside
// `cp -a` of the project plus `sha1sum` of every file.

#include "bench/child_process.hpp"
#include "core/backend/backend.hpp"
#include "core/history/history_repository.hpp"
#include "core/history/project_access.hpp"
#include "core/projects/registry.hpp"
#include "core/proposals/proposal_store.hpp"
#include "core/proposals/thread_proposals.hpp"
#include "platform/fs/remove_tree.hpp"
#include "platform/uuid.hpp"
#include "shell/host_messages.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace quillora;

namespace {

constexpr int k_files = 1000;
constexpr int k_figures = 10;
constexpr int k_changed = 20;
constexpr int k_merged = 10;

class NullSink final : public EventSink {
  public:
    void emit(BackendEvent) override {}
};

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string tex_path(int i) {
    return fmt::format("chapter{:02}/file{:04}.tex", i % 20, i);
}

// 1,000 LaTeX files of about 1 KiB and ten 1 MB figures of random bytes.
void write_project(const fs::path& root) {
    for (int i = 0; i < k_files; ++i) {
        std::string text = fmt::format("\\section{{Part {}}}\n", i);
        for (int line = 0; line < 20; ++line)
            text += fmt::format("Sentence {} of file {} with some words in it.\n", line, i);
        write_file(root / tex_path(i), text);
    }
    std::mt19937 random(7);
    for (int i = 0; i < k_figures; ++i) {
        std::string bytes(1 << 20, '\0');
        for (auto& byte : bytes)
            byte = static_cast<char>(random());
        write_file(root / fmt::format("figures/figure{}.bin", i), bytes);
    }
}

// The agent's change: the first line of each changed file.
std::string proposal_edit(const std::string& text, int round) {
    return fmt::format("\\section{{Round {}}}", round) + text.substr(text.find('\n'));
}
// The user's change: a line at the end.
std::string project_edit(const std::string& text, int round) {
    return text + fmt::format("Added by the user in round {}.\n", round);
}

// CPU time (user + system) used by the child processes run so far, in milliseconds: on a loaded
// machine it compares the two sides more fairly than wall time.
double g_child_cpu_ms = 0;

// Runs a program with standard input from `input`, output thrown away and git's identity and
// system configuration fixed in its environment; false on failure.
bool run_process(std::vector<std::string> arguments, const fs::path& input = "/dev/null") {
    arguments.insert(arguments.begin(),
                     {"env", "GIT_CONFIG_NOSYSTEM=1", "GIT_AUTHOR_NAME=Bench",
                      "GIT_AUTHOR_EMAIL=bench@example.com", "GIT_COMMITTER_NAME=Bench",
                      "GIT_COMMITTER_EMAIL=bench@example.com"});
    try {
        g_child_cpu_ms += quillora::bench::run_process(std::move(arguments), input);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

bool git(const fs::path& folder, std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", folder.string()});
    return run_process(std::move(args));
}

// A registered git project with its history prepared, and a backend on its data folder.
struct Fixture {
    fs::path base;
    fs::path root;
    Backend backend;
    std::string project_id;

    explicit Fixture(const char* name)
        : base(fs::temp_directory_path() / fmt::format("quillora-bench-{}-{}", name, ::getpid())),
          root(base / "project"), backend(make_backend(base)) {
        write_project(root);
        git(root, {"init", "-q", "-b", "main"});
        git(root, {"add", "-A"});
        git(root, {"commit", "-q", "-m", "first"});
        project_id = register_project(backend, root).value().id;
        if (!prepare_history_repository(root, history_scan_project(root).value()))
            throw std::runtime_error("history preparation failed");
    }
    ~Fixture() { fs::remove_all(base); }

    static Backend make_backend(const fs::path& base) {
        fs::remove_all(base);
        auto backend =
            create_backend({base / "data", base / "home", base / "temp"},
                           std::make_shared<NullSink>(), std::make_shared<ShellHostMessages>());
        if (!backend)
            throw std::runtime_error(backend.error());
        return *backend;
    }
    std::vector<std::string> driver() const {
        return {QUILLORA_DRIVER_PATH,     "--data", (base / "data").string(), "--home",
                (base / "home").string(), "--temp", (base / "temp").string()};
    }
};

void BM_ProposalApplyDriver(benchmark::State& state) {
    Fixture fixture("apply");
    auto input = fixture.base / "apply.jsonl";
    double child_cpu = 0;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ++round;
        auto proposal = start_proposal(fixture.backend, fixture.project_id, std::nullopt,
                                       "Edit the sections", fmt::format("chat-{}", round));
        if (!proposal) {
            state.SkipWithError(proposal.error().c_str());
            break;
        }
        auto workspace = proposal_files_dir(fixture.backend, *proposal).value();
        for (int k = 0; k < k_changed; ++k) {
            auto path = tex_path(k * 37);
            write_file(workspace / path, proposal_edit(read_file(workspace / path), round));
        }
        if (!finish_proposal_turn(fixture.backend, proposal->id, ThreadEnd::Completed)) {
            state.SkipWithError("turn did not finish");
            break;
        }
        for (int k = 0; k < k_merged; ++k) {
            auto path = fixture.root / tex_path(k * 37);
            write_file(path, project_edit(read_file(path), round));
        }
        std::ofstream(input, std::ios::trunc)
            << R"({"id":1,"command":"project_service","args":{"projectId":")" << fixture.project_id
            << R"(","operation":"proposal_apply","args":{"proposalId":")" << proposal->id
            << R"(","generation":2}}})"
            << "\n";
        state.ResumeTiming();
        double cpu_before = g_child_cpu_ms;
        if (!run_process(fixture.driver(), input))
            state.SkipWithError("driver failed");
        child_cpu += g_child_cpu_ms - cpu_before;
        state.PauseTiming();
        auto applied = load_proposal_state(fixture.backend, proposal->id);
        if (!applied || applied->state != "applied")
            state.SkipWithError("proposal not applied");
        state.ResumeTiming();
    }
    state.counters["child_cpu_ms"] = child_cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ProposalApplyDriver)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_GitMergeFileCommit(benchmark::State& state) {
    Fixture fixture("gitmerge");
    auto sides = fixture.base / "sides";
    double child_cpu = 0;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ++round;
        for (int k = 0; k < k_changed; ++k) {
            auto path = fixture.root / tex_path(k * 37);
            auto base = read_file(path);
            write_file(sides / fmt::format("{}.base", k), base);
            write_file(sides / fmt::format("{}.theirs", k), proposal_edit(base, round));
            if (k < k_merged)
                write_file(path, project_edit(base, round));
        }
        state.ResumeTiming();
        double cpu_before = g_child_cpu_ms;
        bool ok = true;
        for (int k = 0; k < k_changed; ++k) {
            auto path = fixture.root / tex_path(k * 37);
            auto theirs = sides / fmt::format("{}.theirs", k);
            if (k < k_merged)
                ok &= run_process({"git", "merge-file", path.string(),
                                   (sides / fmt::format("{}.base", k)).string(), theirs.string()});
            else
                ok &= fs::copy_file(theirs, path, fs::copy_options::overwrite_existing);
        }
        ok &= git(fixture.root, {"add", "-A"});
        ok &= git(fixture.root, {"commit", "-q", "-m", "apply"});
        if (!ok)
            state.SkipWithError("git failed");
        child_cpu += g_child_cpu_ms - cpu_before;
    }
    state.counters["child_cpu_ms"] = child_cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_GitMergeFileCommit)->Unit(benchmark::kMillisecond)->Iterations(5);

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
    double cpu_before = g_child_cpu_ms;
    for (auto _ : state) {
        if (!run_process({"sh", "-c",
                          fmt::format("cp -a '{}' '{}' && find '{}' -type f -print0 | xargs -0 "
                                      "sha1sum > /dev/null",
                                      fixture.root.string(), copy.string(), copy.string())}))
            state.SkipWithError("cp or sha1sum failed");
        state.PauseTiming();
        fs::remove_all(copy);
        state.ResumeTiming();
    }
    state.counters["child_cpu_ms"] =
        (g_child_cpu_ms - cpu_before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CopyAndSha1sum)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
