// The rows of driver_memory_bench that run through one live driver each and measure what its
// answers and the large buffers of its commands hold: the driver's peak resident size during the
// row (VmHWM of /proc/<pid>/status, started afresh before the row) and its resident size once idle
// after it (VmRSS a second after the last answer), beside its resident size before the row:
//   - six `project_read` lines of one 512 MiB file at once, and two of one 3 GiB file (refused);
//   - "load_existing_pdf" of a 256 MiB PDF;
//   - five projects' SyncTeX files whose gzip trailer states 0 bytes for a 480 MiB text, loaded
//     at once ("load_existing_pdf" of each preloads it), then a click in each;
//   - `template_list` of a template with four 512 MiB files;
//   - `get_skill_content` of a 200 MiB `SKILL.md` of zeros, whose escaped answer passes the whole.
// Large files are sparse (no disk but their names) but the SyncTeX files, which are real gzip.

#include "bench/live_driver.hpp"
#include "bench/scratch.hpp"
#include "tests/support/gzip_text.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quillora {
namespace {

using namespace bench_driver;

// The whole that the answers in flight and the requests' values share by default.
constexpr double k_answers_whole_mib = 1024;

// `project_read` lines (the first argument) of one file of the second argument's MiB, at once: a
// file past the whole is refused before it is read.
void BM_ReadsOfOneLargeFile(benchmark::State& state) {
    auto folder = fresh_folder("large-reads");
    auto size_mib = static_cast<double>(state.range(1));
    write_sparse(folder / "paper" / "large.bin", "",
                 static_cast<std::size_t>(state.range(1)) << 20);
    Row row;
    std::string answer;
    for (auto _ : state) {
        LiveDriver driver(folder);
        auto project = register_project(driver, 1, folder / "paper");
        std::vector<int> ids;
        for (int id = 11; id < 11 + state.range(0); ++id)
            ids.push_back(id);
        row = run_row(driver, ids, [&] {
            for (int id : ids)
                driver.send("{\"id\":" + std::to_string(id) +
                            ",\"command\":\"project_read\",\"args\":{\"projectId\":\"" + project +
                            "\",\"path\":\"large.bin\"}}");
        });
        if (size_mib > k_answers_whole_mib)
            row.answered = refused(driver, ids);
        answer = driver.answer(ids.back());
        state.SetLabel(answer.substr(0, 200));
    }
    // The whole, and one line's text being made.
    report(state, row, static_cast<std::size_t>(state.range(0)), k_answers_whole_mib + 64, answer);
    fs::remove_all(folder);
}

void BM_LoadExistingPdfOf256MiB(benchmark::State& state) {
    auto folder = fresh_folder("existing-pdf");
    write_sparse(folder / "paper" / "main.pdf", "%PDF-1.5\n", std::size_t{256} << 20);
    std::ofstream(folder / "paper" / "main.tex") << "\\documentclass{article}\n";
    Row row;
    for (auto _ : state) {
        LiveDriver driver(folder);
        auto project = register_project(driver, 1, folder / "paper");
        row = run_row(driver, {2}, [&] {
            driver.send("{\"id\":2,\"command\":\"project_service\",\"args\":{\"projectId\":\"" +
                        project +
                        "\",\"operation\":\"load_existing_pdf\",\"args\":{\"mainFile\":"
                        "\"main.tex\"}}}");
        });
    }
    // The PDF once, and a buffer.
    report(state, row, 1, 256 + 64);
    fs::remove_all(folder);
}

void BM_FiveSynctexLoadsWithAFalseTrailer(benchmark::State& state) {
    auto folder = fresh_folder("false-trailer");
    constexpr std::size_t k_text = std::size_t{480} << 20;
    constexpr int k_projects = 5;
    auto gz = folder / "main.synctex.gz";
    for (int i = 0; i < k_projects; ++i) {
        auto root = folder / ("paper-" + std::to_string(i));
        auto build = root / ".orvel" / "build";
        fs::create_directories(build);
        std::ofstream(root / "main.tex") << "\\documentclass{article}\n";
        std::ofstream(build / "main.pdf") << "%PDF-1.5\n";
        std::string head = "SyncTeX Version:1\nInput:1:" + (root / "main.tex").string() +
                           "\nOutput:pdf\nMagnification:1000\nUnit:1\nX Offset:0\nY Offset:0\n"
                           "Content:\n{1\n";
        testing::write_gzip_records(build / "main.synctex.gz", head, "x1,25:4736286,6180830\n",
                                    k_text, "}1\n");
        // The trailer now states a text of 0 bytes.
        std::ofstream(build / "main.synctex.gz", std::ios::binary | std::ios::app)
            << std::string(4, '\0');
    }
    Row row;
    for (auto _ : state) {
        LiveDriver driver(folder);
        std::vector<std::string> projects;
        for (int i = 0; i < k_projects; ++i)
            projects.push_back(
                register_project(driver, 1 + i, folder / ("paper-" + std::to_string(i))));
        std::vector<int> ids;
        for (int i = 0; i < k_projects; ++i) {
            ids.push_back(100 + i);
            ids.push_back(200 + i);
        }
        row = run_row(driver, ids, [&] {
            for (int i = 0; i < k_projects; ++i)
                driver.send("{\"id\":" + std::to_string(100 + i) +
                            ",\"command\":\"project_service\",\"args\":{\"projectId\":\"" +
                            projects[static_cast<std::size_t>(i)] +
                            "\",\"operation\":\"load_existing_pdf\",\"args\":{\"mainFile\":"
                            "\"main.tex\"}}}");
            // A click finds the build that its project's load recorded.
            for (int i = 0; i < k_projects; ++i)
                (void)driver.answer(100 + i);
            for (int i = 0; i < k_projects; ++i)
                driver.send("{\"id\":" + std::to_string(200 + i) +
                            ",\"command\":\"project_service\",\"args\":{\"projectId\":\"" +
                            projects[static_cast<std::size_t>(i)] +
                            "\",\"operation\":\"synctex_edit\",\"args\":{\"page\":1,\"x\":1,"
                            "\"y\":1}}}");
        });
    }
    // What honest files of that size hold however many load: one text at the limit and its
    // indexes (the SyncTeX budget).
    report(state, row, 2 * k_projects, 512 + 1025 + 64);
    fs::remove_all(folder);
}

void BM_TemplateListOfFourLargeFiles(benchmark::State& state) {
    auto folder = fresh_folder("template-list");
    auto templates = folder / "home" / ".codexorvel" / "templates" / "large";
    fs::create_directories(templates);
    std::ofstream(templates / "main.tex") << "\\documentclass{article}\n";
    write_sparse(templates / "notes.tex", "% notes\n", std::size_t{512} << 20);
    for (int i = 1; i <= 3; ++i)
        write_sparse(templates / ("data-" + std::to_string(i) + ".bin"), "",
                     std::size_t{512} << 20);
    Row row;
    for (auto _ : state) {
        LiveDriver driver(folder);
        row =
            run_row(driver, {1}, [&] { driver.send("{\"id\":1,\"command\":\"template_list\"}"); });
    }
    // A buffer or two.
    report(state, row, 1, 64);
    fs::remove_all(folder);
}

// `get_skill_content` of one `SKILL.md` of 200 MiB (a front, then zeros): within the whole as a
// file, but its answer escapes each zero byte in six, past the whole. It is answered, or refused
// at once naming the file; an "out of memory" answer is no such refusal.
void BM_SkillContentOf200MiB(benchmark::State& state) {
    auto folder = fresh_folder("skill-200mib");
    write_sparse(folder / "home" / ".agents" / "skills" / "zeros" / "SKILL.md",
                 "# Zeros\n\nDescribed.\n\n", std::size_t{200} << 20);
    Row row;
    std::string answer;
    double answer_seconds = 0;
    for (auto _ : state) {
        LiveDriver driver(folder);
        row = run_row(driver, {1}, [&] {
            auto start = std::chrono::steady_clock::now();
            driver.send(request_line(1, "get_skill_content",
                                     "{\"skillFolder\":\"zeros\",\"projectPath\":null}"));
            (void)driver.answer(1);
            answer_seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        });
        answer = driver.answer(1);
        row.answered = answer.find("\"ok\":") != std::string::npos ||
                       (answer.find("\"error\":") != std::string::npos &&
                        answer.find("SKILL.md") != std::string::npos);
        state.SetLabel(answer.substr(0, 200));
        // A failed row shows no counters: its figures are told here.
        fmt::print(stderr,
                   "{:.1f} MiB before the row, {:.1f} MiB at its peak, answered in {:.2f} s\n",
                   row.before_mib, row.peak_mib, answer_seconds);
    }
    state.counters["answer_s"] = answer_seconds;
    report(state, row, 1, k_answers_whole_mib + 64, answer);
    fs::remove_all(folder);
}

BENCHMARK(BM_ReadsOfOneLargeFile)
    ->Args({6, 512})
    ->Args({2, 3072})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_LoadExistingPdfOf256MiB)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FiveSynctexLoadsWithAFalseTrailer)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TemplateListOfFourLargeFiles)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SkillContentOf200MiB)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
} // namespace quillora
