// The driver's input reader waits for room before a long line grows past what it keeps: while an
// answer holds the account, nothing more of the line is read until the room is given back; a
// stop and the input's hang-up end that wait; the values of requests in flight never hold it
// back, nor does the room of a peer whose reply has not begun to arrive, and a line with nothing
// else held is taken whatever the whole.

#include "platform/runtime/memory_account.hpp"
#include "tests/support/descriptor_writes.hpp"
#include "tests/support/stated_whole.hpp"
#include "tests/support/test_support.hpp"
#include "tools/driver/input_lines.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace quillora {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t k_room_mib = std::size_t(1) << 20;

TEST(InputLinesRoom, ALongLineWaitsForRoomWhileAnAnswerHoldsTheAccount) {
    using Kind = InputLines::Kind;
    enum class Held { Answer, Value, Peer, Nothing };
    // What ends the reader's wait: the answer's room given back, a stop, the writer's close.
    enum class Then { GiveBack, Wake, HangUp, Nothing };
    struct Case {
        std::string name;
        std::size_t whole;
        Held held;
        Then then;
        Kind kind;
    };
    // The line passes what the reader keeps (4 MiB), so that its buffer grows to 8 MiB; with its
    // value's room (8 MiB here) it takes 16 MiB.
    const std::vector<Case> cases = {
        {"an answer holds the whole, then gives it back", 16 * k_room_mib, Held::Answer,
         Then::GiveBack, Kind::Line},
        {"an answer holds the whole, then a stop", 16 * k_room_mib, Held::Answer, Then::Wake,
         Kind::Woken},
        {"an answer holds the whole, then the input's writer goes", 16 * k_room_mib, Held::Answer,
         Then::HangUp, Kind::Line},
        {"a request's value holds the whole", 16 * k_room_mib, Held::Value, Then::Nothing,
         Kind::Line},
        {"a peer whose reply has not begun holds the whole", 16 * k_room_mib, Held::Peer,
         Then::Nothing, Kind::Line},
        {"nothing else is held, the whole smaller than the line", 2 * k_room_mib, Held::Nothing,
         Then::Nothing, Kind::Line},
    };
    const std::size_t line_bytes = 4 * k_room_mib + k_room_mib / 2;
    const std::string input = std::string(line_bytes, 'x') + "\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::HangAlarm alarm(120);
        testing::StatedWhole whole(c.whole);
        auto& account = MemoryAccount::process();
        int pipe[2];
        ASSERT_EQ(::pipe(pipe), 0);
        // The rest of the line fits in the pipe once the reader waits, so that the writer can
        // finish and go.
        ASSERT_GE(::fcntl(pipe[1], F_SETPIPE_SZ, static_cast<int>(k_room_mib)),
                  static_cast<int>(k_room_mib));
        auto lines = InputLines::open(pipe[0], 256 * k_room_mib, 8 * k_room_mib);
        ASSERT_TRUE(lines) << lines.error();
        MemoryAccount::Charge held;
        if (c.held != Held::Nothing)
            held = account.count(c.whole, c.held == Held::Answer  ? MemoryAccount::Kind::Answer
                                          : c.held == Held::Value ? MemoryAccount::Kind::Value
                                                                  : MemoryAccount::Kind::Peer);
        std::thread writer(testing::write_whole_text, pipe[1], std::cref(input),
                           testing::AfterWriting::KeepOpen);
        std::atomic<bool> returned = false;
        std::optional<InputLines::Next> next;
        std::thread reader([&] {
            next = lines->next();
            returned = true;
        });
        if (c.held == Held::Answer) {
            // The reader waits for room, the rest of the line unread.
            ASSERT_TRUE(testing::eventually([&] { return account.waiting() == 1; }, 60s));
            EXPECT_FALSE(returned.load());
            EXPECT_LE(account.counted(), c.whole + InputLines::k_kept_capacity);
        }
        switch (c.then) {
        case Then::GiveBack:
            held.release();
            break;
        case Then::Wake:
            lines->wake();
            break;
        case Then::HangUp:
            writer.join();
            ::close(std::exchange(pipe[1], -1));
            break;
        case Then::Nothing:
            break;
        }
        reader.join();
        if (writer.joinable()) {
            if (c.then == Then::Wake) {
                // The reader has stopped: what the writer still has goes nowhere.
                ::close(std::exchange(pipe[0], -1));
            }
            writer.join();
        }
        if (pipe[1] >= 0)
            ::close(pipe[1]);
        if (pipe[0] >= 0)
            ::close(pipe[0]);
        ASSERT_TRUE(next);
        EXPECT_EQ(next->kind, c.kind);
        if (c.kind == Kind::Line) {
            EXPECT_EQ(next->text.size(), line_bytes);
            // The line holds the room of its text and of its value until it is parsed.
            EXPECT_GE(next->charge.bytes(), line_bytes + 8 * k_room_mib);
        }
        next.reset();
        held.release();
        EXPECT_EQ(account.waiting(), 0u);
    }
}

// A long line holding room and an answer holding room, each needing more than the other leaves:
// the answer gives way, whichever comes to wait first (they waited for each other until a stop):
// it is refused and gives its room back, so that the line goes. A line half read is given up
// only for a holder that cannot be refused either: it is dropped as it comes and reported once,
// with the cause, and the next line is read.
TEST(InputLinesRoom, ALineAndAnAnswerHoldingRoomNeverWaitForEachOther) {
    using Kind = InputLines::Kind;
    using Reserved = MemoryAccount::Reserved;
    enum class Waits { Line, Answer, LineBesideOneNeverRefused };
    struct Case {
        std::string name;
        Waits first;
    };
    const std::vector<Case> cases = {
        {"the line waits to grow, then the answer must grow", Waits::Line},
        {"the answer waits to grow, then the line must grow", Waits::Answer},
        {"the line waits to grow, then one that cannot be refused must grow",
         Waits::LineBesideOneNeverRefused},
    };
    // The reader keeps 4 MiB; the line's buffer grows to 8 MiB (4 MiB of room) beside an answer's
    // 8 MiB in a 16 MiB whole, and then neither has room to grow beside the other.
    const std::size_t line_bytes = 12 * k_room_mib + k_room_mib / 2;
    const std::string head(6 * k_room_mib, 'x');
    const std::string rest = std::string(line_bytes - head.size(), 'x') + "\nnext\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::HangAlarm alarm(120);
        testing::StatedWhole whole(16 * k_room_mib);
        auto& account = MemoryAccount::process();
        int pipe[2];
        ASSERT_EQ(::pipe(pipe), 0);
        ASSERT_GE(::fcntl(pipe[1], F_SETPIPE_SZ, static_cast<int>(k_room_mib)),
                  static_cast<int>(k_room_mib));
        auto lines = InputLines::open(pipe[0], 256 * k_room_mib, k_room_mib);
        ASSERT_TRUE(lines) << lines.error();
        const std::atomic<bool> never(false);
        MemoryAccount::Charge answer;
        ASSERT_EQ(account.reserve_more(answer, 8 * k_room_mib, never), Reserved::Taken);
        std::vector<InputLines::Next> read;
        std::thread reader([&] {
            for (auto next = lines->next(); next.kind != Kind::Ended; next = lines->next())
                read.push_back(std::move(next));
        });
        std::thread writer(testing::write_whole_text, pipe[1], std::cref(head),
                           testing::AfterWriting::KeepOpen);
        writer.join();
        // The reader has grown its buffer for the head and waits for more of the line.
        ASSERT_TRUE(testing::eventually(
            [&] { return account.counted() >= 16 * k_room_mib && account.waiting() == 0; }, 60s));
        Reserved answer_got = Reserved::Waits;
        std::thread answer_grows;
        if (c.first == Waits::Line) {
            writer = std::thread(testing::write_whole_text, pipe[1], std::cref(rest),
                                 testing::AfterWriting::KeepOpen);
            ASSERT_TRUE(testing::eventually([&] { return account.waiting_holders() == 1; }, 60s));
            // Refused at once; it gives its room back, and the line goes on.
            answer_got = account.reserve_more(answer, 4 * k_room_mib, never);
            EXPECT_EQ(answer.bytes(), 8 * k_room_mib);
            answer.release();
        } else if (c.first == Waits::Answer) {
            answer_grows = std::thread([&] {
                answer_got = account.reserve_more(answer, 8 * k_room_mib, never);
                // Refused once the line comes to wait: it gives its room back.
                if (answer_got == Reserved::Refused)
                    answer.release();
            });
            ASSERT_TRUE(testing::eventually([&] { return account.waiting_holders() == 1; }, 60s));
            writer = std::thread(testing::write_whole_text, pipe[1], std::cref(rest),
                                 testing::AfterWriting::KeepOpen);
        } else {
            writer = std::thread(testing::write_whole_text, pipe[1], std::cref(rest),
                                 testing::AfterWriting::KeepOpen);
            ASSERT_TRUE(testing::eventually([&] { return account.waiting_holders() == 1; }, 60s));
            answer_grows = std::thread([&] {
                answer_got =
                    account.reserve_more(answer, 4 * k_room_mib, never, MemoryAccount::Kind::Answer,
                                         MemoryAccount::Conflict::Outwait);
            });
        }
        writer.join();
        ::close(pipe[1]);
        reader.join();
        if (answer_grows.joinable())
            answer_grows.join();
        ::close(pipe[0]);
        EXPECT_EQ(answer_got, c.first == Waits::LineBesideOneNeverRefused ? Reserved::Taken
                                                                          : Reserved::Refused);
        ASSERT_EQ(read.size(), 2u);
        if (c.first != Waits::LineBesideOneNeverRefused) {
            EXPECT_EQ(read[0].kind, Kind::Line);
            EXPECT_EQ(read[0].text.size(), line_bytes);
        } else {
            EXPECT_EQ(read[0].kind, Kind::NoRoom);
            // What the line had when it was dropped: past the head's first half, within it all.
            EXPECT_GT(read[0].held, 4 * k_room_mib);
            EXPECT_LE(read[0].held, line_bytes);
            EXPECT_TRUE(read[0].text.starts_with("the line: ")) << read[0].text;
            EXPECT_NE(read[0].text.find(" bytes more do not fit beside the "), std::string::npos)
                << read[0].text;
            EXPECT_TRUE(read[0].text.ends_with(", while other work that holds room waits for more"))
                << read[0].text;
        }
        EXPECT_EQ(read[1].kind, Kind::Line);
        EXPECT_EQ(read[1].text, "next");
        read.clear();
        answer.release();
        EXPECT_EQ(account.waiting(), 0u);
    }
}

// A long line that waits for room while an answer holds the whole, with a shutdown line behind it
// in the input: the line is refused (it would not be started after the shutdown) and the
// shutdown line is read, from a pipe, a socket or a file alike, also behind 2 MiB of other lines
// in a file (the look went 1 MiB deep), cut by the end of the look's second MiB, or in a pipe of
// 1 MiB whose writer waits with the rest (a whole line reads on while it waits). Another line
// behind it leaves it waiting until the answer's room is given back.
TEST(InputLinesRoom, AShutdownLineBehindAWaitingLineEndsItsWait) {
    using Kind = InputLines::Kind;
    enum class Input { Pipe, Socket, File };
    struct Case {
        std::string name;
        Input input;
        std::string behind;
        Kind first;
        std::size_t behind_at = 0; // where the line behind begins: past lines of 64 bytes
        // The whole and the answer's room: the line waits for its growth (16, 16), or whole for
        // its value's room (20, 8), reading on meanwhile.
        std::size_t whole_mib = 16;
        std::size_t held_mib = 16;
    };
    const std::string shutdown = "{\"shutdown\":true}";
    // The file is read 4 MiB deep while the line waits (reads of 256 KiB), and looked at from
    // there: 6 MiB less 5 bytes is 5 bytes before the end of the look's second MiB.
    const std::size_t cut = 6 * k_room_mib - 5;
    const std::vector<Case> cases = {
        {"a pipe, a shutdown line behind", Input::Pipe, shutdown, Kind::NoRoom},
        {"a socket, a shutdown line behind", Input::Socket, shutdown, Kind::NoRoom},
        {"a file, a shutdown line behind", Input::File, " " + shutdown + "\r", Kind::NoRoom},
        {"a pipe, another line behind", Input::Pipe, "{\"shutdown\":false}", Kind::Line},
        {"a file, a shutdown line behind 2 MiB of lines", Input::File, shutdown, Kind::NoRoom, cut},
        {"a file, another line behind 2 MiB of lines", Input::File, "{\"shutdown\":false}",
         Kind::Line, cut},
        {"a pipe, a shutdown line behind 2 MiB of lines, the line whole", Input::Pipe, shutdown,
         Kind::NoRoom, cut, 20, 8},
        {"a pipe, another line behind 2 MiB of lines, the line whole", Input::Pipe,
         "{\"shutdown\":false}", Kind::Line, cut, 20, 8},
    };
    // The buffer grows past what the reader keeps (4 MiB) with at most the line's last 272 KiB
    // unread, which then wait in the input with the line behind.
    const std::size_t line_bytes = 4 * k_room_mib + k_room_mib / 64;
    const std::string input = std::string(line_bytes, 'x') + "\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::HangAlarm alarm(120);
        testing::StatedWhole whole(c.whole_mib * k_room_mib);
        auto& account = MemoryAccount::process();
        std::vector<std::string> queued;
        for (std::size_t at = input.size(); at < c.behind_at;) {
            std::size_t length = std::min<std::size_t>(64, c.behind_at - at);
            queued.push_back(std::string(length - 1, 'q'));
            at += length;
        }
        std::string sent = input;
        for (const auto& line : queued)
            sent += line + "\n";
        sent += c.behind + "\n";
        int ends[2] = {-1, -1};
        if (c.input == Input::Pipe) {
            ASSERT_EQ(::pipe(ends), 0);
            ASSERT_GE(::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(k_room_mib)),
                      static_cast<int>(k_room_mib));
        } else if (c.input == Input::Socket) {
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
            // Room for the rest of the line (past the system's bound on it, where allowed).
            int size = static_cast<int>(k_room_mib);
            if (::setsockopt(ends[1], SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
                ASSERT_EQ(::setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
            }
        } else {
            testing::TempDir dir;
            testing::write_text(dir / "input", sent);
            ends[0] = ::open((dir / "input").c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(ends[0], 0);
        }
        auto lines = InputLines::open(ends[0], 256 * k_room_mib, 8 * k_room_mib);
        ASSERT_TRUE(lines) << lines.error();
        MemoryAccount::Charge held =
            account.count(c.held_mib * k_room_mib, MemoryAccount::Kind::Answer);
        std::thread writer;
        if (ends[1] >= 0)
            writer = std::thread(testing::write_whole_text, ends[1], std::cref(sent),
                                 testing::AfterWriting::KeepOpen);
        std::atomic<bool> returned = false;
        std::optional<InputLines::Next> first;
        std::thread reader([&] {
            first = lines->next();
            returned = true;
        });
        if (c.first == Kind::Line) {
            ASSERT_TRUE(testing::eventually([&] { return account.waiting() == 1; }, 60s));
            EXPECT_FALSE(returned.load());
            held.release();
        }
        reader.join();
        // The writer may still wait with what the reader has not taken: it ends once the lines
        // are read, or, should the test end first, once the input is closed under it.
        struct WriterEnds {
            std::thread& writer;
            int* input;
            ~WriterEnds() {
                if (!writer.joinable())
                    return;
                ::close(std::exchange(input[0], -1));
                writer.join();
            }
        } writer_ends{writer, ends};
        ASSERT_TRUE(first);
        ASSERT_EQ(first->kind, c.first);
        if (c.first == Kind::NoRoom) {
            EXPECT_EQ(first->text, "Backend is shutting down");
            EXPECT_GT(first->held, 0u);
            EXPECT_LE(first->held, line_bytes);
            // The answer still holds its room: nothing more was taken for the line.
            EXPECT_LE(account.counted(), 16 * k_room_mib + InputLines::k_kept_capacity);
        } else {
            EXPECT_EQ(first->text.size(), line_bytes);
        }
        first.reset();
        for (const auto& line : queued) {
            auto next = lines->next();
            ASSERT_EQ(next.kind, Kind::Line);
            ASSERT_EQ(next.text, line);
        }
        auto next = lines->next();
        EXPECT_EQ(next.kind, Kind::Line);
        EXPECT_EQ(next.text,
                  c.behind.ends_with('\r') ? c.behind.substr(0, c.behind.size() - 1) : c.behind);
        if (writer.joinable())
            writer.join();
        if (ends[1] >= 0)
            ::close(ends[1]);
        EXPECT_EQ(lines->next().kind, Kind::Ended);
        ::close(std::exchange(ends[0], -1));
        held.release();
        EXPECT_EQ(account.waiting(), 0u);
        EXPECT_EQ(account.waiting_holders(), 0u);
    }
}

} // namespace
} // namespace quillora
