#include "core/latex/synctex_syntax.hpp"

#include "platform/text/trim.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace quillora::synctex {

namespace {

template <class T> std::optional<T> parse_integer(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-')
            return std::nullopt;
    }
    if (text.empty())
        return std::nullopt;
    T value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// The text after the first ":" of a preamble line, trimmed.
std::optional<double> preamble_number(std::string_view line) {
    return parse_f64(trim(line.substr(line.find(':') + 1)));
}

} // namespace

std::string_view trim(std::string_view text) { return trim_unicode_space(text); }

std::optional<std::uint32_t> parse_u32(std::string_view text) {
    return parse_integer<std::uint32_t>(text);
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
    return parse_integer<std::int64_t>(text);
}

std::optional<double> parse_f64(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.front() == '+' || text.front() == '-')
        return std::nullopt;
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (end != text.data() + text.size())
        return std::nullopt;
    // Out-of-range values round to infinity or zero, as a correctly rounding reader does.
    if (error == std::errc::result_out_of_range) {
        std::size_t exponent = text.find_first_of("eE");
        bool tiny = exponent != std::string_view::npos
                        ? exponent + 1 < text.size() && text[exponent + 1] == '-'
                        : text.front() == '.' || starts_with(text, "0.");
        value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (error != std::errc()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

bool Units::apply(std::string_view line) {
    double* target = nullptr;
    double fallback = 0;
    if (starts_with(line, "Magnification:")) {
        target = &magnification;
        fallback = 1000;
    } else if (starts_with(line, "Unit:")) {
        target = &unit;
        fallback = 1;
    } else if (starts_with(line, "X Offset:")) {
        target = &x_offset;
    } else if (starts_with(line, "Y Offset:")) {
        target = &y_offset;
    } else {
        return false;
    }
    *target = preamble_number(line).value_or(fallback);
    return true;
}

std::optional<Record> parse_record(std::string_view rest) {
    // Fields: "<tag>,<line>[,...]" ":" "<x>,<y>" [":" ...]
    std::size_t first_colon = rest.find(':');
    if (first_colon == std::string_view::npos)
        return std::nullopt;
    std::string_view position = rest.substr(first_colon + 1);
    position = position.substr(0, position.find(':'));
    std::string_view source = rest.substr(0, first_colon);

    std::size_t comma = source.find(',');
    if (comma == std::string_view::npos)
        return std::nullopt;
    std::string_view line_text = source.substr(comma + 1);
    line_text = line_text.substr(0, line_text.find(','));

    std::size_t position_comma = position.find(',');
    if (position_comma == std::string_view::npos)
        return std::nullopt;

    auto tag = parse_u32(source.substr(0, comma));
    auto line = parse_u32(line_text);
    auto x = parse_i64(position.substr(0, position_comma));
    auto y = parse_i64(position.substr(position_comma + 1));
    if (!tag || !line || !x || !y)
        return std::nullopt;
    return Record{*tag, *line, *x, *y};
}

std::string_view third_field(std::string_view line) {
    std::size_t first = line.find(':');
    if (first == std::string_view::npos)
        return {};
    std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos)
        return {};
    std::string_view rest = line.substr(second + 1);
    return rest.substr(0, rest.find(':'));
}

std::optional<InputLine> parse_input_line(std::string_view line) {
    constexpr std::string_view prefix = "Input:";
    if (!starts_with(line, prefix))
        return std::nullopt;
    std::string_view rest = line.substr(prefix.size());
    std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    auto tag = parse_u32(rest.substr(0, colon));
    if (!tag)
        return std::nullopt;
    return InputLine{*tag, rest.substr(colon + 1)};
}

} // namespace quillora::synctex
