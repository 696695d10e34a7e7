#include "tools/driver/line_answer.hpp"

#include "platform/json/bounded_parse.hpp"

namespace quillora {

void LineAnswer::give(const std::string& id_text, bool ok, std::string text) {
    // The text is written as it stands, not copied into the line.
    JsonPieces value;
    value.emplace_back(std::move(text));
    write(id_text, ok, std::move(value));
}

void LineAnswer::give_pieces(const std::string& id_text, JsonPieces value) {
    write(id_text, true, std::move(value));
}

void LineAnswer::write(const std::string& id_text, bool ok, JsonPieces value) {
    if (m_given.exchange(true))
        return;
    try {
        value.insert(value.begin(),
                     JsonPiece("{\"id\":" + id_text + (ok ? ",\"ok\":" : ",\"error\":")));
        value.emplace_back(std::string("}"));
        m_output->line(std::move(value));
    } catch (...) {
    }
    m_state->request_answered();
}

void LineAnswer::refuse(const std::string& message) {
    // Whatever a message holds that is not UTF-8 becomes U+FFFD rather than a lost answer.
    give("null", false, Json(message).dump(-1, ' ', false, Json::error_handler_t::replace));
}

} // namespace quillora
