// A command's long text answer: the text is held once, with the room it was read in, until the
// answer is written; its JSON string is made only as it is written, byte for byte what the JSON
// writer makes; a text whose escaped form would pass the whole is refused at once.

#include "platform/runtime/memory_account.hpp"
#include "shell/commands/text_reply.hpp"
#include "tests/support/stated_whole.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillora {
namespace {

// `piece` repeated until the text holds at least `bytes`.
std::string text_reply_repeated(std::string_view piece, std::size_t bytes) {
    std::string text;
    while (text.size() < bytes)
        text += piece;
    return text;
}

TEST(TextReply, TheAnswerHoldsItsTextOnceWithItsRoomUntilItGoes) {
    constexpr std::size_t k_size = std::size_t(256) << 10;
    enum class Room { AsRead, None };
    struct Case {
        const char* name;
        std::string text;
        Room room;
    };
    const Case cases[] = {
        {"letters, read with room for their answer", text_reply_repeated("skill ", k_size),
         Room::AsRead},
        {"quotes and backslashes", text_reply_repeated("\"a\\b\" ", k_size), Room::AsRead},
        {"control bytes and zero bytes",
         text_reply_repeated(std::string("\x01\t\n\x1f\0z", 6), k_size), Room::AsRead},
        {"UTF-8 of two, three and four bytes", text_reply_repeated("é€𝄞 ", k_size), Room::AsRead},
        {"a text that holds no room yet", text_reply_repeated("plain ", k_size), Room::None},
    };
    MemoryAccount& account = MemoryAccount::process();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(account.counted(), 0u);
        CountedText counted;
        counted.text = c.text;
        if (c.room == Room::AsRead) // read with room for the text and what is made of it
            counted.charge =
                account.count(2 * counted.text.capacity() + 1, MemoryAccount::Kind::Answer);
        const std::size_t held = counted.text.capacity();
        auto outcome = counted_text_reply(std::move(counted), "read_text", ShutdownCheck());
        ASSERT_TRUE(outcome) << outcome.error().dump();
        // The text alone is counted, and stays counted while the answer waits to be written.
        EXPECT_EQ(account.counted(), held);
        EXPECT_EQ(outcome->text(),
                  Json(c.text).dump(-1, ' ', false, Json::error_handler_t::replace));
        EXPECT_EQ(account.counted(), held);
        outcome = std::unexpected(OrderedJson());
        EXPECT_EQ(account.counted(), 0u);
    }
}

TEST(TextReply, ATextWhoseAnswerWouldPassTheWholeIsRefusedAtOnce) {
    constexpr std::size_t k_whole = std::size_t(1) << 20;
    testing::StatedWhole whole(k_whole);
    MemoryAccount& account = MemoryAccount::process();
    CountedText counted;
    counted.text = std::string(std::size_t(256) << 10, '\0');
    counted.charge = account.count(counted.text.capacity(), MemoryAccount::Kind::Answer);
    auto outcome = counted_text_reply(std::move(counted), "read_text", ShutdownCheck());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "read_text's text (262144 bytes, 1572866 bytes as an answer): "
                               "larger than the 1048576 bytes the program may hold");
    EXPECT_EQ(account.counted(), 0u);
}

} // namespace
} // namespace quillora
