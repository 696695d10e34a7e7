// The window host's reply to the page: the page takes its answer as one string, so a long text's
// answer is made whole there. It is counted from before it is made until the page has it, the
// room of the text it was made from given back as soon as it is made, and refused at once, by
// its bound, when it could never fit beside that text.

#include "platform/runtime/memory_account.hpp"
#include "shell/commands/text_reply.hpp"
#include "shell/page_reply.hpp"
#include "tests/support/stated_whole.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quillora {
namespace {

// `piece` repeated until the text holds at least `bytes`.
std::string page_reply_repeated(std::string_view piece, std::size_t bytes) {
    std::string text;
    while (text.size() < bytes)
        text += piece;
    return text;
}

// A long text's answer as counted_text_reply makes it: the text with the room it was read in.
CommandOutcome page_reply_text_answer(const std::string& text) {
    CountedText counted;
    counted.text = text;
    counted.charge =
        MemoryAccount::process().count(counted.text.capacity(), MemoryAccount::Kind::Answer);
    return counted_text_reply(std::move(counted), "read_text", ShutdownCheck());
}

TEST(PageReply, AnAnswerIsCountedFromBeforeItIsMadeUntilThePageHasIt) {
    constexpr std::size_t k_size = std::size_t(256) << 10;
    enum class Made { AsText, InPieces };
    struct Case {
        const char* name;
        Made made;
        std::string text; // the long text, or the failure message
        bool ok;
    };
    const Case cases[] = {
        {"letters", Made::InPieces, page_reply_repeated("chapter ", k_size), true},
        {"quotes, control and zero bytes", Made::InPieces,
         page_reply_repeated(std::string("\"a\\b\x01\n\0", 7), k_size), true},
        {"UTF-8 and bytes that are not", Made::InPieces,
         page_reply_repeated("é€𝄞\xff\xc3 ", k_size), true},
        {"a value made whole", Made::AsText, page_reply_repeated("x", k_size), true},
        {"a failure", Made::AsText, "Unknown project", false},
    };
    MemoryAccount& account = MemoryAccount::process();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(account.counted(), 0u);
        std::optional<PageReply> page;
        auto responder = page_responder([&page](PageReply made) { page = std::move(made); });
        const std::string value = Json(c.text).dump(-1, ' ', false, Json::error_handler_t::replace);
        if (c.made == Made::InPieces) {
            auto outcome = page_reply_text_answer(c.text);
            ASSERT_TRUE(outcome) << outcome.error().dump();
            ASSERT_TRUE(outcome->in_pieces());
            responder.answer(std::move(outcome));
        } else if (c.ok) {
            responder.answer(Reply(Json(c.text)));
        } else {
            responder.reject(c.text);
        }
        ASSERT_TRUE(page);
        const std::string expected =
            (c.ok ? "{\"ok\":true,\"value\":" : "{\"ok\":false,\"error\":") + value + "}";
        EXPECT_EQ(page->text, expected);
        // The reply alone is counted: at least its text, and the text it was made from is gone.
        EXPECT_GE(page->room.bytes(), page->text.size());
        EXPECT_EQ(account.counted(), page->room.bytes());
        page.reset();
        EXPECT_EQ(account.counted(), 0u);
    }
}

TEST(PageReply, AReplyThatCouldNeverFitBesideItsTextIsRefusedAtOnce) {
    constexpr std::size_t k_whole = std::size_t(1) << 20;
    testing::StatedWhole whole(k_whole);
    MemoryAccount& account = MemoryAccount::process();
    struct Case {
        const char* name;
        std::size_t size;
        bool fits;
    };
    // A text of letters answers in as many bytes and two quotes: beside the text it was made
    // from, the reply needs twice its size.
    const Case cases[] = {
        {"less than half the whole", std::size_t(400) << 10, true},
        {"more than half the whole", std::size_t(600) << 10, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text(c.size, 'a');
        std::optional<PageReply> page;
        auto responder = page_responder([&page](PageReply made) { page = std::move(made); });
        auto outcome = page_reply_text_answer(text);
        ASSERT_TRUE(outcome) << outcome.error().dump();
        responder.answer(std::move(outcome));
        ASSERT_TRUE(page);
        if (c.fits) {
            EXPECT_EQ(page->text, "{\"ok\":true,\"value\":\"" + text + "\"}");
        } else {
            const std::string held = std::to_string(text.capacity());
            const std::string size = std::to_string(c.size + 2 + 20);
            EXPECT_EQ(page->text, "{\"ok\":false,\"error\":\"the page's reply (" + held +
                                      " bytes held, " + size +
                                      " bytes as one text): larger than the 1048576 bytes the "
                                      "program may hold\"}");
        }
        EXPECT_EQ(account.counted(), page->room.bytes());
        page.reset();
        EXPECT_EQ(account.counted(), 0u);
    }
}

} // namespace
} // namespace quillora
