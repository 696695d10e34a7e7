// The message of an accepted change (`compose_agent_commit`) over 2,000 LaTeX files of 18 KB:
// every line rewritten (the large application's case), a few lines edited in each file, every
// file new, and an edit every tenth line of files with many sections. Wall and process CPU time
// are printed side by side, since the summary may use more than the calling thread.

#include "core/history/commit_message.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <sys/resource.h>

#include <chrono>

namespace {

using namespace quillora;

constexpr int k_files = 2000;
constexpr std::size_t k_file_bytes = 18 * 1024;

std::string path_of(int i) {
    return fmt::format("part{:02}/section{:05}.tex", i / 100, i);
}

Bytes bytes_of(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// About 18 KB of LaTeX: numbered sentences, a section command every `section_every` lines.
std::string text_of(int i, int round, int section_every) {
    std::string text;
    for (int line = 0; text.size() < k_file_bytes; ++line) {
        if (line % section_every == 0)
            text += fmt::format("\\section{{Section {}.{} (round {})}}\n", i, line, round);
        text +=
            fmt::format("Sentence {} of section {} says something about the subject, round {}.\n",
                        line, i, round);
    }
    text.resize(k_file_bytes);
    return text;
}

// Replaces every `every`-th line, starting with the line `first`, by a new one.
std::string edited(const std::string& text, int first, int every) {
    std::string out;
    std::size_t start = 0;
    for (int line = 0; start < text.size(); ++line) {
        auto end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        if (line >= first && (line - first) % every == 0)
            out += fmt::format("An edited line {} with new words.\n", line);
        else
            out.append(text, start, end - start);
        start = end;
    }
    return out;
}

struct Case {
    FileMap previous;
    FilePatch changes;
};

Case make_case(int kind) {
    Case made;
    for (int i = 0; i < k_files; ++i) {
        auto path = path_of(i);
        switch (kind) {
        case 0: // every line rewritten
            made.previous[path] = bytes_of(text_of(i, 0, 1000));
            made.changes[path] = bytes_of(text_of(i, 1, 1000));
            break;
        case 1: { // three lines edited in the middle
            auto text = text_of(i, 0, 1000);
            made.previous[path] = bytes_of(text);
            made.changes[path] = bytes_of(edited(text, 100, 40));
            break;
        }
        case 2: // every file new
            made.changes[path] = bytes_of(text_of(i, 1, 1000));
            break;
        default: { // an edit every tenth line, a section every twentieth
            auto text = text_of(i, 0, 20);
            made.previous[path] = bytes_of(text);
            made.changes[path] = bytes_of(edited(text, 5, 10));
            break;
        }
        }
    }
    return made;
}

double process_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& time) { return double(time.tv_sec) + time.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_ComposeAgentCommit(benchmark::State& state) {
    auto made = make_case(static_cast<int>(state.range(0)));
    double cpu = 0;
    double wall = 0;
    std::size_t length = 0;
    for (auto _ : state) {
        auto cpu_start = process_cpu_seconds();
        auto wall_start = std::chrono::steady_clock::now();
        auto message = compose_agent_commit(made.previous, made.changes);
        wall +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
        cpu += process_cpu_seconds() - cpu_start;
        length = message.size();
        benchmark::DoNotOptimize(message);
    }
    auto runs = static_cast<double>(state.iterations());
    state.counters["seconds"] = wall / runs;
    state.counters["cpu_seconds"] = cpu / runs;
    state.counters["message_bytes"] = static_cast<double>(length);
}
BENCHMARK(BM_ComposeAgentCommit)
    ->ArgName("rewrite0_edit1_add2_sections3")
    ->DenseRange(0, 3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
