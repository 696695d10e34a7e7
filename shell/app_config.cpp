/*
 * Builds the fixed window descriptions and the content-security policy.
 */
#include "shell/app_config.hpp"

namespace quillora {

WindowSpec main_window_spec() {
    // Starting from new_window_spec keeps the two kinds of window alike in everything but their
    // state.
    WindowSpec spec = new_window_spec(k_main_window_label);
    spec.state = WindowState::Maximized;
    return spec;
}

WindowSpec new_window_spec(std::string label) {
    WindowSpec spec;
    spec.label = std::move(label);
    spec.page = k_entry_page;
    spec.title = k_product_name;
    return spec;
}

std::string content_security_policy() {
    // The literals join into one string, so each directive but the last needs its own "; ".
    return "default-src 'self'; "
           "script-src 'self' 'unsafe-eval'; "
           "style-src 'self' 'unsafe-inline' https://fonts.googleapis.com; "
           "font-src 'self' https://fonts.gstatic.com data:; "
           "connect-src 'self' ipc: https://fonts.googleapis.com https://fonts.gstatic.com; "
           "img-src 'self' asset: data: blob:; "
           "worker-src 'self' blob:; "
           "frame-src 'self' blob:; "
           "object-src 'self' blob:";
}

} // namespace quillora
