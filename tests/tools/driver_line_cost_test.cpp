// What a driver line is allowed to cost: hostile shapes of one line, parsed within a budget, are
// answered or refused, and the cost the parser counts is never below what the heap holds for the
// value; the queue of lines counts at least what its lines hold.

#include "platform/json/bounded_parse.hpp"
#include "tests/support/counted_heap.hpp"
#include "tools/driver/driver_state.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace quillora {
namespace {

using testing::heap_in_use;
using testing::heap_peak;
using testing::restart_heap_peak;

// A JSON request whose args hold `count` repetitions of `element` under "pad".
std::string repeated(const std::string& command, const std::string& element, std::size_t count,
                     const std::string& open = "[", const std::string& close = "]") {
    std::string text = "{\"id\":1,\"command\":\"" + command + "\",\"args\":{\"pad\":" + open;
    text.reserve(text.size() + count * (element.size() + 1) + 16);
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0)
            text += ',';
        text += element;
    }
    return text + close + "}}";
}

TEST(DriverLineCost, EachHostileShapeIsAnsweredOrRefusedWithinItsCountedCost) {
    constexpr std::size_t k_budget = std::size_t(8) << 20;
    struct Case {
        std::string name;
        std::string text;
        bool accepted;
    };
    std::string byte_list = repeated("project_write", "255", 400'000);
    std::size_t at = byte_list.find("\"pad\"");
    byte_list.replace(at, 5, "\"bytes\"");
    const std::vector<Case> cases = {
        {"empty objects, within the budget", repeated("get_system_info", "{}", 20'000), true},
        {"empty objects, past it", repeated("get_system_info", "{}", 400'000), false},
        {"empty arrays, past it", repeated("get_system_info", "[]", 400'000), false},
        {"numbers, within the budget", repeated("js_log", "1234567", 50'000), true},
        {"numbers, past it", repeated("js_log", "1.5", 1'000'000), false},
        {"short strings, past it", repeated("js_log", "\"abcdefghijklmnopq\"", 200'000), false},
        {"one long string", repeated("js_log", "\"" + std::string(3'000'000, 'x') + "\"", 1), true},
        {"members with long keys",
         repeated("js_log", "", 0, "{", "") +
             [] {
                 std::string members;
                 for (int i = 0; i < 60'000; ++i)
                     members +=
                         (i ? ",\"" : "\"") + std::string(40, 'k') + std::to_string(i) + "\":0";
                 return members + "}";
             }(),
         false},
        {"a byte list of 400,000 bytes kept as bytes", byte_list, true},
        {"a byte list that turns into numbers half-way",
         repeated("project_write", "7", 600'000, "[", ",300]"), false},
        {"deep arrays", std::string(600, '[') + std::string(600, ']'), false},
        {"not JSON", "{\"id\":1,", false},
    };
    // What the library sets up once, on its first number, stays: it is set up before counting.
    (void)parse_json_within("[1.5,-2,{\"a\":\"b\"}]", ParseBudget{k_budget},
                            ArgsByteLists::AsBytes);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t before = heap_in_use();
        restart_heap_peak();
        {
            auto parsed = parse_json_within(c.text, ParseBudget{k_budget}, ArgsByteLists::AsBytes);
            std::size_t held = heap_in_use() - before;
            std::size_t peak = heap_peak() - before;
            ASSERT_EQ(parsed.has_value(), c.accepted)
                << (parsed ? std::string("accepted") : parsed.error());
            if (parsed) {
                EXPECT_GE(parsed->cost, held) << "what the value holds";
                EXPECT_GE(json_heap_cost(parsed->value) + sizeof(Json), held);
                EXPECT_GE(parsed->peak, peak);
                EXPECT_LE(parsed->cost, k_budget);
                if (c.name.starts_with("a byte list of")) {
                    EXPECT_TRUE(parsed->value["args"]["bytes"].is_binary());
                }
            } else {
                // Refused as soon as the count passed the budget: little more was ever held, but
                // the library frees a large array through a copy of its elements.
                EXPECT_LE(peak, 2 * k_budget + k_budget / 4) << parsed.error();
            }
        }
        EXPECT_EQ(heap_in_use(), before);
    }
}

// A request whose args hold one token under "pad": a string of `length` letters, or a number
// of a 1 and `length - 1` zeros after a "0.".
std::string one_token(bool string, std::size_t length) {
    std::string token =
        string ? "\"" + std::string(length, 'z') + "\"" : "0." + std::string(length - 3, '0') + "1";
    return "{\"id\":1,\"command\":\"js_log\",\"args\":{\"pad\":" + token + "}}";
}

// One long string or number, around the edge of the budget: accepted, it cost what it was
// counted at (the peak included) and a string costs its text once; refused, little was held,
// and the message names the token's length and place without quoting it.
TEST(DriverLineCost, ALongTokenIsCountedBeforeItIsRead) {
    constexpr std::size_t k_budget = std::size_t(4) << 20;
    (void)parse_json_within("[1.5,-2,{\"a\":\"b\"}]", ParseBudget{k_budget},
                            ArgsByteLists::AsBytes);
    for (bool string : {true, false}) {
        for (std::size_t length :
             {k_budget / 2, k_budget - 8192, k_budget - 64, k_budget, k_budget + 1, 3 * k_budget}) {
            SCOPED_TRACE((string ? "string of " : "number of ") + std::to_string(length));
            std::string text = one_token(string, length);
            std::size_t before = heap_in_use();
            restart_heap_peak();
            {
                auto parsed =
                    parse_json_within(text, ParseBudget{k_budget}, ArgsByteLists::AsBytes);
                std::size_t held = heap_in_use() - before;
                std::size_t peak = heap_peak() - before;
                if (length <= k_budget - 8192) {
                    ASSERT_TRUE(parsed) << parsed.error();
                    EXPECT_GE(parsed->cost, held);
                    EXPECT_GE(parsed->peak, peak);
                    EXPECT_LE(parsed->peak, k_budget);
                    EXPECT_LE(peak, length + 4096) << "the token's text once";
                } else if (length > k_budget) {
                    ASSERT_FALSE(parsed);
                    EXPECT_LE(peak, std::size_t(64) << 10) << "refused before it was read";
                    EXPECT_TRUE(parsed.error().starts_with(
                        "value larger than " + std::to_string(k_budget) + " bytes in memory: a "))
                        << parsed.error();
                    EXPECT_NE(parsed.error().find(" at line 1 column "), std::string::npos);
                    EXPECT_LT(parsed.error().size(), 200u);
                } else if (parsed) {
                    EXPECT_GE(parsed->peak, peak); // at the very edge, either way
                }
            }
            EXPECT_EQ(heap_in_use(), before);
        }
    }
}

// Malformed text is refused with its cause and place, never with the text itself, however
// long the token it stopped in.
TEST(DriverLineCost, ARefusalNeverQuotesTheText) {
    const std::string zs(1'000'000, 'z');
    const std::vector<std::string> lines = {
        "{\"id\":1,\"args\":{\"pad\":\"" + zs + "\u0001\"}}",
        "{\"id\":1,\"args\":{\"pad\":\"" + zs,
        "{\"id\":1,\"args\":{\"pad\":" + zs + "}}",
        "{\"id\":1,\"args\":{\"pad\":1" + std::string(400, '0') + "}}",
        "{\"id\":1,\"args\":{\"pad\":1" + zs + "}}",
        "{\"id\":1,\"args\":{\"" + zs + "\" 1}}",
        "{\"id\":1,\"args\":{\"pad\":\"zzz\\q" + zs + "\"}}",
        "{\"id\":1,\"args\":{\"pad\":[1,2,\"" + zs + "\"]}} " + zs,
        "{\"id\":1,\"args\":{\"pad\":\"" + zs + "\xff\"}}",
        "{\"id\":1,\"args\":{\"" + zs + "\xc3\":1}}",
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(i);
        auto parsed =
            parse_json_within(lines[i], ParseBudget{std::size_t(64) << 20}, ArgsByteLists::AsBytes);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().find("zzz"), std::string::npos) << parsed.error().substr(0, 200);
        EXPECT_NE(parsed.error().find(" at line 1 column "), std::string::npos) << parsed.error();
        EXPECT_LT(parsed.error().size(), 200u);
    }
}

// What the budget has left is what the next line may take: the same line is refused once
// values read before hold part of the budget, and the message says so.
TEST(DriverLineCost, ValuesHeldBeforeLeaveLessForTheNextLine) {
    constexpr std::size_t k_budget = std::size_t(4) << 20;
    std::string text = one_token(true, std::size_t(3) << 20);
    auto alone = parse_json_within(text, ParseBudget{k_budget}, ArgsByteLists::AsBytes);
    ASSERT_TRUE(alone) << alone.error();
    EXPECT_GE(json_heap_cost(alone->value) + sizeof(Json), alone->cost - 4096);
    EXPECT_LE(json_heap_cost(alone->value["args"]), alone->cost);
    auto behind = parse_json_within(text, ParseBudget{k_budget, std::size_t(2) << 20},
                                    ArgsByteLists::AsBytes);
    ASSERT_FALSE(behind);
    EXPECT_TRUE(behind.error().starts_with("value larger than 4194304 bytes in memory (requests "
                                           "in flight hold 2097152 of them)"))
        << behind.error();
}

TEST(DriverLineCost, AByteListLeftAsNumbersIsCountedWhenItIsExpanded) {
    std::string text = repeated("project_service", "9", 100'000);
    text.replace(text.find("\"pad\""), 5, "\"bytes\"");
    auto parsed =
        parse_json_within(text, ParseBudget{std::size_t(64) << 20}, ArgsByteLists::AsBytes);
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_TRUE(parsed->value["args"]["bytes"].is_binary());
    std::size_t before = heap_in_use();
    std::size_t cost_before = parsed->cost;
    ASSERT_TRUE(expand_args_byte_lists(*parsed, std::nullopt, ParseBudget{std::size_t(64) << 20}));
    EXPECT_TRUE(parsed->value["args"]["bytes"].is_array());
    EXPECT_EQ(parsed->value["args"]["bytes"].size(), 100'000u);
    EXPECT_GE(parsed->cost - cost_before + 1'000'000, heap_in_use() - before + 1'000'000);
    // Expanded within a budget that the numbers pass, it is refused.
    auto again = parse_json_within(text, ParseBudget{std::size_t(1) << 20}, ArgsByteLists::AsBytes);
    ASSERT_TRUE(again) << again.error();
    EXPECT_FALSE(expand_args_byte_lists(*again, std::nullopt, ParseBudget{std::size_t(1) << 20}));
}

TEST(DriverLineCost, TheQueueCountsAtLeastWhatItsLinesHold) {
    constexpr std::size_t k_bound = std::size_t(1) << 20;
    struct Case {
        std::string name;
        std::function<ReadLine(std::size_t)> line;
    };
    const std::vector<Case> cases = {
        {"empty lines", [](std::size_t) { return ReadLine{}; }},
        {"short requests",
         [](std::size_t i) {
             return ReadLine{"{\"id\":" + std::to_string(i) + "}", ""};
         }},
        {"lines of a kilobyte",
         [](std::size_t) {
             return ReadLine{std::string(1000, 'x'), ""};
         }},
        {"refusals",
         [](std::size_t) {
             return ReadLine{"", "invalid request: line longer than 9 bytes"};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t before = heap_in_use();
        {
            LineQueue queue(k_bound);
            // Filled until the next line would wait: what is queued is then as full as it gets.
            for (std::size_t i = 0;; ++i) {
                ReadLine next = c.line(i);
                if (queue.queued_cost() + LineQueue::cost(next) > k_bound)
                    break;
                ASSERT_TRUE(queue.push(std::move(next)));
            }
            std::size_t held = heap_in_use() - before;
            EXPECT_GE(queue.queued_cost(), held);
            EXPECT_LE(held, k_bound);
        }
        EXPECT_EQ(heap_in_use(), before);
    }
}

} // namespace
} // namespace quillora
