// One budget holds the SyncTeX memory of the process: loads reserve before they read, wait for
// room (hearing the stop), and a file stays counted until its last holder lets it go.
#include "core/latex/synctex_budget.hpp"
#include "core/latex/synctex_cache.hpp"
#include "tests/support/counted_heap.hpp"
#include "tests/support/gzip_text.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// About `size` bytes of records on one page, as the plain SyncTeX file of a project at `folder`.
fs::path write_project_synctex(const fs::path& folder, std::size_t size, int seed) {
    std::string text = "SyncTeX Version:1\nInput:1:" + (folder / "main.tex").string() +
                       "\nOutput:pdf\nMagnification:1000\nUnit:1\nX Offset:0\nY Offset:0\n"
                       "Content:\n{1\n(1,1:10,100:300,8,2\n";
    for (int n = seed; text.size() < size; ++n)
        text += "x1," + std::to_string(n % 1000 + 1) + ":" + std::to_string(n) + ",7\n";
    text += ")\n}1\n";
    fs::create_directories(folder);
    auto path = folder / "main.synctex";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
}

// Two projects' SyncTeX files of 1 MiB, with what a load of the first reserves and what the
// file kept counts once built.
struct TwoFiles {
    static constexpr std::size_t k_text = 1 << 20;
    explicit TwoFiles(const fs::path& folder)
        : first(write_project_synctex(folder / "one", k_text, 0)),
          second(write_project_synctex(folder / "two", k_text, 1)) {
        synctex::SynctexCache probe;
        EXPECT_TRUE(probe.edit_index({first, synctex::Compression::Plain}));
        reserved = probe.budget().peak();
        one_file = probe.budget().charged();
    }
    fs::path first, second;
    std::size_t reserved = 0;
    std::size_t one_file = 0;
};

// A wait that no release, stop or wake-up ends: far past any test's run.
std::chrono::steady_clock::time_point far_away() {
    return std::chrono::steady_clock::now() + 24h;
}

TEST(SynctexBudget, AReservationWaitsForRoomAndHearsTheStop) {
    synctex::MemoryBudget budget(100);
    auto held = budget.try_reserve(70);
    ASSERT_TRUE(held);
    EXPECT_FALSE(budget.try_reserve(40));
    // More than the whole budget is counted as the whole budget, once all of it is free.
    std::optional<synctex::MemoryBudget::Charge> waited;
    std::thread waiter(
        [&] { waited = budget.reserve(500, ShutdownCheck(), far_away(), budget.wakes()); });
    ASSERT_TRUE(testing::eventually([&] { return budget.waiting() == 1; }, 30s));
    // A stopped wait gives up with nothing: the stop's signal wakes it, with no deadline near.
    Watch<bool> shutdown(false);
    std::optional<synctex::MemoryBudget::Charge> refused;
    std::thread stopped_waiter([&] {
        refused =
            budget.reserve(40, ShutdownCheck(shutdown.subscribe()), far_away(), budget.wakes());
    });
    ASSERT_TRUE(testing::eventually([&] { return budget.waiting() == 2; }, 30s));
    shutdown.send(true);
    stopped_waiter.join();
    EXPECT_FALSE(refused);
    // A stop raised before the wait is heard before it.
    EXPECT_FALSE(
        budget.reserve(40, ShutdownCheck(shutdown.subscribe()), far_away(), budget.wakes()));
    EXPECT_EQ(budget.waiting(), 1u);
    held->shrink_to(0);
    waiter.join();
    ASSERT_TRUE(waited);
    EXPECT_EQ(waited->bytes(), 100u);
    EXPECT_EQ(budget.charged(), 100u);
    EXPECT_LE(budget.peak(), 100u);
    waited.reset();
    EXPECT_EQ(budget.charged(), 0u);
}

// A wake-up ends the waits under way with nothing, so that their callers look again for what
// they may let go; one that came before the wait, after its caller looked, ends it at once.
TEST(SynctexBudget, AWakeUpEndsTheWaitsUnderWay) {
    synctex::MemoryBudget budget(100);
    auto held = budget.try_reserve(100);
    ASSERT_TRUE(held);
    const std::uint64_t seen = budget.wakes();
    std::optional<synctex::MemoryBudget::Charge> woken;
    std::thread waiter([&] { woken = budget.reserve(40, ShutdownCheck(), far_away(), seen); });
    ASSERT_TRUE(testing::eventually([&] { return budget.waiting() == 1; }, 30s));
    budget.wake_waiters();
    waiter.join();
    EXPECT_FALSE(woken);
    EXPECT_FALSE(budget.reserve(40, ShutdownCheck(), far_away(), seen));
    EXPECT_EQ(budget.waiting(), 0u);
}

// A file dropped by the cache while a lookup holds it stays counted: the next load waits for
// the holder, and a stop ends that wait.
TEST(SynctexBudget, AFileStaysCountedUntilItsLastHolderLetsGo) {
    TempDir dir;
    const TwoFiles files(dir.path());
    const auto& [first, second, reserved, one_file] = files;
    constexpr std::size_t k_text = TwoFiles::k_text;
    ASSERT_GT(one_file, 0u);
    ASSERT_GE(reserved, one_file);
    // Room for the first file kept and a load beside it, not quite.
    synctex::SynctexCache cache(k_text * 2, reserved + one_file - 1);
    auto held = cache.edit_index({first, synctex::Compression::Plain});
    ASSERT_TRUE(held) << held.error().text;
    ASSERT_EQ(cache.budget().charged(), one_file);

    // Stopped while it waits: the shutdown's answer, and nothing kept.
    Watch<bool> shutdown(false);
    std::optional<std::expected<std::shared_ptr<const synctex::EditIndex>, synctex::ReadError>>
        stopped;
    std::thread stopped_lookup([&] {
        stopped = cache.edit_index({second, synctex::Compression::Plain},
                                   ShutdownCheck(shutdown.subscribe()));
    });
    ASSERT_TRUE(testing::eventually([&] { return cache.budget().waiting() == 1; }, 30s));
    // The cache let go of the first file to make room; its holder still counts it.
    EXPECT_EQ(cache.held_bytes(), 0u);
    EXPECT_EQ(cache.budget().charged(), one_file);
    shutdown.send(true);
    stopped_lookup.join();
    ASSERT_TRUE(stopped && !*stopped);
    EXPECT_EQ(stopped->error().kind, synctex::ReadFailure::Stopped);

    std::optional<std::expected<std::shared_ptr<const synctex::EditIndex>, synctex::ReadError>>
        loaded;
    std::thread lookup([&] { loaded = cache.edit_index({second, synctex::Compression::Plain}); });
    ASSERT_TRUE(testing::eventually([&] { return cache.budget().waiting() == 1; }, 30s));
    held = {};
    lookup.join();
    ASSERT_TRUE(loaded && *loaded) << loaded->error().text;
    EXPECT_LE(cache.budget().peak(), cache.budget().total());
    loaded.reset();
    cache.clear();
    EXPECT_EQ(cache.budget().charged(), 0u);
}

// A load that waits for room while another file is still loading lets that file go once its
// load ends: the end of a load wakes the wait, which needs no release to look again.
TEST(SynctexBudget, ALoadWaitingForRoomLetsGoOfAFileThatFinishedLoading) {
    TempDir dir;
    const TwoFiles files(dir.path());
    const auto& [first, second, reserved, one_file] = files;
    constexpr std::size_t k_text = TwoFiles::k_text;
    // Room for one load, and not for a second one beside the first file kept.
    synctex::SynctexCache cache(k_text * 2, reserved + one_file - 1);
    std::mutex mutex;
    std::condition_variable changed;
    bool go_on = false;
    synctex::set_synctex_load_hook([&](const fs::path& path) {
        if (path != first)
            return;
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return go_on; });
    });
    // The first file's load holds its reservation while the second one's waits for room; the
    // first is kept by the cache alone once loaded.
    std::thread preload([&] { cache.preload({first, synctex::Compression::Plain}); });
    ASSERT_TRUE(testing::eventually([&] { return cache.budget().charged() == reserved; }, 30s));
    std::optional<std::expected<std::shared_ptr<const synctex::EditIndex>, synctex::ReadError>>
        loaded;
    std::thread lookup([&] { loaded = cache.edit_index({second, synctex::Compression::Plain}); });
    ASSERT_TRUE(testing::eventually([&] { return cache.budget().waiting() == 1; }, 30s));
    {
        std::lock_guard lock(mutex);
        go_on = true;
    }
    changed.notify_all();
    preload.join();
    lookup.join();
    synctex::set_synctex_load_hook(nullptr);
    ASSERT_TRUE(loaded && *loaded) << loaded->error().text;
    EXPECT_LE(cache.budget().peak(), cache.budget().total());
    loaded.reset();
    cache.clear();
    EXPECT_EQ(cache.budget().charged(), 0u);
}

// Lookups of several projects' files at once, from many threads: every one is answered, and what
// the loads and the files kept hold stays within the one budget (plus the texts being read, which
// the reservations bound to half of it).
TEST(SynctexBudget, ConcurrentLoadsOfSeveralProjectsStayWithinTheBudget) {
    TempDir dir;
    constexpr std::size_t k_text = 2 << 20;
    std::vector<fs::path> files;
    for (int i = 0; i < 5; ++i)
        files.push_back(write_project_synctex(dir / ("project-" + std::to_string(i)), k_text, i));
    const std::size_t budget = synctex::synctex_index_budget(k_text + 4096) * 5 / 2;
    synctex::SynctexCache cache(k_text * 2, budget);
    std::atomic<int> answered = 0;
    auto use = testing::measure_heap([&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < 10; ++t)
            threads.emplace_back([&, t] {
                for (int round = 0; round < 6; ++round) {
                    const auto& file = files[static_cast<std::size_t>(t + round) % files.size()];
                    auto index = cache.edit_index({file, synctex::Compression::Plain});
                    answered += index && !(*index)->points.empty();
                    std::this_thread::yield();
                }
            });
        for (auto& thread : threads)
            thread.join();
    });
    EXPECT_EQ(answered.load(), 60);
    EXPECT_LE(cache.budget().peak(), budget);
    EXPECT_LE(use.peak, budget + budget / 2 + (std::size_t{8} << 20));
    cache.clear();
    EXPECT_EQ(cache.budget().charged(), 0u);
}

// A gzip file whose last four bytes state a text of 0 bytes (four zero bytes after a whole
// member, which the decoder passes over): the load decodes no further than its reservation
// covers, then reads the file again under a reservation of the limit. Five such files loaded at
// once are all answered, one after the other, and never pass the budget, which has room for one
// load at the limit beside nothing else.
TEST(SynctexBudget, AGzipTrailerThatStatesTooLittleIsNotTrusted) {
    TempDir dir;
    constexpr std::size_t k_text = 1 << 20;
    std::vector<fs::path> files;
    for (int i = 0; i < 5; ++i) {
        auto folder = dir / ("project-" + std::to_string(i));
        auto plain = write_project_synctex(folder, k_text, i);
        std::ifstream in(plain, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        in.close();
        fs::remove(plain);
        std::ofstream(folder / "main.synctex.gz", std::ios::binary)
            << testing::gzip_text(text) << std::string(4, '\0');
        files.push_back(folder / "main.synctex.gz");
    }
    const std::size_t max_text = 2 * k_text;
    synctex::SynctexCache cache(max_text, synctex::synctex_index_budget(max_text));
    // What each lookup found: its records, or its failure. The index is let go at once, so
    // that the next load finds room.
    std::vector<std::string> found(files.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < files.size(); ++i)
        threads.emplace_back([&, i] {
            auto index = cache.edit_index({files[i], synctex::Compression::Gzip});
            found[i] = !index                     ? index.error().text
                       : (*index)->points.empty() ? std::string("no records")
                                                  : std::string("answered");
        });
    for (auto& thread : threads)
        thread.join();
    for (std::size_t i = 0; i < files.size(); ++i)
        EXPECT_EQ(found[i], "answered") << i;
    EXPECT_LE(cache.budget().peak(), cache.budget().total());
    cache.clear();
    EXPECT_EQ(cache.budget().charged(), 0u);
}

} // namespace
} // namespace quillora
