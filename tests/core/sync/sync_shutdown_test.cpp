// Stopping the driver while a download, a re-download, an upload or a creation works: the driver
// exits 0 within the stop's bound and nothing half-written stays behind. A command that hears the
// stop ends with "Backend is shutting down"; one that the stop's deadline cuts first (a busy
// machine) gets no answer, as a kill would leave it, and the next start settles what it left.
#include "platform/fs/output_file.hpp"
#include "tests/core/sync/sync_fixture.hpp"
#include "tests/support/driver_pause.hpp"
#include "tests/support/driver_session.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <thread>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DriverSession;
using testing::eventually;
using testing::FakeSyncServer;
using testing::TempDir;
using testing::write_text;

constexpr std::uint64_t k_block = 1 << 20;

void put16(std::string& out, std::uint16_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>(value >> 8));
}
void put32(std::string& out, std::uint32_t value) {
    put16(out, static_cast<std::uint16_t>(value & 0xFFFF));
    put16(out, static_cast<std::uint16_t>(value >> 16));
}
void put64(std::string& out, std::uint64_t value) {
    put32(out, static_cast<std::uint32_t>(value & 0xFFFFFFFF));
    put32(out, static_cast<std::uint32_t>(value >> 32));
}

// Deflates one block of zeros, ending in a full flush: a byte-aligned piece that starts from an
// empty history, so that the same bytes stand for every block of the entry.
std::string deflated_zero_block(z_stream& stream) {
    std::string zeros(k_block, '\0');
    std::string out(k_block, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(zeros.data());
    stream.avail_in = static_cast<uInt>(zeros.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FULL_FLUSH), Z_OK);
    EXPECT_EQ(stream.avail_in, 0u);
    out.resize(out.size() - stream.avail_out);
    return out;
}

// Writes a ZIP64 archive with one deflated entry `name` of `size` zero bytes (a multiple of
// 1 MiB): a few MiB on disk for GiBs of content, made without compressing them all.
void write_zero_zip(const fs::path& zip, const std::string& name, std::uint64_t size) {
    z_stream stream{};
    ASSERT_EQ(deflateInit2(&stream, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string first = deflated_zero_block(stream);
    std::string block = deflated_zero_block(stream);
    ASSERT_EQ(first, block);
    std::string end(64, '\0');
    stream.next_in = nullptr;
    stream.avail_in = 0;
    stream.next_out = reinterpret_cast<Bytef*>(end.data());
    stream.avail_out = static_cast<uInt>(end.size());
    ASSERT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    end.resize(end.size() - stream.avail_out);
    deflateEnd(&stream);

    std::uint64_t blocks = size / k_block;
    std::string zeros(k_block, '\0');
    uLong block_crc = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), k_block);
    uLong crc = 0;
    for (std::uint64_t i = 0; i < blocks; ++i)
        crc = crc32_combine(crc, block_crc, static_cast<z_off_t>(k_block));
    std::uint64_t compressed = blocks * block.size() + end.size();

    std::ofstream out(zip, std::ios::binary | std::ios::trunc);
    std::string header;
    put32(header, 0x04034b50);
    put16(header, 45);
    put16(header, 0);
    put16(header, 8);
    put16(header, 0);
    put16(header, 0x21);
    put32(header, static_cast<std::uint32_t>(crc));
    put32(header, 0xFFFFFFFF);
    put32(header, 0xFFFFFFFF);
    put16(header, static_cast<std::uint16_t>(name.size()));
    put16(header, 20);
    header += name;
    put16(header, 1);
    put16(header, 16);
    put64(header, size);
    put64(header, compressed);
    out << header;
    for (std::uint64_t i = 0; i < blocks; ++i)
        out << block;
    out << end;
    std::uint64_t directory_offset = header.size() + compressed;

    std::string directory;
    put32(directory, 0x02014b50);
    put16(directory, 45);
    put16(directory, 45);
    put16(directory, 0);
    put16(directory, 8);
    put16(directory, 0);
    put16(directory, 0x21);
    put32(directory, static_cast<std::uint32_t>(crc));
    put32(directory, 0xFFFFFFFF);
    put32(directory, 0xFFFFFFFF);
    put16(directory, static_cast<std::uint16_t>(name.size()));
    put16(directory, 28);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put32(directory, 0);
    put32(directory, 0xFFFFFFFF);
    directory += name;
    put16(directory, 1);
    put16(directory, 24);
    put64(directory, size);
    put64(directory, compressed);
    put64(directory, 0);

    std::string tail;
    std::uint64_t end_record_offset = directory_offset + directory.size();
    put32(tail, 0x06064b50);
    put64(tail, 44);
    put16(tail, 45);
    put16(tail, 45);
    put32(tail, 0);
    put32(tail, 0);
    put64(tail, 1);
    put64(tail, 1);
    put64(tail, directory.size());
    put64(tail, directory_offset);
    put32(tail, 0x07064b50);
    put32(tail, 0);
    put64(tail, end_record_offset);
    put32(tail, 1);
    put32(tail, 0x06054b50);
    put16(tail, 0);
    put16(tail, 0);
    put16(tail, 0xFFFF);
    put16(tail, 0xFFFF);
    put32(tail, 0xFFFFFFFF);
    put32(tail, 0xFFFFFFFF);
    put16(tail, 0);
    out << directory << tail;
    ASSERT_TRUE(out.good());
}

// Polls (briefly) until `done` holds or `limit` passes.
// Whether a file named `name` with data in it lies below `folder`.
bool is_being_written(const fs::path& folder, const std::string& name) {
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error))
        if (it->path().filename() == name && it->file_size(error) > 0 && !error)
            return true;
    return false;
}

// The names in `folder` that start with `prefix` (none when the folder is missing).
std::vector<std::string> sync_zips_in(const fs::path& folder, const std::string& prefix) {
    std::vector<std::string> names;
    std::error_code error;
    for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator();
         it.increment(error))
        if (it->path().filename().string().starts_with(prefix))
            names.push_back(it->path().filename().string());
    return names;
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

using Stop = testing::DriverSession::Stop;

// Starts the driver in `root` once more and waits until its start-up has settled what a command
// cut by a stop's deadline left (the hidden folder of a download, a re-download's staging, the
// temporary zips).
void settle_with_next_start(const fs::path& root) {
    testing::DriverOptions options;
    options.flags = {"--announce-start-up-settled"};
    DriverSession next(root, options);
    EXPECT_TRUE(next.wait_for_event("driver-start-up-settled")) << next.stderr_text();
    next.close_input();
    EXPECT_EQ(next.wait_exit(), 0) << next.stderr_text();
}

struct SyncShutdown : ::testing::Test {
    SyncShutdown() : server(dir / "server") { fs::create_directories(dir / "driver" / "home"); }
    Json download_args(const std::string& project_id) const {
        return {{"serverUrl", server.url()},
                {"apiKey", "test-key"},
                {"projectId", project_id},
                {"destinationDir", (dir / "projects").string()}};
    }
    TempDir dir;
    FakeSyncServer server;
};

// A zip holding one 4 GiB file: the extraction is stopped while it writes that file, whether the
// download makes a new folder or the re-download stages into a linked one. The extraction refuses
// files larger than the free space before it writes anything, so the test needs that space where
// it extracts (with room for the downloaded zip and what is written before the stop); without it
// the test is skipped rather than failed.
TEST_F(SyncShutdown, TerminationStopsTheExtractionOfAHugeEntryAndLeavesNothingBehind) {
    constexpr std::uint64_t k_entry_size = std::uint64_t(4) << 30;
    constexpr std::uint64_t k_room = std::uint64_t(512) << 20;
    if (auto space = available_space(dir.path()); !space || *space < k_entry_size + k_room)
        GTEST_SKIP() << "needs " << (k_entry_size + k_room) << " bytes free under " << dir.path()
                     << " for a 4 GiB entry; "
                     << (space ? std::to_string(*space) + " bytes are free" : space.error());
    const std::string id = "huge-" + std::to_string(::getpid());
    write_zero_zip(dir / "huge.zip", "huge.bin", k_entry_size);
    server.add_project(id, "Huge", 7, dir / "huge.zip");
    auto linked = dir / "linked";
    write_text(linked / "main.tex", "mine");
    struct Case {
        std::string command;
        Json args;
        fs::path watched; // where the extraction writes
    };
    Json redownload_args = download_args(id);
    redownload_args.erase("destinationDir");
    redownload_args["projectRoot"] = linked.string();
    const std::vector<Case> cases = {
        {"quillora_download_project", download_args(id), dir / "projects"},
        {"quillora_redownload_project", redownload_args, linked},
    };
    // What the stop must leave, whether the command heard it or was cut: nothing in the
    // destination, the linked folder as it was, no temporary zip.
    auto expect_nothing_left = [&] {
        EXPECT_TRUE(!fs::exists(dir / "projects") || fs::is_empty(dir / "projects"));
        EXPECT_EQ(names_in(linked), (std::vector<std::string>{"main.tex"}));
        EXPECT_EQ(testing::read_text(linked / "main.tex"), "mine");
        EXPECT_EQ(sync_zips_in(dir / "driver" / "temp", "quillora-sync-"),
                  std::vector<std::string>{});
        EXPECT_TRUE(testing::temp_files_with_prefix("quillora-sync-" + id).empty());
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        DriverSession driver(dir / "driver");
        int request = driver.send(c.command, c.args);
        ASSERT_TRUE(eventually([&] { return is_being_written(c.watched, "huge.bin"); }, 120s));
        auto stopped_at = driver.stop(Stop::Term);
        // Writing the whole entry would take far longer than this.
        EXPECT_EQ(driver.wait_exit(testing::k_stop_bound), 0) << driver.stderr_text();
        EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, testing::k_stop_bound);
        // The extraction hears the stop between two pieces and answers; on a machine too busy to
        // let it run before the stop's deadline it is cut as a kill cuts it, without an answer,
        // and the next start settles what it left.
        if (auto answer = driver.wait_for_answer(request, 0ms)) {
            EXPECT_EQ((*answer)["error"], (Json{{"kind", "io"},
                                                {"status", nullptr},
                                                {"message", "Backend is shutting down"}}));
        } else {
            settle_with_next_start(dir / "driver");
        }
        expect_nothing_left();
    }
}

// The stop signal and the end of input close together while a slow download runs: every run
// shuts down once and exits 0 (the sanitizers watch the threads' ends), and the download ends
// with the shutdown's answer, its temporary zip removed.
TEST_F(SyncShutdown, TerminationWithTheInputClosedRightAfterAlwaysExitsZero) {
    const std::string id = "slow-" + std::to_string(::getpid());
    write_text(dir / "seed/main.tex", std::string(4096, 'a'));
    testing::zip_folder(dir / "seed", dir / "seed.zip");
    server.add_project(id, "Slow", 7, dir / "seed.zip");
    server.set_faults({{"download", {{"trickleMs", 20}}}});
    bool cut = false;
    for (int run = 0; run < 10; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        DriverSession driver(dir / "driver");
        int request = driver.send("quillora_download_project", download_args(id));
        ASSERT_TRUE(driver.wait_for_event("quillora-sync-progress"));
        ASSERT_EQ(::kill(driver.pid(), SIGTERM), 0);
        driver.close_input();
        ASSERT_EQ(driver.wait_exit(testing::k_stop_bound), 0) << driver.stderr_text();
        // The download hears the stop and answers, its zip removed; a machine too busy to let it
        // run before the stop's deadline cuts it without an answer, and a later start removes
        // what it left.
        if (auto answer = driver.wait_for_answer(request, 0ms)) {
            EXPECT_EQ((*answer)["error"]["message"], "Backend is shutting down");
            if (!cut) {
                EXPECT_EQ(sync_zips_in(dir / "driver" / "temp", "quillora-sync-"),
                          std::vector<std::string>{});
            }
        } else {
            cut = true;
        }
        EXPECT_TRUE(testing::temp_files_with_prefix("quillora-sync-" + id).empty());
    }
    if (cut)
        settle_with_next_start(dir / "driver");
    EXPECT_EQ(sync_zips_in(dir / "driver" / "temp", "quillora-sync-"), std::vector<std::string>{});
    EXPECT_TRUE(!fs::exists(dir / "projects") || fs::is_empty(dir / "projects"));
}

// The stop comes while an upload or a creation packs a folder: the driver holds the packing once
// it has packed its first file until the stop has begun, so that the packing hears the stop at
// the next file. The driver ends within the stop's bound, the command answers with the
// shutdown's io error, and neither a temporary zip nor a link is left.
TEST_F(SyncShutdown, TheStopEndsThePackingOfAnUploadOrACreation) {
    auto root = dir / "large";
    testing::write_many_files(root, 20);
    const std::string id = "large-" + std::to_string(::getpid());
    struct Case {
        std::string command;
        Json args;
        std::string temp_prefix;
    };
    const std::vector<Case> cases = {
        {"quillora_upload_project",
         {{"serverUrl", server.url()},
          {"apiKey", "test-key"},
          {"projectId", id},
          {"baseLastModified", 7},
          {"projectRoot", root.string()}},
         "quillora-upload-" + id},
        {"quillora_create_project",
         {{"serverUrl", server.url()},
          {"apiKey", "test-key"},
          {"name", id},
          {"projectRoot", root.string()}},
         "quillora-create-" + id},
    };
    for (const auto& c : cases) {
        for (Stop stop : {Stop::Term, Stop::InputEnd}) {
            SCOPED_TRACE(c.command + ", " + testing::DriverSession::stop_name(stop));
            testing::DriverPause pause(dir / "pause", "pack-file");
            pause.reset();
            DriverSession driver(dir / "driver", pause.options());
            int request = driver.send(c.command, c.args);
            ASSERT_TRUE(pause.reached()) << driver.stderr_text();
            auto stopped_at = pause.stop_then_resume(driver, stop);
            EXPECT_EQ(driver.wait_exit(testing::k_stop_bound), 0) << driver.stderr_text();
            EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, testing::k_stop_bound);
            auto answer = driver.wait_for_answer(request, 0ms);
            ASSERT_TRUE(answer) << driver.stderr_text();
            EXPECT_EQ((*answer)["error"], (Json{{"kind", "io"},
                                                {"status", nullptr},
                                                {"message", "Backend is shutting down"}}));
            EXPECT_EQ(sync_zips_in(dir / "driver" / "temp", c.temp_prefix),
                      std::vector<std::string>{});
            EXPECT_TRUE(testing::temp_files_with_prefix(c.temp_prefix).empty());
            EXPECT_FALSE(fs::exists(root / ".quillora-sync.json"));
        }
    }
}

} // namespace
} // namespace quillora
