// What loading a SyncTeX file costs, measured on the heap of this program (counted by its
// operators new and delete, which replace the library's for the whole program) against what the
// indexes count: for every shape of records, the load stays within the text and the budget, and
// what an index holds is never more than it counted.

#include "core/latex/synctex_cache.hpp"
#include "core/latex/synctex_cost.hpp"
#include "tests/support/counted_heap.hpp"
#include "tests/support/gzip_text.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <functional>
#include <unordered_map>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using testing::HeapUse;

// Small allocations beside the indexes and the text: the cache's entry, the parsed record, the
// error texts.
constexpr std::size_t k_slack = 64 << 10;

const std::string k_head = "SyncTeX Version:1\nInput:1:main.tex\nContent:\n{1\n";
const std::string k_box = "(1,1:10,100:300,8,2\n";

struct Shape {
    const char* name;
    std::string head;                       // before the records
    std::function<std::string(int)> record; // the n-th record line, with its newline
    bool hostile;                           // refused once large
    std::string tail = "}1\n";              // after the records
};

std::string text_of(const Shape& shape, std::size_t size) {
    std::string text = shape.head;
    for (int n = 1; text.size() < size; ++n)
        text += shape.record(n);
    return text + shape.tail;
}

std::vector<Shape> shapes() {
    const std::string name(240, 'n');
    return {
        {"empty boxes", k_head, [](int) { return std::string("h1,4:1,1:1,1,1\n"); }, true},
        {"kerns", k_head + k_box, [](int) { return std::string("k1,4:1,1:1\n"); }, true},
        {"glue", k_head + k_box, [](int) { return std::string("g1,4:1,1\n"); }, true},
        {"math", k_head + k_box, [](int) { return std::string("$1,4:1,1\n"); }, true},
        {"deep nesting", k_head, [](int) { return std::string("(1,4:1,1:1,1,1\n"); }, true},
        {"long input names", "SyncTeX Version:1\n",
         [name](int n) {
             // Every tag a new one, before the only page.
             return "Input:" + std::to_string(n) + ":" + name + "\n";
         },
         true, "Content:\n{1\n" + k_box + "x1,1:1,1\n)\n}1\n"},
        {"points as TeX writes them", k_head + k_box,
         [](int) { return std::string("x1,25:4736286,6180830\n"); }, false},
        {"boxes as TeX writes them", k_head,
         [](int) { return std::string("(1,25:4736286,6180830:22609920,655360,0\n)\n"); }, false},
    };
}

void PrintTo(const Shape& shape, std::ostream* out) {
    *out << shape.name;
}

// Each shape is a case of its own: loading megabytes of records is slow in a sanitized build.
class SynctexCostByShape : public ::testing::TestWithParam<Shape> {};

TEST_P(SynctexCostByShape, EveryShapeOfRecordsStaysWithinTheTextAndTheBudget) {
    TempDir dir;
    fs::path path = dir / "main.synctex.gz";
    const Shape& shape = GetParam();
    for (std::size_t size : {std::size_t{64} << 10, std::size_t{8} << 20}) {
        SCOPED_TRACE(std::string(shape.name) + ", " + std::to_string(size) + " bytes");
        std::string text = text_of(shape, size);
        std::string compressed = testing::gzip_text(text);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << compressed;
        bool refused = shape.hostile && size > (1 << 20);
        std::size_t budget = synctex::synctex_index_budget(text.size());
        std::string().swap(text);

        synctex::SynctexCache cache;
        std::expected<std::shared_ptr<const synctex::EditIndex>, synctex::ReadError> edit;
        std::expected<std::shared_ptr<const synctex::LineIndex>, synctex::ReadError> line;
        HeapUse first = testing::measure_heap([&] {
            edit = cache.edit_index({path, synctex::Compression::Gzip});
            line = cache.line_index({path, synctex::Compression::Gzip});
        });
        EXPECT_LE(first.peak, size + budget + compressed.size() + k_slack);
        if (refused) {
            ASSERT_FALSE(edit);
            EXPECT_EQ(edit.error().text, "SyncTeX file too large");
            ASSERT_FALSE(line);
            // The refusal is kept for this version of the file: no second read.
            HeapUse again = testing::measure_heap([&] {
                auto refused_again = cache.edit_index({path, synctex::Compression::Gzip});
                EXPECT_FALSE(refused_again);
            });
            EXPECT_LT(again.peak, k_slack);
            continue;
        }
        ASSERT_TRUE(edit) << edit.error().text;
        ASSERT_TRUE(line) << line.error().text;
        const synctex::EditIndex& edit_index = **edit;
        const synctex::LineIndex& line_index = **line;
        EXPECT_FALSE(edit_index.points.empty());
        // What the lists hold is counted, and what stays on the heap is what they hold.
        EXPECT_GE(edit_index.counted_cost, edit_index.cost());
        EXPECT_GE(line_index.counted_cost, line_index.cost());
        EXPECT_LE(edit_index.cost() + line_index.cost(), budget);
        EXPECT_LE(first.held, edit_index.cost() + line_index.cost() + k_slack);
        EXPECT_GE(first.held + k_slack, edit_index.cost() + line_index.cost());
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, SynctexCostByShape, ::testing::ValuesIn(shapes()),
                         [](const ::testing::TestParamInfo<Shape>& info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), ' ', '_');
                             std::erase(name, ',');
                             return name;
                         });

TEST(SynctexCost, ARefusalIsReadAgainOnceTheFileChanges) {
    TempDir dir;
    fs::path path = dir / "main.synctex.gz";
    std::string hostile = text_of(shapes().front(), 4 << 20);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << testing::gzip_text(hostile);
    synctex::SynctexCache cache;
    ASSERT_FALSE(cache.edit_index({path, synctex::Compression::Gzip}));
    ASSERT_FALSE(cache.line_index({path, synctex::Compression::Gzip}));
    // A new build writes a file that fits: it is read, not answered with the old refusal.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        << testing::gzip_text(k_head + k_box + "x1,7:10,100\n)\n}1\n");
    auto edit = cache.edit_index({path, synctex::Compression::Gzip});
    ASSERT_TRUE(edit) << edit.error().text;
    EXPECT_EQ((*edit)->points.size(), 2u);
}

TEST(SynctexCost, ListsCountTheRoomTheyKeep) {
    // A list counted by its room: every addition fits until the budget, and what the list holds
    // (its capacity) never passes what was counted.
    bool over = false;
    synctex::IndexCost cost(1 << 20, over);
    std::vector<std::uint64_t> list;
    std::string names;
    synctex::BlockList<std::uint64_t> blocks;
    std::unordered_map<std::uint32_t, std::size_t> map;
    std::size_t map_nodes = 0;
    for (std::uint32_t n = 0; !over; ++n) {
        if (!cost.make_room(list) || !cost.make_room(names, 7) || !cost.make_room(blocks) ||
            !cost.make_room_in_map(map))
            break;
        list.push_back(n);
        names += "seven!!";
        blocks.push_back(n);
        map.emplace(n, n);
        map_nodes = map.size();
        std::size_t held =
            list.capacity() * sizeof(std::uint64_t) + synctex::held_bytes(names) +
            blocks.held_bytes() + map.bucket_count() * sizeof(void*) +
            map_nodes * (sizeof(void*) + sizeof(std::pair<const std::uint32_t, std::size_t>));
        ASSERT_LE(held, cost.counted()) << n;
    }
    EXPECT_TRUE(over);
    EXPECT_LE(cost.counted(), std::size_t{1} << 20);
    EXPECT_GT(list.size(), 1000u);
    EXPECT_EQ(blocks.size(), list.size());
    for (std::size_t i = 0; i < blocks.size(); i += 997)
        EXPECT_EQ(blocks[i], list[i]);
}

TEST(SynctexCost, GunzipTakesAnyLimit) {
    std::string text(3 << 20, 'a');
    std::string compressed = testing::gzip_text(text);
    struct Case {
        const char* name;
        std::size_t limit;
        bool whole;
    };
    const Case cases[] = {{"no limit", SIZE_MAX, true},
                          {"the text's size", text.size(), true},
                          {"one byte less", text.size() - 1, false},
                          {"zero", 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto inflated = synctex::gunzip(compressed, c.limit);
        if (c.whole) {
            ASSERT_TRUE(inflated) << inflated.error();
            EXPECT_EQ(*inflated, text);
        } else {
            ASSERT_FALSE(inflated);
            EXPECT_EQ(inflated.error(), "SyncTeX file too large");
        }
    }
    // A trailer that states another size is caught once the text is whole.
    std::string lying = compressed;
    lying[lying.size() - 1] = '\x7f';
    auto refused = synctex::gunzip(lying, SIZE_MAX);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "incorrect length check");
}

// The decoded text is held in one block of its own size: never in a room that a trailer stating
// too little made grow by copies, nor one that a trailer stating too much left larger than the
// text. (Bytes after the gzip member are what such a trailer is read from.)
TEST(SynctexCost, GunzipHoldsTheTextInABlockOfItsSize) {
    std::string text;
    for (long long i = 0; text.size() < (std::size_t{4} << 20); ++i)
        text += "x1," + std::to_string(i) + ":" + std::to_string(i * 7919 % 100003) + ",42\n";
    const std::string member = testing::gzip_text(text);
    auto with_trailer = [&](std::uint32_t stated) {
        std::string file = member;
        for (int shift = 0; shift < 32; shift += 8)
            file += static_cast<char>((stated >> shift) & 0xff);
        return file;
    };
    struct Case {
        const char* name;
        std::string compressed;
        bool peak_is_the_text; // else only what stays held is
    };
    const std::uint32_t size = static_cast<std::uint32_t>(text.size());
    const Case cases[] = {
        {"its own trailer", member, true},
        {"a trailer stating too little",
         with_trailer(static_cast<std::uint32_t>(member.size() + 4)), true},
        {"a trailer stating nothing", with_trailer(0), true},
        {"a trailer stating too much", with_trailer(size + size / 2), false},
    };
    constexpr std::size_t k_buffers = std::size_t{512} << 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::expected<std::string, std::string> inflated;
        HeapUse use = testing::measure_heap(
            [&] { inflated = synctex::gunzip(c.compressed, synctex::k_max_synctex_text); });
        ASSERT_TRUE(inflated) << inflated.error();
        EXPECT_EQ(*inflated, text);
        EXPECT_LE(inflated->capacity(), text.size() + 1);
        EXPECT_LE(use.held, text.size() + 64);
        if (c.peak_is_the_text) {
            EXPECT_LE(use.peak, text.size() + k_buffers);
        }
    }
}

} // namespace
} // namespace quillora
