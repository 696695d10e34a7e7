// Lines written after a stop: whole or not at all, never waiting past the deadline for a reader.

#include "platform/runtime/descriptor_writes.hpp"
#include "platform/runtime/line_writer.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace quillora {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Pipe {
    Pipe() { EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0); }
    ~Pipe() {
        ::close(ends[0]);
        ::close(ends[1]);
    }
    // Everything the pipe holds now.
    std::string drain() const {
        std::string text;
        int flags = ::fcntl(ends[0], F_GETFL);
        ::fcntl(ends[0], F_SETFL, flags | O_NONBLOCK);
        char buffer[65536];
        for (ssize_t count; (count = ::read(ends[0], buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(count));
        ::fcntl(ends[0], F_SETFL, flags);
        return text;
    }
    int ends[2] = {-1, -1};
};

// A pipe that nobody reads, full or not, short lines and lines longer than it holds: each line is
// written whole or dropped whole, by the deadline.
TEST(LineWriteAfterStop, AWholeLineOrNothingByTheDeadline) {
    struct Case {
        const char* name;
        std::size_t filled; // bytes in the pipe before the line
        std::size_t line;
        LineWrite expected;
    };
    const std::vector<Case> cases = {
        {"short line, empty pipe", 0, 100, LineWrite::Written},
        {"long line, empty pipe", 0, 300'000, LineWrite::Written},
        {"short line, full pipe", 65536, 100, LineWrite::Dropped},
        {"long line, pipe holding a little", 10, 30'000, LineWrite::Dropped},
        {"line longer than any pipe", 0, 3'000'000, LineWrite::Dropped},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pipe pipe;
        ::fcntl(pipe.ends[1], F_SETPIPE_SZ, 65536);
        std::string filler(c.filled, 'f');
        if (!filler.empty()) {
            int flags = ::fcntl(pipe.ends[1], F_GETFL);
            ::fcntl(pipe.ends[1], F_SETFL, flags | O_NONBLOCK);
            ASSERT_GT(::write(pipe.ends[1], filler.data(), filler.size()), 0);
            ::fcntl(pipe.ends[1], F_SETFL, flags);
        }
        std::string text(c.line - 1, 'x');
        text += '\n';
        auto written = write_line_whole_by(pipe.ends[1], text, Clock::now() + 200ms);
        EXPECT_EQ(written, c.expected);
        std::string taken = pipe.drain();
        std::string line = taken.substr(std::min(taken.size(), filler.size()));
        if (c.expected == LineWrite::Written)
            EXPECT_EQ(line, text);
        else
            EXPECT_TRUE(line.empty()) << line.size() << " bytes of a dropped line";
    }
}

// After stop_after(), a writer whose reader has gone quiet drops what it cannot write and flush()
// ends by the deadline; the lines the reader gets are whole.
TEST(LineWriterStop, FlushEndsByTheDeadlineWithWholeLinesOnly) {
    Pipe pipe;
    auto writer = LineWriter::start(pipe.ends[1]);
    ASSERT_TRUE(writer) << writer.error();
    std::string line(10'000, 'y');
    for (int i = 0; i < 5; ++i)
        (*writer)->line(line);
    ASSERT_TRUE((*writer)->flush(Clock::now() + 10s)); // the pipe holds them
    (*writer)->stop_after(Clock::now() + 300ms);
    for (int i = 0; i < 20; ++i)
        (*writer)->line(line);
    EXPECT_FALSE((*writer)->flush(std::nullopt)); // ends at the deadline
    // The writing thread is never joined: held between two lines, it no longer touches the pipe
    // that this test is about to close.
    EXPECT_TRUE((*writer)->hold_between_lines(Clock::now() + 10s));
    // The writer stays reachable beside its held thread, so that a process that a later test
    // forks (which has no such thread) finds nothing leaked at its exit.
    static std::vector<std::shared_ptr<LineWriter>> held_writers;
    held_writers.push_back(*writer);
    std::string taken = pipe.drain();
    ASSERT_FALSE(taken.empty());
    EXPECT_EQ(taken.back(), '\n');
    EXPECT_EQ(taken.size() % (line.size() + 1), 0u);
}

} // namespace
} // namespace quillora
