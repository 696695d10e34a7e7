#include "tools/driver/line_answer.hpp"

#include "platform/json/bounded_parse.hpp"

namespace quillora {

void LineAnswer::give(const std::string& id_text, bool ok, const std::string& text) {
    if (m_given.exchange(true))
        return;
    try {
        m_output->line("{\"id\":" + id_text + (ok ? ",\"ok\":" : ",\"error\":") + text + "}");
    } catch (...) {
    }
    m_state->request_answered();
}

void LineAnswer::refuse(const std::string& message) {
    // A parse error quotes the bytes it stopped at, which need not be UTF-8.
    give("null", false, Json(message).dump(-1, ' ', false, Json::error_handler_t::replace));
}

} // namespace quillora
