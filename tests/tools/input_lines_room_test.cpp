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
#include <thread>
#include <unistd.h>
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

} // namespace
} // namespace quillora
