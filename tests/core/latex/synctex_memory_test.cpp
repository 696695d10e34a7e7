// What the SyncTeX lookups hold beyond their indexes, measured on the heap of this program
// (counted by its operators new and delete) against what they count: the inputs resolved
// against a folder, the set that drops repeated boxes, the files the cache keeps; and how loads
// and resolutions hear the stop.

#include "core/latex/synctex_cache.hpp"
#include "core/latex/synctex_cost.hpp"
#include "core/latex/synctex_map.hpp"
#include "tests/support/counted_heap.hpp"
#include "tests/support/driver_session.hpp"
#include "tests/support/gzip_text.hpp"
#include "tests/support/memory_scratch.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using testing::HeapUse;

// Small allocations beside what is counted (a path object's parts, error texts).
constexpr std::size_t k_heap_slack = 64 << 10;

const std::string k_memory_points = "Unit:1\nMagnification:1000\nX Offset:0\nY Offset:0\n";

// A folder `depth` levels deep below `root`, each level a long name.
fs::path deep_folder(const fs::path& root, int depth) {
    fs::path folder = root;
    for (int level = 0; level < depth; ++level)
        folder /= std::string(60, static_cast<char>('a' + level % 26));
    fs::create_directories(folder);
    return folder;
}

TEST(SynctexInputs, EachNameResolvesAsItsCanonicalPath) {
    TempDir dir;
    fs::path base = dir / "build";
    fs::create_directories(base / "chapters");
    fs::create_directories(dir / "outside");
    testing::write_text(base / "main.tex", "x");
    testing::write_text(base / "chapters/one.tex", "x");
    testing::write_text(dir / "outside/far.tex", "x");
    fs::create_directory_symlink(base / "chapters", base / "linked");
    fs::create_directory_symlink(dir / "outside", base / "away");
    fs::create_symlink(base / "chapters/one.tex", base / "alias.tex");
    fs::create_symlink(dir / "outside/far.tex", base / "escape.tex");
    struct Case {
        std::string name;
        const char* file; // null: not an input inside the folder
    };
    const std::vector<Case> cases = {
        {"main.tex", "main.tex"},
        {"./main.tex", "main.tex"},
        {"chapters/one.tex", "chapters/one.tex"},
        {"chapters/../main.tex", "main.tex"},
        {"linked/one.tex", "chapters/one.tex"},
        {"alias.tex", "chapters/one.tex"},
        {"escape.tex", nullptr},
        {"away/far.tex", nullptr},
        {"missing.tex", nullptr},
        {"linked/missing.tex", nullptr},
        {"main.tex/inside.tex", nullptr},
        {(base / "chapters/one.tex").string(), "chapters/one.tex"},
        {(dir / "outside/far.tex").string(), nullptr},
        {"chapters", "chapters"},
        {"chapters/..", ""},
    };
    std::string text;
    for (std::size_t i = 0; i < cases.size(); ++i)
        text += "Input:" + std::to_string(i + 1) + ":" + cases[i].name + "\n";
    synctex::LineIndex index = synctex::build_line_index(text + "Content:\n");
    ASSERT_EQ(index.inputs.size(), cases.size());
    synctex::ResolvedInputs inputs(index, base);
    ASSERT_EQ(inputs.end(), synctex::ResolveEnd::Done);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string* file = inputs.file(static_cast<std::int32_t>(i));
        if (!cases[i].file) {
            EXPECT_EQ(file, nullptr) << *file;
            continue;
        }
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(*file, cases[i].file);
    }
}

// A SyncTeX text that declares `inputs` files named by `name(n)` and puts one box of each on
// the only page, followed by `points` repeated points inside the last box.
std::string declaring(int inputs, const std::function<std::string(int)>& name, int points = 0) {
    std::string text = "SyncTeX Version:1\n";
    for (int n = 1; n <= inputs; ++n)
        text += "Input:" + std::to_string(n) + ":" + name(n) + "\n";
    text += k_memory_points + "Content:\n{1\n";
    for (int n = 1; n <= inputs; ++n)
        text += "(" + std::to_string(n) + ",1:10," + std::to_string(100 * n) + ":300,8,2\n)\n";
    text += "(1,1:10,100:300,8,2\n";
    for (int n = 0; n < points; ++n)
        text += "x1," + std::to_string(n % 4000 + 2) + ":" + std::to_string(n) + ",1\n";
    return text + ")\n}1\n";
}

TEST(SynctexInputs, HostileShapesAreAnsweredOrRefusedWithinWhatTheyCount) {
    TempDir dir(testing::memory_scratch());
    fs::path base = dir / "build";
    fs::path deep = deep_folder(base / "deep", 40);
    fs::create_directory_symlink(deep, base / "l");
    for (int n = 1; n <= 2000; ++n)
        testing::write_text(deep / ("f" + std::to_string(n) + ".tex"), "");
    std::vector<std::string> deep_files; // the file at the bottom of each of 300 deep folders
    for (int n = 1; n <= 300; ++n) {
        fs::path file = deep_folder(base / ("d" + std::to_string(n)), 12) / "f.tex";
        testing::write_text(file, "");
        deep_files.push_back(file.lexically_relative(base).string());
    }
    auto through_link = [](int n) { return "l/f" + std::to_string(n) + ".tex"; };
    auto many_folders = [&](int n) { return deep_files[static_cast<std::size_t>(n % 300)]; };
    struct Case {
        const char* name;
        std::string text;
        bool answered; // within the budget the text's size gives
    };
    const Case cases[] = {
        {"2,000 inputs through a short link to a deep folder", declaring(2000, through_link),
         false},
        {"300 inputs in 300 deep folders", declaring(300, many_folders), true},
        {"200 inputs through the link", declaring(200, through_link), true},
        {"a few inputs and 50,000 distinct points", declaring(3, through_link, 50'000), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t budget = synctex::synctex_index_budget(c.text.size());
        synctex::LineIndex index = synctex::build_line_index(c.text, budget);
        ASSERT_FALSE(index.over_budget);
        std::size_t left = budget - index.cost();
        std::optional<synctex::ResolvedInputs> inputs;
        HeapUse resolving = testing::measure_heap([&] { inputs.emplace(index, base, left); });
        // What the resolution held at its peak and holds now is what it counted.
        EXPECT_LE(resolving.peak, inputs->counted_cost() + k_heap_slack);
        EXPECT_LE(resolving.held, inputs->cost() + k_heap_slack);
        EXPECT_GE(inputs->counted_cost(), inputs->cost());
        // Without a budget every one of them resolves.
        synctex::ResolvedInputs unbounded(index, base);
        ASSERT_EQ(unbounded.end(), synctex::ResolveEnd::Done);
        EXPECT_NE(unbounded.file(0), nullptr);
        if (!c.answered) {
            EXPECT_EQ(inputs->end(), synctex::ResolveEnd::OverBudget);
            EXPECT_EQ(inputs->file(0), nullptr);
            continue;
        }
        ASSERT_EQ(inputs->end(), synctex::ResolveEnd::Done);
        bool over = false;
        synctex::IndexCost cost(left - inputs->cost(), over);
        std::size_t boxes = 0;
        HeapUse visiting = testing::measure_heap([&] {
            EXPECT_TRUE(synctex::visit_boxes(index, *inputs, cost, [&](const SourceBox&) {
                ++boxes;
                return true;
            }));
        });
        EXPECT_LE(visiting.peak, cost.counted() + k_heap_slack);
        EXPECT_EQ(boxes, synctex::resolve_boxes(index, unbounded).size());
        // A budget short of the set ends the walk.
        bool short_over = false;
        synctex::IndexCost short_cost(cost.counted() / 2, short_over);
        EXPECT_FALSE(synctex::visit_boxes(index, *inputs, short_cost,
                                          [](const SourceBox&) { return true; }));
        EXPECT_TRUE(short_over);
    }
}

// `size` bytes of points inside one box on one page, as a gzip file at `path`.
void write_points(const fs::path& path, std::size_t size, int seed = 0) {
    std::string text;
    text.reserve(size + 64);
    text += "SyncTeX Version:1\nInput:1:main.tex\n" + k_memory_points +
            "Content:\n{1\n(1,1:10,100:300,8,2\n";
    for (int n = seed; text.size() < size; ++n) {
        text += "x1,";
        text += std::to_string(n % 1000 + 1);
        text += ':';
        text += std::to_string(n);
        text += ",7\n";
    }
    text += ")\n}1\n";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << testing::gzip_text(text);
}

TEST(SynctexCacheBudget, TheFilesKeptHoldOneBudgetTogether) {
    TempDir dir;
    constexpr std::size_t k_text = 2 << 20;
    std::vector<fs::path> files;
    for (int i = 0; i < 4; ++i) {
        files.push_back(dir / ("f" + std::to_string(i) + ".synctex.gz"));
        write_points(files.back(), k_text, i);
    }
    // Room for two of these files kept and the load of a third beside them: a load counts what
    // it reserved before it read the file, a file kept what its indexes hold.
    synctex::SynctexCache probe;
    auto first = probe.edit_index({files[0], synctex::Compression::Gzip});
    ASSERT_TRUE(first) << first.error().text;
    std::size_t one_file = probe.held_bytes();
    const std::size_t kept_charge = probe.budget().charged();
    const std::size_t load_charge = probe.budget().peak();
    first = {};
    probe.clear();
    ASSERT_GT(one_file, std::size_t{1} << 20);
    ASSERT_GE(kept_charge, one_file);
    const std::size_t budget = 2 * kept_charge + load_charge;

    synctex::SynctexCache cache(k_text * 2, budget);
    std::size_t start = testing::heap_in_use();
    for (const fs::path& file : files) {
        ASSERT_TRUE(cache.line_index({file, synctex::Compression::Gzip}));
        EXPECT_LE(cache.held_bytes(), budget);
        std::size_t now = testing::heap_in_use();
        EXPECT_LE(now - std::min(now, start), budget + k_heap_slack);
    }
    // The last two files are kept: asking for them again reads nothing.
    for (std::size_t i : {std::size_t{3}, std::size_t{2}}) {
        HeapUse again = testing::measure_heap([&] {
            ASSERT_TRUE(cache.line_index({files[i], synctex::Compression::Gzip}));
        });
        EXPECT_LT(again.peak, k_heap_slack) << i;
    }
    // The first was dropped: asking for it reads it again. The load lets go of the oldest file
    // kept before it reads, so the heap rises by about the text it reads, not by a whole file.
    HeapUse dropped = testing::measure_heap([&] {
        ASSERT_TRUE(cache.line_index({files[0], synctex::Compression::Gzip}));
    });
    EXPECT_GT(dropped.peak, k_text / 2);
    EXPECT_LT(dropped.peak, one_file);
    EXPECT_LE(cache.held_bytes(), budget);
    cache.clear();
    std::size_t now = testing::heap_in_use();
    EXPECT_LE(now - std::min(now, start), k_heap_slack);
}

TEST(SynctexStop, LoadsAndResolutionsHearTheStop) {
    TempDir dir;
    fs::path path = dir / "main.synctex.gz";
    write_points(path, 4 << 20);
    // The stop is raised once it has been asked `after` times: before the decompression, then
    // while the indexes are built (asked every 65,536 lines of about a quarter million).
    for (int after : {0, 2, 5}) {
        SCOPED_TRACE(after);
        synctex::SynctexCache cache;
        std::atomic<int> asked = 0;
        ShutdownCheck stop([&] { return asked++ >= after; });
        auto stopped = cache.edit_index({path, synctex::Compression::Gzip}, stop);
        ASSERT_FALSE(stopped);
        EXPECT_EQ(stopped.error().kind, synctex::ReadFailure::Stopped);
        EXPECT_EQ(stopped.error().text, "Backend is shutting down");
        EXPECT_EQ(asked.load(), after + 1);
        EXPECT_EQ(cache.held_bytes(), 0u);
        // Nothing of the stopped load is kept: the next lookup reads the file.
        auto read = cache.edit_index({path, synctex::Compression::Gzip});
        ASSERT_TRUE(read) << read.error().text;
        EXPECT_FALSE((*read)->points.empty());
    }

    // The resolution of many inputs stops between two of them.
    fs::path base = dir / "build";
    fs::create_directories(base);
    std::string text = declaring(500, [](int n) { return "f" + std::to_string(n) + ".tex"; });
    synctex::LineIndex index = synctex::build_line_index(text);
    std::atomic<int> asked = 0;
    ShutdownCheck stop([&] { return asked++ >= 10; });
    synctex::ResolvedInputs inputs(index, base, SIZE_MAX, stop);
    EXPECT_EQ(inputs.end(), synctex::ResolveEnd::Stopped);
    EXPECT_EQ(asked.load(), 11);
    EXPECT_EQ(inputs.cost(), 0u);
    // A stopped resolution is not kept with the index.
    EXPECT_EQ(index.resolved(base, stop)->end(), synctex::ResolveEnd::Stopped);
    EXPECT_EQ(index.resolved(base)->end(), synctex::ResolveEnd::Done);
}

TEST(SynctexStop, TheDriverExitsWithoutWaitingForTheSyncTeXPreload) {
    using namespace std::chrono_literals;
    using testing::DriverSession;
    TempDir dir;
    fs::path project = dir / "paper";
    testing::write_text(project / "main.tex", "x\n");
    testing::write_text(project / "main.pdf", "%PDF-1.5 preloaded");
    // 480 MiB of points in one box: read whole, this build of the driver parses them for well
    // over a minute (the exit waited for all of it).
    testing::write_gzip_records(project / "main.synctex.gz",
                                "SyncTeX Version:1\nInput:1:main.tex\nContent:\n{1\n"
                                "(1,1:0,0:300,8,2\n",
                                "x1,25:4736286,6180830\n", std::size_t{480} << 20, ")\n}1\n");
    for (auto how : {DriverSession::Stop::Term, DriverSession::Stop::InputEnd}) {
        SCOPED_TRACE(DriverSession::stop_name(how));
        TempDir run;
        DriverSession driver(run.path());
        Json registered = driver.call("project_register", {{"root", project.string()}});
        ASSERT_TRUE(registered.contains("ok")) << registered.dump();
        std::string id = registered["ok"]["id"];
        // The PDF is answered at once; the parse of its SyncTeX file goes on behind it.
        Json loaded = driver.service(id, "load_existing_pdf", {{"mainFile", "main.tex"}});
        ASSERT_TRUE(loaded.contains("ok")) << loaded.dump();
        auto stopped = driver.stop(how);
        ASSERT_EQ(driver.wait_exit(60s), 0) << driver.stderr_text();
        EXPECT_LT(std::chrono::steady_clock::now() - stopped, 10s);
    }
}

} // namespace
} // namespace quillora
