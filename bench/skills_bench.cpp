// The skills commands on a 150-skill pack (1,500 files, 30 MB), each beside the shell tools a
// user would reach for: importing beside `cp -r`, listing beside `find -name SKILL.md -exec head`,
// and installing the same pack from a loopback server beside `curl | tar -xz` plus `cp -r`.

#include "core/backend/backend.hpp"
#include "core/skills/installed_skills.hpp"
#include "core/skills/skill_changes.hpp"
#include "core/skills/skills_installer.hpp"
#include "platform/uuid.hpp"
#include "shell/host_messages.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using namespace quillora;

namespace {

// A pack of generated skills is built on disk once, on the first call to `Fixture::get`, and
// shared by the benchmarks below through one backend. The importing and listing ones work on the
// folder, while the two installing ones start a `Server` that hands out the same pack as an
// archive held in memory. The skills' home is never cleared between benchmarks, so later ones find
// what earlier ones installed. Shell tools go through `run`, which throws on failure, and backend
// calls are checked by the number of skills they return.
constexpr int k_skills = 150;
constexpr int k_files_per_skill = 10;
constexpr std::size_t k_file_size = 20'000;

class NullSink final : public EventSink {
  public:
    void emit(BackendEvent) override {}
};

// `std::ofstream` does not create folders, hence the call before it. The stream is a temporary,
// closed at the end of its statement, so the bytes are in the file before tar or an import reads
// it.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Throws on a nonzero status so that a tool that failed early is not timed as a fast one. The
// paths put into commands are wrapped in single quotes by the callers.
void run(const std::string& command) {
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("failed: " + command);
}

struct Fixture {
    fs::path base;
    fs::path pack;
    std::string archive;
    Backend backend;
    std::shared_ptr<NullSink> sink;

    // Google Benchmark may call a benchmark function several times while it settles on an
    // iteration count; the static keeps the pack from being generated again each time.
    static Fixture& get() {
        static Fixture fixture = make();
        return fixture;
    }

  private:
    static Fixture make() {
        auto base = fs::temp_directory_path() / ("quillora-bench-" + new_uuid_v4());
        auto pack = base / "repo" / "scientific-skills";
        std::string content(k_file_size, 'x');
        for (int skill = 0; skill < k_skills; ++skill) {
            auto folder = pack / fmt::format("skill-{:03}", skill);
            write(folder / "SKILL.md",
                  fmt::format("# Skill {}\n\nWhat the skill does, in one paragraph.\n", skill));
            // Starts at 1 because SKILL.md is the tenth file: each skill gets nine references of
            // 20,000 bytes, so 150 skills hold 27,000,000 bytes of them.
            for (int file = 1; file < k_files_per_skill; ++file)
                write(folder / "references" / fmt::format("ref-{}.md", file), content);
        }
        // The archive is written beside `repo`, not in it, so tar does not pack its own output.
        // The transform puts one top folder before each name, and `BM_CurlTarAndCp` relies on it:
        // `./scientific-skills/skill-000` unpacks under `scientific-agent-skills-main/`.
        run("cd '" + (base / "repo").string() +
            "' && tar -czf ../archive.tar.gz --transform 's,^,scientific-agent-skills-main/,' .");
        std::ifstream in(base / "archive.tar.gz", std::ios::binary);
        std::string archive((std::istreambuf_iterator<char>(in)), {});
        auto sink = std::make_shared<NullSink>();
        auto backend = create_backend({base / "data", base / "home", base / "temp"}, sink,
                                      std::make_shared<ShellHostMessages>());
        if (!backend)
            throw std::runtime_error(backend.error());
        // Aggregate initialisation: the values must stay in the order in which the members are
        // declared.
        return {base, pack, std::move(archive), *backend, sink};
    }
};

fs::path skills_root_of(const Fixture& fixture) {
    return fixture.base / "home" / ".agents" / "skills";
}

void BM_ImportSkillPack(benchmark::State& state) {
    auto& fixture = Fixture::get();
    for (auto _ : state) {
        auto imported = import_skill_from_folder(fixture.backend, fixture.pack);
        // Counting the skills as well as testing for an error keeps a partial import from passing
        // as a good time.
        if (!imported || imported->size() != k_skills)
            state.SkipWithError("import failed");
    }
}
BENCHMARK(BM_ImportSkillPack)->Unit(benchmark::kMillisecond);

void BM_CopyPackWithCp(benchmark::State& state) {
    auto& fixture = Fixture::get();
    // The target must be gone before each copy: with an existing folder, `cp -r` would put the
    // pack inside it as `cp-target/scientific-skills`. Removing it happens with the timer paused.
    auto target = fixture.base / "cp-target";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(target);
        state.ResumeTiming();
        run("cp -r '" + fixture.pack.string() + "' '" + target.string() + "'");
    }
}
BENCHMARK(BM_CopyPackWithCp)->Unit(benchmark::kMillisecond);

// The untimed import first gives the listing its 150 skills even when this benchmark is run alone.
// Its result can be dropped because the count in the loop shows whether it worked.
void BM_ListInstalledSkills(benchmark::State& state) {
    auto& fixture = Fixture::get();
    (void)import_skill_from_folder(fixture.backend, fixture.pack);
    for (auto _ : state) {
        auto list = list_installed_skills(fixture.backend, std::nullopt);
        if (!list || list->size() != k_skills)
            state.SkipWithError("listing failed");
    }
}
BENCHMARK(BM_ListInstalledSkills)->Unit(benchmark::kMillisecond);

// Ending `-exec` with `+` passes many files to one `head`, so the figure is not dominated by
// starting a process for each skill.
void BM_ListWithFindAndHead(benchmark::State& state) {
    auto& fixture = Fixture::get();
    for (auto _ : state)
        run("find '" + skills_root_of(fixture).string() +
            "' -name SKILL.md -exec head -c 4096 {} + > /dev/null");
}
BENCHMARK(BM_ListWithFindAndHead)->Unit(benchmark::kMillisecond);

struct Server {
    httplib::Server server;
    int port = 0;
    std::thread thread;
    explicit Server(const std::string& archive) {
        // Captured by reference: the string must outlive the server. Both callers pass the static
        // fixture's archive.
        server.Get("/archive", [&archive](const httplib::Request&, httplib::Response& response) {
            response.set_content(archive, "application/gzip");
        });
        // The port is bound before the thread starts, so `url()` has its number as soon as the
        // constructor ends. The wait below lets `listen_after_bind` get going first, so a later
        // `stop` finds a running server to end.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running())
            std::this_thread::yield();
    }
    // `stop` makes the listening call return; only then can the join finish. Destroying a thread
    // that is still joinable would terminate the program.
    ~Server() {
        server.stop();
        thread.join();
    }
    std::string url() const { return fmt::format("http://127.0.0.1:{}/archive", port); }
};

void BM_InstallFromLoopback(benchmark::State& state) {
    auto& fixture = Fixture::get();
    Server server(fixture.archive);
    // Each call of this function binds a new port, so the variable is overwritten before the first
    // installation; it holds the same address three times, separated by spaces.
    auto urls = server.url() + " " + server.url() + " " + server.url();
    ::setenv("QUILLORA_SKILLS_ARCHIVE_URLS", urls.c_str(), 1);
    for (auto _ : state) {
        auto installed = install_scientific_skills_impl(fixture.backend, fixture.sink);
        if (!installed || installed->skills_installed != k_skills)
            state.SkipWithError("installation failed");
    }
}
BENCHMARK(BM_InstallFromLoopback)->Unit(benchmark::kMillisecond);

void BM_CurlTarAndCp(benchmark::State& state) {
    auto& fixture = Fixture::get();
    Server server(fixture.archive);
    auto scratch = fixture.base / "scratch";
    auto target = fixture.base / "curl-target";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(scratch);
        fs::remove_all(target);
        fs::create_directories(scratch);
        fs::create_directories(target);
        state.ResumeTiming();
        // The shell takes the pipeline's status from tar, so `cp` runs only after a good
        // unpacking. The `/.` copies the folder's contents, putting the skill folders straight
        // into the target, which therefore has to exist.
        run("curl -s '" + server.url() + "' | tar -xz -C '" + scratch.string() + "' && cp -r '" +
            scratch.string() + "/scientific-agent-skills-main/scientific-skills/.' '" +
            target.string() + "'");
    }
}
BENCHMARK(BM_CurlTarAndCp)->Unit(benchmark::kMillisecond);

} // namespace
