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

TEST(DriverLineCost, AByteListLeftAsNumbersIsCountedWhenItIsExpanded) {
    std::string text = repeated("project_service", "9", 100'000);
    text.replace(text.find("\"pad\""), 5, "\"bytes\"");
    auto parsed =
        parse_json_within(text, ParseBudget{std::size_t(64) << 20}, ArgsByteLists::AsBytes);
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_TRUE(parsed->value["args"]["bytes"].is_binary());
    std::size_t before = heap_in_use();
    std::size_t cost_before = parsed->cost;
    ASSERT_TRUE(expand_args_byte_lists(*parsed, "", ParseBudget{std::size_t(64) << 20}));
    EXPECT_TRUE(parsed->value["args"]["bytes"].is_array());
    EXPECT_EQ(parsed->value["args"]["bytes"].size(), 100'000u);
    EXPECT_GE(parsed->cost - cost_before + 1'000'000, heap_in_use() - before + 1'000'000);
    // Expanded within a budget that the numbers pass, it is refused.
    auto again = parse_json_within(text, ParseBudget{std::size_t(1) << 20}, ArgsByteLists::AsBytes);
    ASSERT_TRUE(again) << again.error();
    EXPECT_FALSE(expand_args_byte_lists(*again, "", ParseBudget{std::size_t(1) << 20}));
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
