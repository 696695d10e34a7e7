#include "platform/json/bounded_parse.hpp"

#include <algorithm>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

namespace quillora {

std::size_t heap_block(std::size_t bytes) {
    if (bytes == 0)
        return 0;
    return std::max<std::size_t>((bytes + 8 + 15) & ~std::size_t(15), 32);
}

namespace {

std::string over_budget(ParseBudget budget) {
    return "value larger than " + std::to_string(budget.bytes) + " bytes in memory";
}

// What a text's own heap block takes (short texts live inside the object).
std::size_t text_cost(const std::string& text) {
    return text.capacity() > 15 ? heap_block(text.capacity() + 1) : 0;
}

// Builds the value as the library's own reader does, counting every block it allocates. A byte
// list under "args" is gathered into bytes until an element that is no byte turns it into an
// array of numbers.
class CountingBuilder {
  public:
    CountingBuilder(ParseBudget budget, ArgsByteLists byte_lists)
        : m_budget(budget), m_byte_lists(byte_lists) {}

    bool null() { return value(Json(nullptr)); }
    bool boolean(bool flag) { return value(Json(flag)); }
    bool number_integer(Json::number_integer_t number) {
        if (m_gathering && number >= 0 && number <= 255)
            return gather(static_cast<std::uint8_t>(number));
        return value(Json(number));
    }
    bool number_unsigned(Json::number_unsigned_t number) {
        if (m_gathering && number <= 255)
            return gather(static_cast<std::uint8_t>(number));
        return value(Json(number));
    }
    bool number_float(Json::number_float_t number, const std::string&) {
        return value(Json(number));
    }
    bool string(std::string& text) {
        if (!charge(heap_block(sizeof(std::string)) + text_cost(text)))
            return false;
        return value(Json(std::move(text)));
    }
    bool binary(Json::binary_t&) { return false; } // JSON text has none
    bool start_object(std::size_t) {
        Json* made = slot(Json::value_t::object);
        if (!made || !charge(heap_block(sizeof(Json::object_t))))
            return false;
        m_stack.push_back(made);
        return true;
    }
    bool key(std::string& text) {
        auto& members = m_stack.back()->get_ref<Json::object_t&>();
        auto [member, added] = members.try_emplace(std::move(text));
        if (added && !charge(heap_block(k_member_node) + text_cost(member->first)))
            return false;
        if (m_stack.size() == 1)
            m_top_key = member->first;
        m_member = &member->second;
        return true;
    }
    bool end_object() {
        m_stack.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        if (!settle())
            return false;
        bool args_member = m_stack.size() == 2 && m_top_key == "args" &&
                           m_stack.back()->is_object() && m_stack.front()->is_object();
        if (m_byte_lists == ArgsByteLists::AsBytes && args_member) {
            m_gathering = true;
            m_bytes = {};
            m_bytes_capacity = 0;
            return true;
        }
        Json* made = slot(Json::value_t::array);
        if (!made || !charge(heap_block(sizeof(Json::array_t))))
            return false;
        m_stack.push_back(made);
        m_capacities.push_back(0);
        return true;
    }
    bool end_array() {
        if (m_gathering) {
            m_gathering = false;
            // The bytes move into the value: their block stays, only its holder is new.
            if (!charge(heap_block(sizeof(Json::binary_t))))
                return false;
            *m_member = Json::binary(std::move(m_bytes));
            m_bytes = {};
            m_bytes_capacity = 0;
            return true;
        }
        m_stack.pop_back();
        m_capacities.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& error) {
        if (m_failure.empty())
            m_failure = error.what();
        return false;
    }

    Json m_root;
    std::size_t m_cost = sizeof(Json);
    std::size_t m_peak = sizeof(Json);
    std::string m_failure;

  private:
    // A map node: the tree's links, the key and the value.
    static constexpr std::size_t k_member_node = 32 + sizeof(std::string) + sizeof(Json);

    // Adds `bytes` to what the value holds; false (with the failure) past the budget.
    bool charge(std::size_t bytes) {
        m_cost += bytes;
        return note_peak(m_cost);
    }
    bool note_peak(std::size_t held) {
        m_peak = std::max(m_peak, held);
        if (m_peak <= m_budget.bytes)
            return true;
        m_failure = over_budget(m_budget);
        return false;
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
        if (size < capacity)
            return true;
        return note_peak(m_cost + heap_block(std::max<std::size_t>(1, 2 * capacity) * width));
    }
    bool gather(std::uint8_t byte) {
        if (!may_grow(m_bytes.size(), m_bytes.capacity(), 1))
            return false;
        m_bytes.push_back(byte);
        std::size_t capacity = m_bytes.capacity();
        if (!regrow(m_bytes_capacity, capacity))
            return false;
        m_bytes_capacity = capacity;
        return true;
    }
    // A byte list met an element that is no byte: it becomes an array of numbers, opened.
    bool settle() {
        if (!m_gathering)
            return true;
        m_gathering = false;
        std::size_t block = (m_bytes.size() + 1) * sizeof(Json);
        if (!charge(heap_block(sizeof(Json::array_t))) || !regrow(0, block))
            return false;
        Json array = Json::array();
        auto& elements = array.get_ref<Json::array_t&>();
        elements.reserve(m_bytes.size() + 1);
        for (std::uint8_t byte : m_bytes)
            elements.emplace_back(static_cast<Json::number_unsigned_t>(byte));
        m_cost -= heap_block(m_bytes_capacity);
        m_bytes = {};
        m_bytes_capacity = 0;
        *m_member = std::move(array);
        m_stack.push_back(m_member);
        m_capacities.push_back(block);
        return true;
    }
    // Where the next value goes: the root, the next element of the open array or the member
    // whose key came last; made as an empty value of `type`.
    Json* slot(Json::value_t type) {
        if (!settle())
            return nullptr;
        if (m_stack.empty()) {
            m_root = Json(type);
            return &m_root;
        }
        Json& open = *m_stack.back();
        if (open.is_object()) {
            *m_member = Json(type);
            return m_member;
        }
        auto& elements = open.get_ref<Json::array_t&>();
        if (!may_grow(elements.size(), elements.capacity(), sizeof(Json)))
            return nullptr;
        elements.emplace_back(type);
        std::size_t capacity = elements.capacity() * sizeof(Json);
        if (!regrow(m_capacities.back(), capacity))
            return nullptr;
        m_capacities.back() = capacity;
        return &elements.back();
    }
    bool value(Json made) {
        Json* place = slot(Json::value_t::null);
        if (!place)
            return false;
        *place = std::move(made);
        return true;
    }

    ParseBudget m_budget;
    ArgsByteLists m_byte_lists;
    std::vector<Json*> m_stack;
    std::vector<std::size_t> m_capacities; // per open array: its element block's size
    Json* m_member = nullptr;
    std::string m_top_key;
    bool m_gathering = false;
    std::vector<std::uint8_t> m_bytes;
    std::size_t m_bytes_capacity = 0;
};

} // namespace

Result<BoundedValue> parse_json_within(std::string_view text, ParseBudget budget,
                                       ArgsByteLists byte_lists) {
    // Refused before any parsing, with parse_json's own message.
    if (json_nesting_exceeds(text, k_json_max_nesting))
        return failure(parse_json(text).error());
    try {
        CountingBuilder builder(budget, byte_lists);
        bool parsed = Json::sax_parse(text.begin(), text.end(), &builder);
        if (!parsed)
            return failure(builder.m_failure.empty() ? std::string("invalid JSON")
                                                     : std::move(builder.m_failure));
        return BoundedValue{std::move(builder.m_root), builder.m_cost};
    } catch (const std::bad_alloc&) {
        return failure(over_budget(budget) + " (out of memory)");
    } catch (const std::exception& error) {
        return failure(error.what());
    }
}

Status expand_args_byte_lists(BoundedValue& parsed, std::string_view except, ParseBudget budget) {
    if (!parsed.value.is_object())
        return {};
    auto args = parsed.value.find("args");
    if (args == parsed.value.end() || !args->is_object())
        return {};
    try {
        for (auto& [key, member] : args->get_ref<Json::object_t&>()) {
            if (!member.is_binary() || key == except)
                continue;
            const auto& bytes = member.get_binary();
            std::size_t made =
                heap_block(sizeof(Json::array_t)) + heap_block(bytes.size() * sizeof(Json));
            if (parsed.cost + made > budget.bytes)
                return failure(over_budget(budget));
            Json array = Json::array();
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
