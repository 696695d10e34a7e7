#include "platform/json/json_store.hpp"

#include "platform/fs/file.hpp"

namespace quillora {

bool json_nesting_exceeds(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit)
                return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

namespace {

std::string nesting_message() {
    return "nesting deeper than " + std::to_string(k_json_max_nesting) + " levels";
}

} // namespace

Result<Json> parse_json(std::string_view text) {
    if (json_nesting_exceeds(text, k_json_max_nesting))
        return failure(nesting_message());
    try {
        return Json::parse(text);
    } catch (const nlohmann::json::exception& error) {
        return failure(error.what());
    }
}

Result<OrderedJson> parse_ordered_json(std::string_view text) {
    if (json_nesting_exceeds(text, k_json_max_nesting))
        return failure(nesting_message());
    try {
        return OrderedJson::parse(text);
    } catch (const nlohmann::json::exception& error) {
        return failure(error.what());
    }
}

Result<std::string> read_file_text(const std::filesystem::path& path) {
    auto file = TRY(open_regular_file(path));
    std::string text;
    TRY(file.read_to_end(text));
    return text;
}

} // namespace quillora
