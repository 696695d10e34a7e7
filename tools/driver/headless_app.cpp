#include "tools/driver/headless_app.hpp"

namespace quillora {

namespace {

// An event as one output line: {"event": name, "payload": payload}.
void print_event(OutputWriter& output, std::string_view name, const OrderedJson& payload) {
    OrderedJson line = {{"event", name}, {"payload", payload}};
    output.line(line.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
}

} // namespace

void HeadlessApp::emit_event(std::string_view name, const OrderedJson& payload) {
    print_event(*m_output, name, payload);
}

void HeadlessApp::emit_event_taking(std::string_view name, Json payload) {
    // The line's text in pieces: the payload's text as it was made, between its frame.
    JsonPieces line;
    line.emplace_back(OrderedJson({{"event", name}}).dump());
    std::get<std::string>(line.front()).back() = ',';
    std::get<std::string>(line.front()) += "\"payload\":";
    line.emplace_back(payload.dump(-1, ' ', false, Json::error_handler_t::replace));
    payload = nullptr;
    line.emplace_back(std::string("}"));
    m_output->line(std::move(line));
}

void HeadlessWindow::emit_event(std::string_view name, const OrderedJson& payload) {
    print_event(*m_output, name, payload);
}

} // namespace quillora
