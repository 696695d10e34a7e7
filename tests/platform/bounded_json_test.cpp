// The bounded reader of outside JSON: duplicate keys found as they are read, refusals that name
// their place, allocation failures that end in a refusal rather than the process, values
// released without allocating, and the bounds that tests' settings may lower.

#include "platform/json/bounded_parse.hpp"
#include "platform/json/json_release.hpp"
#include "platform/json/stored_record.hpp"
#include "tests/support/counted_heap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace quillora {
namespace {

using testing::heap_in_use;
using testing::HeapLimit;

constexpr std::size_t k_mib = std::size_t(1) << 20;

// `element` `count` times, comma-separated, between `open` and `close`.
std::string repeated(const std::string& open, const std::string& element, std::size_t count,
                     const std::string& close) {
    std::string text = open;
    text.reserve(open.size() + count * (element.size() + 1) + close.size());
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0)
            text += ',';
        text += element;
    }
    return text + close;
}

Result<Json> parse(const std::string& text, DuplicateKeys duplicates,
                   std::size_t budget = 64 * k_mib) {
    return parse_bounded_json(text, budget, duplicates);
}

TEST(BoundedJson, AKeyNamedTwiceInOneObjectIsFoundWhereItStands) {
    struct Case {
        std::string text;
        std::optional<std::string> refusal; // none: accepted
    };
    const std::vector<Case> cases = {
        {R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 11"},
        {R"({"a":{"b":1,"c":2,"b":3}})", "duplicate field `b` at line 1 column 22"},
        {"[{\"id\":\"x\"},\n{\"id\":\"y\",\"name\":\"n\",\"id\":\"z\"}]",
         "duplicate field `id` at line 2 column 26"},
        {R"([{"a":1},{"a":1},{"a":{"a":{"a":1}}}])", std::nullopt},
        {R"({"":1,"":2})", "duplicate field `` at line 1 column 9"},
        {"{\"" + std::string(5000, 'k') + "\":1,\"" + std::string(5000, 'k') + "\":2}",
         "duplicate field `" + std::string(200, 'k') +
             "\u2026 (5000 bytes)` at line 1 column 10009"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        auto refused = parse(c.text, DuplicateKeys::Refuse);
        auto last_wins = parse(c.text, DuplicateKeys::LastWins);
        ASSERT_TRUE(last_wins) << last_wins.error();
        EXPECT_EQ(*last_wins, Json::parse(c.text)) << "the library's reading: the last value";
        if (!c.refusal) {
            ASSERT_TRUE(refused) << refused.error();
            EXPECT_EQ(*refused, *last_wins);
            continue;
        }
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), *c.refusal);
    }
}

// Nesting, text that is not UTF-8, and a value past its budget: each refusal says what and where,
// and only a token that costs more than the value read before it is named as the cause.
TEST(BoundedJson, RefusalsNameTheirCauseAndPlace) {
    std::string distinct_keys = "{";
    for (int i = 0; i < 200'000; ++i)
        distinct_keys += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
    distinct_keys += "}";
    struct Case {
        std::string name;
        std::string text;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"nested arrays", std::string(513, '[') + std::string(513, ']'),
         "nesting deeper than 512 levels at line 1 column 513"},
        {"nested on a later line", "{\"a\":\n  " + std::string(600, '[') + std::string(600, ']'),
         "nesting deeper than 512 levels at line 2 column 514"},
        {"a bad byte in a string",
         "[\"ab\xff"
         "cd\"]",
         "invalid UTF-8 in a string at line 1 column 4"},
        {"a bad byte after an escape", "[\"a\\n\xc3(xyz\"]",
         "invalid UTF-8 in a string at line 1 column 5"},
        {"a cut sequence at a key's end", "{\"key\xe2\x82\":1}",
         "invalid UTF-8 in a string at line 1 column 5"},
        {"distinct keys past the budget", distinct_keys,
         "value larger than 4194304 bytes in memory"},
        {"one long string", "[1,\"" + std::string(5 * k_mib, 's') + "\"]",
         "value larger than 4194304 bytes in memory: a string of 5242880 bytes at line 1 column 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse(c.text, DuplicateKeys::Refuse, 4 * k_mib);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), c.refusal);
    }
}

// An allocation that fails while a value is read (memory is short, whatever the budget says)
// ends in a refusal: what was built is released without allocating, and the heap is as before.
TEST(BoundedJson, AnAllocationThatFailsIsARefusalNotTheEnd) {
    const std::vector<std::string> texts = {
        repeated("{\"projects\":[", "{}", 2'000'000, "]}"),
        repeated("[", "[[],[1,2],{\"a\":[]}]", 300'000, "]"),
        [] {
            std::string members = "{";
            for (int i = 0; i < 300'000; ++i)
                members += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":[1]";
            return members + "}";
        }(),
    };
    for (const auto& text : texts) {
        for (auto duplicates : {DuplicateKeys::LastWins, DuplicateKeys::Refuse}) {
            std::size_t before = heap_in_use();
            {
                HeapLimit limit(8 * k_mib);
                auto parsed = parse(text, duplicates, std::size_t(1) << 40);
                ASSERT_FALSE(parsed);
                EXPECT_TRUE(parsed.error().ends_with(" (out of memory)")) << parsed.error();
            }
            EXPECT_EQ(heap_in_use(), before);
        }
    }
}

// A large value is released with no allocation at all: the library's own destructor would
// first copy each container's elements into a new block.
TEST(BoundedJson, ALargeValueIsReleasedWithoutAllocating) {
    const std::vector<std::string> texts = {
        repeated("[", "{}", 500'000, "]"),
        repeated("{\"a\":[", "[[{\"b\":[1,2,3]}]]", 100'000, "]}"),
        std::string(512, '[') + std::string(512, ']'),
    };
    for (const auto& text : texts) {
        std::size_t before = heap_in_use();
        auto parsed = parse(text, DuplicateKeys::LastWins);
        ASSERT_TRUE(parsed) << parsed.error();
        {
            HeapLimit nothing_more(0);
            release_json(*parsed);
        }
        EXPECT_TRUE(parsed->is_null());
        EXPECT_EQ(heap_in_use(), before);
    }
}

// Every byte list kept as bytes under "args" is turned back into numbers but the one named,
// whatever its key: the empty key is a key like any other.
TEST(BoundedJson, ByteListsAreExpandedByKeyTheEmptyKeyIncluded) {
    const std::string text = R"({"args":{"":[1,2],"bytes":[3],"other":[4,5]}})";
    struct Case {
        std::optional<std::string_view> except;
        std::vector<std::string> still_bytes;
    };
    const std::vector<Case> cases = {
        {std::nullopt, {}},
        {"bytes", {"bytes"}},
        {"", {""}},
        {"missing", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.except ? "except \"" + std::string(*c.except) + "\"" : "none kept");
        auto parsed = parse_json_within(text, ParseBudget{k_mib}, ArgsByteLists::AsBytes);
        ASSERT_TRUE(parsed) << parsed.error();
        ASSERT_TRUE(expand_args_byte_lists(*parsed, c.except, ParseBudget{k_mib}));
        for (const auto& [key, member] : parsed->value["args"].items()) {
            bool kept =
                std::find(c.still_bytes.begin(), c.still_bytes.end(), key) != c.still_bytes.end();
            EXPECT_EQ(member.is_binary(), kept) << "key \"" << key << "\"";
            EXPECT_EQ(member.is_array(), !kept) << "key \"" << key << "\"";
        }
    }
}

// A test's setting lowers a bound, never raises it, and only a positive decimal counts; with no
// setting in the environment (as the suite runs) the bounds are the stated ones.
TEST(BoundedJson, ASettingOnlyLowersABound) {
    constexpr std::size_t k_bound = 256 * k_mib;
    struct Case {
        std::string name;
        const char* setting;
        std::size_t bound;
    };
    const std::vector<Case> cases = {
        {"no setting", nullptr, k_bound},
        {"an empty setting", "", k_bound},
        {"a lower one", "1048576", k_mib},
        {"a higher one", "536870912", k_bound},
        {"zero", "0", k_bound},
        {"not a number", "1M", k_bound},
        {"a negative number", "-5", k_bound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lowered_bound(k_bound, c.setting), c.bound);
    }
    EXPECT_EQ(stored_value_bound(), k_bound);
    EXPECT_EQ(k_stored_value_bytes, k_bound);
    EXPECT_EQ(peer_value_bound(k_bound), k_bound);
}

} // namespace
} // namespace quillora
