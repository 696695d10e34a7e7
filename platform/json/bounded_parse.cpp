#include "platform/json/bounded_parse.hpp"

#include "platform/json/json_cursor.hpp"
#include "platform/json/json_release.hpp"
#include "platform/text/lossy_utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace quillora {

std::size_t heap_block(std::size_t bytes) {
    if (bytes == 0)
        return 0;
    return std::max<std::size_t>((bytes + 8 + 15) & ~std::size_t(15), 32);
}

namespace {

constexpr std::string_view k_over_budget = "value larger than ";

std::string over_budget(ParseBudget budget) {
    std::string message =
        std::string(k_over_budget) + std::to_string(budget.bytes) + " bytes in memory";
    if (budget.held > 0)
        message += " (requests in flight hold " + std::to_string(budget.held) + " of them)";
    return message;
}

// What a text's own heap block takes (short texts live inside the object).
std::size_t text_cost(const std::string& text) {
    return text.capacity() > 15 ? heap_block(text.capacity() + 1) : 0;
}

// What a text read into a block reserved for `extent` bytes takes.
std::size_t reserved_text_cost(std::size_t extent) {
    return extent > 15 ? heap_block(extent + 1) : 0;
}

// A map node: the tree's links, the key and the value.
constexpr std::size_t k_member_node = 32 + sizeof(std::string) + sizeof(Json);

// Where a value stands, for the byte lists kept as bytes: the root, the value of the root's
// "args" member, a member of that object, or anywhere else.
enum class Place { Root, Args, ArgsMember, Other };

// Builds the value from the text with a cursor, counting every block it allocates before it is
// made. A byte list that is a member of "args" is gathered into bytes until an element that is
// no byte turns it into an array of numbers.
class CountingReader {
  public:
    CountingReader(std::string_view text, ParseBudget budget, ArgsByteLists byte_lists,
                   DuplicateKeys duplicates)
        : m_text(text), m_in(text, k_json_max_nesting + 1), m_budget(budget),
          m_byte_lists(byte_lists), m_duplicates(duplicates) {}

    // What was built before a failure, an allocation failure included, is released without
    // allocating: the library's own destructor would allocate, and throw inside a destructor.
    Result<BoundedValue> read() {
        Json root;
        bool built = false;
        try {
            built = value(root, Place::Root);
        } catch (...) {
            release_json(root);
            throw;
        }
        if (!built) {
            release_json(root);
            return failure(std::move(m_failure));
        }
        if (auto end = m_in.finish(); !end) {
            release_json(root);
            return failure(end.error());
        }
        return BoundedValue{std::move(root), m_cost, m_peak};
    }

  private:
    bool fail(std::string message) {
        if (m_failure.empty())
            m_failure = std::move(message);
        return false;
    }
    template <class T> bool check(const Result<T>& result) {
        return result ? true : fail(result.error());
    }
    bool check(const Status& result) { return result ? true : fail(result.error()); }

    // Whether holding `bytes` more for a moment stays within the budget.
    bool note_peak(std::size_t held) {
        m_peak = std::max(m_peak, held);
        return m_peak <= m_budget.left() || fail(over_budget(m_budget));
    }
    bool charge(std::size_t bytes) {
        m_cost += bytes;
        return note_peak(m_cost);
    }
    // A token of `length` bytes of text that would cost `bytes` to read: refused before
    // anything is read when that passes what is left, and named with its place when it costs
    // more than the value read before it (else the value as a whole is what is too large).
    bool admit_token(std::string_view what, std::size_t length, std::size_t bytes) {
        if (m_cost + bytes <= m_budget.left())
            return note_peak(m_cost + bytes);
        if (bytes <= m_cost)
            return fail(over_budget(m_budget));
        return fail(m_in.failure_here(over_budget(m_budget) + ": a " + std::string(what) + " of " +
                                      std::to_string(length) + " bytes"));
    }
    // A block of a growing container went from `before` to `after` bytes: both are held while
    // the elements move.
    bool regrow(std::size_t before, std::size_t after) {
        if (before == after)
            return true;
        if (!note_peak(m_cost + heap_block(after)))
            return false;
        m_cost = m_cost - heap_block(before) + heap_block(after);
        return true;
    }
    // Whether a container of `size` elements of `width` bytes within `capacity` may grow by one:
    // the doubled block is counted before it is made.
    bool may_grow(std::size_t size, std::size_t capacity, std::size_t width) {
        return size < capacity ||
               note_peak(m_cost + heap_block(std::max<std::size_t>(1, 2 * capacity) * width));
    }

    // Strings are UTF-8, as the JSON reader has them: a value holds nothing it could not write.
    // With the cursor on a string's opening quote, its `extent` bytes of text are checked before
    // it is read, and a failure names the first byte that is not UTF-8 (escapes are ASCII and
    // decode to UTF-8, so the text is UTF-8 exactly when its value is).
    bool utf8(std::size_t extent) {
        std::size_t start = m_in.position() + 1;
        std::string_view text = m_text.substr(std::min(start, m_text.size()), extent);
        std::size_t valid = valid_utf8_length(text);
        return valid == text.size() ||
               fail(json_failure_at(m_text, start + valid, "invalid UTF-8 in a string"));
    }

    bool value(Json& into, Place place) {
        switch (m_in.peek()) {
        case JsonCursor::Kind::Object:
            return object(into, place);
        case JsonCursor::Kind::Array:
            if (place == Place::ArgsMember && m_byte_lists == ArgsByteLists::AsBytes)
                return byte_list(into);
            into = Json::array();
            return charge(heap_block(sizeof(Json::array_t))) && check(m_in.begin_array("")) &&
                   elements(into, 0);
        case JsonCursor::Kind::String:
            return string(into);
        case JsonCursor::Kind::Number:
            return number(into);
        case JsonCursor::Kind::Boolean: {
            auto flag = m_in.boolean_value("");
            if (!check(flag))
                return false;
            into = *flag;
            return true;
        }
        case JsonCursor::Kind::Null:
            into = nullptr;
            return m_in.null_value() || fail(m_in.failure_here("expected value"));
        case JsonCursor::Kind::End:
            return fail(m_in.failure_here("EOF while parsing a value"));
        case JsonCursor::Kind::Invalid:
            break;
        }
        return fail(m_in.failure_here("expected value"));
    }

    bool object(Json& into, Place place) {
        into = Json::object();
        if (!charge(heap_block(sizeof(Json::object_t))) || !check(m_in.begin_object("")))
            return false;
        auto& members = into.get_ref<Json::object_t&>();
        for (;;) {
            auto more = m_in.next_member();
            if (!check(more))
                return false;
            if (!*more)
                return true;
            std::size_t extent = m_in.string_extent();
            if (!admit_token("key", extent, reserved_text_cost(extent)) || !utf8(extent))
                return false;
            std::string key;
            if (!check(m_in.member_key(&key)))
                return false;
            auto [member, added] = members.try_emplace(std::move(key));
            if (added && !charge(heap_block(k_member_node) + text_cost(member->first)))
                return false;
            if (!added && m_duplicates == DuplicateKeys::Refuse)
                return fail(m_in.failure_here("duplicate field `" +
                                              shortened_for_message(member->first) + "`"));
            // A key given again: its last value counts, the first one's cost stays counted.
            release_json(member->second);
            Place inner = Place::Other;
            if (place == Place::Root && member->first == "args")
                inner = Place::Args;
            else if (place == Place::Args)
                inner = Place::ArgsMember;
            if (!value(member->second, inner))
                return false;
        }
    }

    // The elements of the open array `into`, of which `capacity` bytes are counted.
    bool elements(Json& into, std::size_t capacity) {
        auto& items = into.get_ref<Json::array_t&>();
        for (;;) {
            auto more = m_in.next_element();
            if (!check(more))
                return false;
            if (!*more)
                return true;
            if (!may_grow(items.size(), items.capacity(), sizeof(Json)))
                return false;
            items.emplace_back();
            std::size_t grown = items.capacity() * sizeof(Json);
            if (!regrow(capacity, grown))
                return false;
            capacity = grown;
            if (!value(items.back(), Place::Other))
                return false;
        }
    }

    bool byte_list(Json& into) {
        if (!check(m_in.begin_array("")))
            return false;
        std::vector<std::uint8_t> bytes;
        std::size_t counted = 0;
        for (;;) {
            auto more = m_in.next_element();
            if (!check(more))
                return false;
            if (!*more)
                break;
            std::optional<std::string_view> number;
            bool is_float = false;
            if (m_in.peek() == JsonCursor::Kind::Number) {
                auto text = m_in.number_text(is_float);
                if (!check(text))
                    return false;
                number = *text;
                unsigned byte = 256;
                if (!is_float && number->size() <= 3)
                    (void)std::from_chars(number->data(), number->data() + number->size(), byte);
                if (byte <= 255) {
                    if (!may_grow(bytes.size(), bytes.capacity(), 1))
                        return false;
                    bytes.push_back(static_cast<std::uint8_t>(byte));
                    if (!regrow(counted, bytes.capacity()))
                        return false;
                    counted = bytes.capacity();
                    continue;
                }
            }
            // An element that is no byte: the list becomes an array of numbers, and goes on.
            std::size_t block = 0;
            if (!settle(into, bytes, counted, block))
                return false;
            Json& element = into.get_ref<Json::array_t&>().emplace_back();
            bool read =
                number ? number_value(element, *number, is_float) : value(element, Place::Other);
            return read && elements(into, block);
        }
        // The bytes move into the value: their block stays, only its holder is new.
        if (!charge(heap_block(sizeof(Json::binary_t))))
            return false;
        into = Json::binary(std::move(bytes));
        return true;
    }

    // The bytes gathered so far become an open array of numbers in `into`, with room for one
    // element more; `block` is the size of its element block.
    bool settle(Json& into, std::vector<std::uint8_t>& bytes, std::size_t counted,
                std::size_t& block) {
        block = (bytes.size() + 1) * sizeof(Json);
        if (!charge(heap_block(sizeof(Json::array_t))) || !regrow(0, block))
            return false;
        into = Json::array();
        auto& items = into.get_ref<Json::array_t&>();
        items.reserve(bytes.size() + 1);
        for (std::uint8_t byte : bytes)
            items.emplace_back(static_cast<Json::number_unsigned_t>(byte));
        m_cost -= heap_block(counted);
        std::vector<std::uint8_t>().swap(bytes);
        return true;
    }

    bool string(Json& into) {
        std::size_t extent = m_in.string_extent();
        if (!admit_token("string", extent,
                         heap_block(sizeof(std::string)) + reserved_text_cost(extent)) ||
            !utf8(extent))
            return false;
        auto text = m_in.string_value("");
        if (!check(text))
            return false;
        if (!charge(heap_block(sizeof(std::string)) + text_cost(*text)))
            return false;
        into = std::move(*text);
        return true;
    }

    bool number(Json& into) {
        bool is_float = false;
        auto text = m_in.number_text(is_float);
        return check(text) && number_value(into, *text, is_float);
    }

    // The number written `text`, which the cursor has just read: an integer when it is one that
    // fits 64 bits, else a double. Converting may copy the text for a moment, so that is counted.
    bool number_value(Json& into, std::string_view text, bool is_float) {
        if (!admit_token("number", text.size(), heap_block(text.size() + 1)))
            return false;
        const char* begin = text.data();
        const char* end = text.data() + text.size();
        if (!is_float) {
            if (text.starts_with('-')) {
                std::int64_t integer = 0;
                if (std::from_chars(begin, end, integer).ec == std::errc()) {
                    into = integer;
                    return true;
                }
            } else {
                std::uint64_t integer = 0;
                if (std::from_chars(begin, end, integer).ec == std::errc()) {
                    into = integer;
                    return true;
                }
            }
        }
        double number = 0;
        auto [stop, error] = std::from_chars(begin, end, number);
        if (error == std::errc::result_out_of_range) {
            // Too small for a double is zero (or the nearest subnormal), as the JSON reader has
            // it; too large is refused.
            std::string copy(text);
            number = std::strtod(copy.c_str(), nullptr);
        } else if (error != std::errc() || stop != end) {
            return fail(m_in.failure_here("invalid number"));
        }
        if (!std::isfinite(number))
            return fail(m_in.failure_here("number out of range"));
        into = number;
        return true;
    }

    std::string_view m_text;
    JsonCursor m_in;
    ParseBudget m_budget;
    ArgsByteLists m_byte_lists;
    DuplicateKeys m_duplicates;
    std::size_t m_cost = sizeof(Json);
    std::size_t m_peak = sizeof(Json);
    std::string m_failure;
};

} // namespace

Result<BoundedValue> parse_json_within(std::string_view text, ParseBudget budget,
                                       ArgsByteLists byte_lists, DuplicateKeys duplicates) {
    // Refused before any parsing, with its place.
    if (auto nesting = json_nesting_failure(text))
        return failure(std::move(*nesting));
    try {
        return CountingReader(text, budget, byte_lists, duplicates).read();
    } catch (const std::bad_alloc&) {
        return failure(over_budget(budget) + " (out of memory)");
    } catch (const std::exception& error) {
        return failure(error.what());
    }
}

bool is_over_budget_failure(std::string_view message) {
    return message.starts_with(k_over_budget);
}

std::size_t lowered_bound(std::size_t bound, const char* setting) {
    if (!setting || !*setting)
        return bound;
    std::size_t bytes = 0;
    std::string_view digits(setting);
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), bytes);
    if (error != std::errc() || end != digits.data() + digits.size() || bytes == 0)
        return bound;
    return std::min(bound, bytes);
}

std::size_t peer_value_bound(std::size_t bound) {
    return lowered_bound(bound, std::getenv("QUILLORA_PEER_JSON_BYTES"));
}

std::size_t peer_json_room(std::size_t text_bytes, std::size_t bound) {
    // The costliest shapes (empty objects or arrays, three bytes each with their comma) take
    // about 37 bytes of heap per byte of text while their array grows; 48 leaves a margin.
    constexpr std::size_t k_per_text_byte = 48;
    constexpr std::size_t k_least = std::size_t(1) << 20;
    std::size_t most = peer_value_bound(bound);
    std::size_t value = text_bytes > (most - std::min(most, k_least)) / k_per_text_byte
                            ? most
                            : std::min(most, k_per_text_byte * text_bytes + k_least);
    return text_bytes + value;
}

Result<Json> parse_bounded_json(std::string_view text, std::size_t bound,
                                DuplicateKeys duplicates) {
    // The byte-order mark that some writers put first.
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    auto parsed = TRY(parse_json_within(text, ParseBudget{peer_value_bound(bound)},
                                        ArgsByteLists::AsArrays, duplicates));
    return std::move(parsed.value);
}

std::size_t json_heap_cost(const Json& value) {
    switch (value.type()) {
    case Json::value_t::object: {
        std::size_t cost = heap_block(sizeof(Json::object_t));
        for (const auto& [key, member] : value.get_ref<const Json::object_t&>())
            cost += heap_block(k_member_node) + text_cost(key) + json_heap_cost(member);
        return cost;
    }
    case Json::value_t::array: {
        const auto& items = value.get_ref<const Json::array_t&>();
        std::size_t cost =
            heap_block(sizeof(Json::array_t)) + heap_block(items.capacity() * sizeof(Json));
        for (const auto& item : items)
            cost += json_heap_cost(item);
        return cost;
    }
    case Json::value_t::string:
        return heap_block(sizeof(std::string)) + text_cost(value.get_ref<const Json::string_t&>());
    case Json::value_t::binary:
        return heap_block(sizeof(Json::binary_t)) + heap_block(value.get_binary().capacity());
    default:
        return 0;
    }
}

Status expand_args_byte_lists(BoundedValue& parsed, std::optional<std::string_view> except,
                              ParseBudget budget) {
    if (!parsed.value.is_object())
        return {};
    auto args = parsed.value.find("args");
    if (args == parsed.value.end() || !args->is_object())
        return {};
    try {
        for (auto& [key, member] : args->get_ref<Json::object_t&>()) {
            if (!member.is_binary() || (except && key == *except))
                continue;
            const auto& bytes = member.get_binary();
            std::size_t made =
                heap_block(sizeof(Json::array_t)) + heap_block(bytes.size() * sizeof(Json));
            if (parsed.cost + made > budget.left())
                return failure(over_budget(budget));
            Json array = Json::array();
            ReleaseOnExit release(array);
            auto& elements = array.get_ref<Json::array_t&>();
            elements.reserve(bytes.size());
            for (std::uint8_t byte : bytes)
                elements.emplace_back(static_cast<Json::number_unsigned_t>(byte));
            parsed.cost = parsed.cost + made - heap_block(sizeof(Json::binary_t)) -
                          heap_block(bytes.capacity());
            member = std::move(array);
        }
    } catch (const std::bad_alloc&) {
        return failure(over_budget(budget) + " (out of memory)");
    }
    return {};
}

} // namespace quillora
