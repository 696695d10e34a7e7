// The rows of driver_memory_bench that measure what the document history's steps hold for huge
// files, through one live driver each (bench/live_driver.hpp):
//   - "history_snapshot" of a project holding a new zero-filled 3 GiB `big.tex` (hashed and
//     written as a stream);
//   - "history_restore" of a version holding a zero-filled 3 GiB `big.tex` that the project has
//     since removed (the file written from its blob as a stream);
//   - a 3 GiB file (a true head, then a hole) at each git file the history reads whole — the
//     project's `.gitignore` and `.gitattributes`, `HEAD`, `config`, the index, `packed-refs`,
//     the branch's loose reference, a tag, `commondir`, `gitdir`, `objects/info/alternates`,
//     `info/exclude` and a dead step marker — each in a project of its own, then
//     "history_snapshot" and "history_list" of every project at once: each project's steps are
//     refused naming its file (the label lists the files no answer named), and the peak stays
//     within the whole.
// Large files are sparse (no disk but their heads).

#include "bench/live_driver.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace quillora {
namespace {

using namespace bench_driver;

constexpr std::size_t k_3_gib = std::size_t{3} << 30;
constexpr double k_whole_mib = 1024;

std::string snapshot_line(int id, const std::string& project, const std::string& message) {
    return service_line(id, project, "history_snapshot", "{\"message\":\"" + message + "\"}");
}

void BM_SnapshotOfANew3GiBFile(benchmark::State& state) {
    // The whole, and a buffer.
    history_row(
        state, "new-3gib", k_whole_mib + 64,
        [](LiveDriver&, const ProjectWithHistory&, const fs::path& paper) {
            write_sparse(paper / "big.tex", "", k_3_gib);
        },
        [](LiveDriver& driver, const ProjectWithHistory& project) {
            driver.send(snapshot_line(10, project.id, "big"));
            return 10;
        });
}

void BM_RestoreOfAVersionHoldingA3GiBFile(benchmark::State& state) {
    // The version holding the file, made before the row.
    std::string version;
    history_row(
        state, "restore-3gib", k_whole_mib + 64,
        [&version](LiveDriver& driver, const ProjectWithHistory& project, const fs::path& paper) {
            write_sparse(paper / "big.tex", "", k_3_gib);
            driver.send(snapshot_line(20, project.id, "big"));
            version = answered_id(driver.answer(20));
            fs::remove(paper / "big.tex");
            driver.send(snapshot_line(21, project.id, "without"));
            (void)driver.answer(21);
        },
        [&version](LiveDriver& driver, const ProjectWithHistory& project) {
            driver.send(service_line(30, project.id, "history_restore",
                                     "{\"snapshotId\":\"" + version + "\"}"));
            return 30;
        });
}

std::string text_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A git file the history reads whole: its place in the project, its true first bytes, and a file
// removed beside it (none: "").
struct GitFile {
    std::string path;
    std::string head;
    std::string gone;
};

// The git files of `paper`, whose history holds one commit on the branch HEAD names.
std::vector<GitFile> git_files(const fs::path& paper) {
    auto head = text_of(paper / ".git" / "HEAD");
    auto branch = head.substr(5, head.find('\n') - 5);
    auto commit = text_of(paper / ".git" / branch);
    return {{".gitignore", "*.log\n"},
            {".gitattributes", "*.tex text\n"},
            {".git/HEAD", head},
            {".git/config", "[core]\n\trepositoryformatversion = 0\n"},
            {".git/index", "DIRC"},
            // The branch packed, its loose reference gone.
            {".git/packed-refs",
             "# pack-refs with: peeled fully-peeled sorted \n" + commit.substr(0, 40) + " " +
                 branch + "\n",
             ".git/" + branch},
            {".git/" + branch, commit},
            {".git/refs/tags/bench-label", commit},
            {".git/commondir", ".\n"},
            {".git/gitdir", (paper / ".git").string() + "\n"},
            {".git/objects/info/alternates", ""},
            {".git/info/exclude", "# excluded\n"},
            {".git/quillora-step-0b6f3f5e-4c1d-4d7a-9a53-7f1e2d3c4b5a", "{\"began\":1}\n"}};
}

void BM_GitFilesOf3GiB(benchmark::State& state) {
    auto folder = fresh_folder("git-files-3gib");
    Row row;
    std::size_t files = 0;
    std::string unnamed;
    for (auto _ : state) {
        LiveDriver driver(folder);
        // Each project's file, with the heads of that project's own HEAD and branch.
        std::vector<GitFile> planted;
        std::vector<std::string> projects;
        for (std::size_t i = 0; i == 0 || i < files; ++i) {
            auto root = write_paper(folder / fmt::format("paper-{}", i));
            projects.push_back(
                register_with_history(driver, 10 * static_cast<int>(i + 1), root).id);
            std::ofstream(root / "new.tex") << "New.\n";
            auto all = git_files(root);
            files = all.size();
            planted.push_back(all[i]);
            if (!planted[i].gone.empty())
                fs::remove(root / planted[i].gone);
            write_sparse(root / planted[i].path, planted[i].head, k_3_gib);
        }
        std::vector<int> ids;
        row = run_row(driver, {}, [&] {
            for (std::size_t i = 0; i < planted.size(); ++i) {
                int id = 1000 + 2 * static_cast<int>(i);
                driver.send(snapshot_line(id, projects[i], "plant"));
                driver.send(service_line(id + 1, projects[i], "history_list"));
                ids.insert(ids.end(), {id, id + 1});
            }
            for (int id : ids)
                (void)driver.answer(id);
        });
        for (std::size_t i = 0; i < planted.size(); ++i) {
            auto name = fs::path(planted[i].path).filename().string();
            bool named = false;
            for (int id : {1000 + 2 * static_cast<int>(i), 1001 + 2 * static_cast<int>(i)}) {
                auto answer = driver.answer(id);
                named = named || (answer.find("\"error\":") != std::string::npos &&
                                  answer.find(name) != std::string::npos);
            }
            row.answered += named;
            if (!named)
                unnamed += planted[i].path + " (" +
                           driver.answer(1000 + 2 * static_cast<int>(i)).substr(0, 120) + "); ";
        }
        state.SetLabel(unnamed.empty() ? "every file refused by name" : "not named: " + unnamed);
        fmt::print(stderr, "{} MiB before the row, {} MiB at its peak; not refused by name: {}\n",
                   row.before_mib, row.peak_mib, unnamed.empty() ? "none" : unnamed);
    }
    state.counters["files"] = static_cast<double>(files);
    // Refusals before the files are read: a buffer or two.
    report(state, row, files, 64, unnamed);
    fs::remove_all(folder);
}

BENCHMARK(BM_SnapshotOfANew3GiBFile)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RestoreOfAVersionHoldingA3GiBFile)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_GitFilesOf3GiB)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
} // namespace quillora
