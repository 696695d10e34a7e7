// The driver's input reader against a heap that runs out: its buffer grows with the line it
// holds, and a line for which no room can be had is reported once and skipped, the next line
// read as ever.

#include "platform/runtime/memory_account.hpp"
#include "tests/support/counted_heap.hpp"
#include "tests/support/descriptor_writes.hpp"
#include "tools/driver/input_lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quillora {
namespace {

constexpr std::size_t k_mib = std::size_t(1) << 20;

TEST(InputLinesCost, ALineTakesRoomAsItGrowsAndOneWithoutRoomIsReportedOnce) {
    // The driver's line bound, far above what the heap lets the reader hold.
    constexpr std::size_t k_bound = 256 * k_mib;
    constexpr std::size_t k_heap = 48 * k_mib;
    using Kind = InputLines::Kind;
    struct Case {
        std::string name;
        std::size_t bytes;
        Kind kind;
    };
    const std::vector<Case> cases = {
        {"a line of 8 MiB, within the heap", 8 * k_mib, Kind::Line},
        {"a line of 40 MiB, past it", 40 * k_mib, Kind::NoMemory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = std::string(c.bytes, 'x') + "\n{\"id\":2}\n";
        int pipe[2];
        ASSERT_EQ(::pipe(pipe), 0);
        auto lines = InputLines::open(pipe[0], k_bound);
        ASSERT_TRUE(lines) << lines.error();
        std::thread writer(testing::write_whole_text, pipe[1], std::cref(input),
                           testing::AfterWriting::Close);
        std::vector<InputLines::Next> read;
        {
            testing::HeapLimit limit(k_heap);
            for (;;) {
                auto next = lines->next();
                if (next.kind == Kind::Ended || read.size() == 4)
                    break;
                read.push_back(std::move(next));
            }
        }
        writer.join();
        ::close(pipe[0]);
        ASSERT_EQ(read.size(), 2u);
        EXPECT_EQ(read[0].kind, c.kind);
        if (c.kind == Kind::Line)
            EXPECT_EQ(read[0].text.size(), c.bytes);
        else
            EXPECT_GT(read[0].held, 8 * k_mib);
        EXPECT_EQ(read[1].kind, Kind::Line);
        EXPECT_EQ(read[1].text, "{\"id\":2}");
    }
}

TEST(InputLinesCost, ALineThatCannotBeCopiedOutIsReportedOnceAndTheNextOneIsRead) {
    using Kind = InputLines::Kind;
    const std::string line(1000, 'x');
    const std::string input = "{\"id\":1}\n" + line + "\n{\"id\":2}\n";
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    // Within the pipe's room.
    testing::write_whole_text(pipe[1], input, testing::AfterWriting::Close);
    auto lines = InputLines::open(pipe[0], 256 * k_mib);
    ASSERT_TRUE(lines) << lines.error();
    // The first line makes the reader's buffer, which then holds every line read.
    auto first = lines->next();
    ASSERT_EQ(first.kind, Kind::Line);
    std::vector<InputLines::Next> read;
    read.reserve(4);
    bool threw = false;
    {
        // Room for no copy of the long line.
        testing::HeapLimit limit(256);
        try {
            for (;;) {
                auto next = lines->next();
                if (next.kind == Kind::Ended || read.size() == 4)
                    break;
                read.push_back(std::move(next));
            }
        } catch (...) {
            threw = true;
        }
    }
    ::close(pipe[0]);
    ASSERT_FALSE(threw) << "the failed copy escaped the reader";
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].kind, Kind::NoMemory);
    EXPECT_EQ(read[0].held, line.size());
    EXPECT_EQ(read[1].kind, Kind::Line);
    EXPECT_EQ(read[1].text, "{\"id\":2}");
}

// A line handed out of the reader is counted in the process's memory account from the moment it
// leaves the buffer until its holder lets it go: a long line takes the grown buffer, whose count
// the buffer then gives up, and it is never held outside the account while it waits or is parsed.
TEST(InputLinesCost, ALineHandedOutKeepsItsRoomUntilItGoes) {
    using Kind = InputLines::Kind;
    struct Case {
        std::string name;
        std::size_t bytes;
    };
    const std::vector<Case> cases = {
        {"a short line, copied out of the buffer", 1000},
        {"a long line, which takes the buffer", 4 * k_mib},
    };
    auto& account = MemoryAccount::process();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = std::string(c.bytes, 'x') + "\n";
        int pipe[2];
        ASSERT_EQ(::pipe(pipe), 0);
        const std::size_t before = account.counted();
        {
            auto lines = InputLines::open(pipe[0], 256 * k_mib);
            ASSERT_TRUE(lines) << lines.error();
            std::thread writer(testing::write_whole_text, pipe[1], std::cref(input),
                               testing::AfterWriting::Close);
            auto line = lines->next();
            writer.join();
            ASSERT_EQ(line.kind, Kind::Line);
            ASSERT_EQ(line.text.size(), c.bytes);
            EXPECT_GE(line.charge.bytes(), c.bytes);
            EXPECT_GE(account.counted(), before + c.bytes);
            // The line goes; what the reader still counts is its buffer's own.
            const std::size_t with_line = account.counted();
            line = {};
            EXPECT_LE(account.counted() + c.bytes, with_line);
        }
        ::close(pipe[0]);
        EXPECT_EQ(account.counted(), before);
    }
}

} // namespace
} // namespace quillora
