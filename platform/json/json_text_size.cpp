#include "platform/json/json_text_size.hpp"

#include <array>
#include <cstdint>
#include <memory>

namespace quillora {

namespace {

// Counts what the serializer writes and keeps none of it.
class CountingOutput final : public nlohmann::detail::output_adapter_protocol<char> {
  public:
    void write_character(char) override { ++m_size; }
    void write_characters(const char*, std::size_t length) override { m_size += length; }
    std::size_t size() const { return m_size; }

  private:
    std::size_t m_size = 0;
};

// What one byte below 0x80 takes once written: two for the short escapes, six for the other
// control bytes (a u00XX escape), one for the rest; 0 for the bytes that lead or continue a
// sequence.
constexpr std::array<std::uint8_t, 256> k_ascii_written = [] {
    std::array<std::uint8_t, 256> sizes{};
    for (std::size_t byte = 0; byte < 0x80; ++byte)
        sizes[byte] = byte < 0x20 ? 6 : 1;
    for (char escaped : {'\b', '\t', '\n', '\f', '\r', '"', '\\'})
        sizes[static_cast<std::uint8_t>(escaped)] = 2;
    return sizes;
}();

// The replacement character U+FFFD, written as its three UTF-8 bytes.
constexpr std::size_t k_replacement_size = 3;

bool is_continuation(std::uint8_t byte, std::uint8_t low = 0x80, std::uint8_t high = 0xBF) {
    return byte >= low && byte <= high;
}

// The bytes a sequence led by `lead` holds, with the range its second byte must fall in (which
// bars overlong forms, surrogates and code points past U+10FFFF); 0 for a byte that leads none.
struct SequenceShape {
    std::size_t length = 0;
    std::uint8_t second_low = 0x80;
    std::uint8_t second_high = 0xBF;
};

SequenceShape shape_of(std::uint8_t lead) {
    if (lead >= 0xC2 && lead <= 0xDF)
        return {2};
    if (lead == 0xE0)
        return {3, 0xA0, 0xBF};
    if (lead == 0xED)
        return {3, 0x80, 0x9F};
    if (lead >= 0xE1 && lead <= 0xEF)
        return {3};
    if (lead == 0xF0)
        return {4, 0x90, 0xBF};
    if (lead >= 0xF1 && lead <= 0xF3)
        return {4};
    if (lead == 0xF4)
        return {4, 0x80, 0x8F};
    return {};
}

} // namespace

std::size_t json_string_text_size(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t count = text.size();
    std::size_t size = 2; // the quotes
    std::size_t at = 0;
    while (at < count) {
        std::uint8_t lead = bytes[at];
        if (lead < 0x80) {
            size += k_ascii_written[lead];
            ++at;
            continue;
        }
        SequenceShape shape = shape_of(lead);
        if (shape.length == 0) {
            // A byte that leads nothing is replaced alone.
            size += k_replacement_size;
            ++at;
            continue;
        }
        // The sequence's bytes that are there and fit; a sequence broken by a byte that does not
        // fit is replaced once, and that byte is read again as the start of what follows.
        std::size_t good = 1;
        while (good < shape.length && at + good < count &&
               (good == 1 ? is_continuation(bytes[at + good], shape.second_low, shape.second_high)
                          : is_continuation(bytes[at + good])))
            ++good;
        if (good == shape.length)
            size += shape.length;
        else
            size += k_replacement_size; // broken, or cut by the end of the text
        at += good;
    }
    return size;
}

std::size_t json_text_size(const nlohmann::json& value) {
    auto output = std::make_shared<CountingOutput>();
    nlohmann::detail::serializer<nlohmann::json> writer(output, ' ');
    writer.dump(value, false, false, 0);
    return output->size();
}

} // namespace quillora
