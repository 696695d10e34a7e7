/*
 * Routes backend events either to one window or to the whole application, depending on their type.
 */
#include "shell/app_event_sink.hpp"

#include <type_traits>

namespace quillora {

AppEventSink::AppEventSink(const std::shared_ptr<ShellApp>& app,
                           std::shared_ptr<ShellWindow> window)
    : m_app(app), m_window(std::move(window)) {}

void AppEventSink::emit(BackendEvent event) {
    bool needs_window = std::holds_alternative<events::UvOutput>(event) ||
                        std::holds_alternative<events::UvComplete>(event);
    if (needs_window) {
        if (m_window)
            m_window->emit_event(event_name(event), event_payload(event));
        // Returns even without a window, so installer output never falls through to the broadcast
        // below.
        return;
    }
    // The locked pointer keeps the application alive until the call ends; once it is gone, events
    // are dropped.
    auto app = m_app.lock();
    if (!app)
        return;
    // An agent's message is handed on as it is, not copied.
    if (auto* codex = std::get_if<events::Codex>(&event)) {
        app->emit_event_taking(event_name(event), std::move(codex->value));
        return;
    }
    app->emit_event(event_name(event), event_payload(event));
}

} // namespace quillora
