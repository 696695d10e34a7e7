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

void HeadlessWindow::emit_event(std::string_view name, const OrderedJson& payload) {
    print_event(*m_output, name, payload);
}

} // namespace quillora
