// What a child may take from the program: bounded memory for its output, bounded files, no open
// file it was not given, and no life beyond the program's.

#include "platform/fs/file_lock.hpp"
#include "platform/process/child_process.hpp"
#include "platform/process/piped_child.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace quillora {
namespace {

using testing::TempDir;

ChildRun run_script(const std::string& script, ChildSpec spec = {}) {
    spec.program = "/bin/sh";
    spec.args = {"-c", script};
    return run_child(spec, std::chrono::steady_clock::now() + std::chrono::seconds(60), nullptr);
}

TEST(ChildLimits, OnlyTheLastEightMiBOfEachStreamAreKept) {
    // 20 MiB of numbered lines on both streams, then a last line.
    auto run = run_script("seq 1 3000000 | tee /dev/stderr; echo LAST; echo LAST >&2");
    ASSERT_EQ(run.end, ChildRun::End::Finished) << run.error;
    for (const std::string* stream : {&run.output.stdout_bytes, &run.output.stderr_bytes}) {
        EXPECT_EQ(stream->size(), k_max_kept_output);
        EXPECT_TRUE(stream->ends_with("2999999\n3000000\nLAST\n"));
    }
    auto small = run_script("echo one; echo two >&2");
    EXPECT_EQ(small.output.stdout_bytes, "one\n");
    EXPECT_EQ(small.output.stderr_bytes, "two\n");
}

// A line reader with a limit gives lines up to it (with or without "\r\n", also the last line
// without a line feed) and refuses the first longer one, before its end arrives.
TEST(ChildLimits, ALineReaderRefusesALinePastItsLimit) {
    struct Case {
        const char* output;
        std::vector<std::string> lines;
        // After the lines: the last one, read once the output ends; none: the refusal, which
        // comes without waiting for the rest (the child would not end on its own).
        std::optional<std::string> last;
    };
    const std::vector<Case> cases = {
        {"abcd\nab\r\nabcd\r\nabc", {"abcd", "ab", "abcd"}, "abc"},
        // A long line hands over the grown buffer; what came after it in the same read is kept,
        // also when it is longer than the first buffer, and a long last line goes the same way.
        {"abcd\na\nabc\nabcd\nab", {"abcd", "a", "abc", "abcd"}, "ab"},
        {"abc\r\na\nb\nc\nab", {"abc", "a", "b", "c"}, "ab"},
        {"ab\nabcd", {"ab"}, "abcd"},
        {"abcd\nabcde\nabc\n", {"abcd"}, std::nullopt},
        {"ab\nabcd\rx\n", {"ab"}, std::nullopt},
        {"abcde", {}, std::nullopt},
        {"abcdefgh", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        ChildSpec spec;
        spec.program = "/bin/sh";
        spec.args = {"-c", std::string("printf '") + c.output + "'; exec sleep 60"};
        auto child = PipedChild::start(spec);
        ASSERT_TRUE(child) << child.error();
        LineReader reader((*child)->take_stdout(), 2, 4);
        for (const auto& expected : c.lines) {
            auto line = reader.next_line();
            ASSERT_TRUE(line && *line) << (line ? "end" : line.error());
            EXPECT_EQ(**line, expected);
        }
        if (c.last) {
            (void)(*child)->kill_and_wait();
            auto last = reader.next_line();
            ASSERT_TRUE(last && *last);
            EXPECT_EQ(**last, *c.last);
            auto end = reader.next_line();
            ASSERT_TRUE(end);
            EXPECT_FALSE(*end);
            continue;
        }
        auto refused = reader.next_line();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "line longer than 4 bytes");
    }
}

// A reader's buffer asks for room before it grows past its first size, by what it grows; a
// refusal ends the read before the rest of the line is taken.
TEST(ChildLimits, ALineReaderAsksForRoomBeforeItsBufferGrows) {
    for (bool given : {true, false}) {
        SCOPED_TRACE(given);
        ChildSpec spec;
        spec.program = "/bin/sh";
        spec.args = {"-c", "printf 'ab\\nabcdefghij\\nxy\\n'; exec sleep 60"};
        auto child = PipedChild::start(spec);
        ASSERT_TRUE(child) << child.error();
        LineReader reader((*child)->take_stdout(), 4, 64);
        std::vector<std::size_t> asked;
        reader.on_growth([&](std::size_t bytes) {
            asked.push_back(bytes);
            return given;
        });
        auto first = reader.next_line();
        ASSERT_TRUE(first && *first);
        EXPECT_EQ(**first, "ab");
        auto second = reader.next_line();
        if (!given) {
            ASSERT_FALSE(second);
            EXPECT_EQ(second.error(), "no room to grow the line buffer to 8 bytes");
            EXPECT_EQ(asked, std::vector<std::size_t>{4});
            continue;
        }
        ASSERT_TRUE(second && *second) << (second ? "end" : second.error());
        EXPECT_EQ(**second, "abcdefghij");
        EXPECT_EQ(asked, (std::vector<std::size_t>{4, 8}));
        auto third = reader.next_line();
        ASSERT_TRUE(third && *third);
        EXPECT_EQ(**third, "xy");
    }
}

// Between lines a reader's buffer holds beyond its first size only what is still pending: what
// was read past a line that took the grown buffer, or a grown buffer whose next line has begun.
// Once nothing is pending it is back to its first size at once, not at the next read.
TEST(ChildLimits, ALineReaderKeepsAGrownBufferOnlyWhileSomethingIsPending) {
    ChildSpec spec;
    spec.program = "/bin/sh";
    // Buffer 4: the first line grows it to 32 and takes it, with the ten bytes read past it kept
    // in a buffer of 10; the short lines are copied from there while more is pending, and the
    // last one empties it.
    spec.args = {"-c", "printf 'abcdefghijklmnopqrstu\\nab\\ncd\\nef\\nxy\\n'; exec sleep 60"};
    auto child = PipedChild::start(spec);
    ASSERT_TRUE(child) << child.error();
    LineReader reader((*child)->take_stdout(), 4, 64);
    const std::vector<std::pair<std::string, std::size_t>> expected = {
        {"abcdefghijklmnopqrstu", 6}, {"ab", 6}, {"cd", 6}, {"ef", 6}, {"xy", 0}};
    for (const auto& [text, kept] : expected) {
        auto line = reader.next_line();
        ASSERT_TRUE(line && *line) << (line ? "end" : line.error());
        EXPECT_EQ(**line, text);
        EXPECT_EQ(reader.kept_bytes(), kept) << text;
    }
}

TEST(ChildLimits, AChildWritingPastItsFileLimitIsStopped) {
    TempDir dir;
    ChildSpec spec;
    spec.working_dir = dir.path();
    spec.max_file_size = 100'000;
    auto run = run_script("exec head -c 1000000 /dev/zero > big", spec);
    ASSERT_EQ(run.end, ChildRun::End::Finished) << run.error;
    EXPECT_EQ(run.output.status.kind, ChildStatus::Kind::FileTooLarge);
    EXPECT_EQ(std::filesystem::file_size(dir / "big"), 100'000u);

    auto within = run_script("head -c 1000 /dev/zero > small", spec);
    EXPECT_EQ(within.output.status.kind, ChildStatus::Kind::Exited);
    EXPECT_EQ(within.output.status.value, 0);
}

TEST(ChildLimits, AChildInheritsNoOpenFileAndNoBlockedSignal) {
    TempDir dir;
    // A descriptor opened without close-on-exec, as a library might.
    int opened = ::open((dir / "leak").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(opened, 0);
    int leaked = ::fcntl(opened, F_DUPFD, 100); // well above what ls opens for itself
    ::close(opened);
    ASSERT_GE(leaked, 100);
    auto run = run_script("ls /proc/self/fd");
    ::close(leaked);
    ASSERT_EQ(run.end, ChildRun::End::Finished) << run.error;
    EXPECT_EQ(run.output.stdout_bytes.find(std::to_string(leaked) + "\n"), std::string::npos)
        << run.output.stdout_bytes;

    auto signal = run_script("grep -E '^SigBlk|^SigIgn' /proc/self/status");
    EXPECT_NE(signal.output.stdout_bytes.find("SigBlk:\t0000000000000000"), std::string::npos)
        << signal.output.stdout_bytes;
}

TEST(ChildLimits, AFileLockIsHeldAcrossProcesses) {
    TempDir dir;
    auto lock = FileLock::acquire(dir.path());
    ASSERT_TRUE(lock) << lock.error();
    // Another process cannot take it while this one holds it.
    auto other = run_script("flock -n '" + dir.path().string() + "' true; echo $?");
    EXPECT_EQ(other.output.stdout_bytes, "1\n");
    EXPECT_FALSE(FileLock::acquire(dir / "missing"));
}

} // namespace
} // namespace quillora
