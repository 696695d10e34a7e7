#include "platform/json/json_store.hpp"
#include "shell/desktop/desktop_impl.hpp"
#include "shell/desktop/main_thread.hpp"
#include "shell/dispatcher_worker.hpp"
#include "shell/page_reply.hpp"

namespace quillora {

namespace {

// The page's pending answer. Answered and released on the main thread, wherever the responder
// ends up.
class PendingReply {
  public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : m_reply(webkit_script_message_reply_ref(reply)),
          m_context(JSC_CONTEXT(g_object_ref(context))) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() {
        if (!m_reply)
            return;
        post_to_main([reply = m_reply, context = m_context] { release(reply, context); });
    }

    // Main thread.
    void answer(const std::string& envelope) {
        JSCValue* value = jsc_value_new_string(m_context, envelope.c_str());
        webkit_script_message_reply_return_value(m_reply, value);
        g_object_unref(value);
        release(m_reply, m_context);
        m_reply = nullptr;
        m_context = nullptr;
    }

  private:
    static void release(WebKitScriptMessageReply* reply, JSCContext* context) {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }
    WebKitScriptMessageReply* m_reply;
    JSCContext* m_context;
};

// The page takes its answer as one string: the reply is made whole, counted from before it is
// made until the page has it (page_reply.hpp).
Responder make_responder(WebKitScriptMessageReply* reply, JSCContext* context) {
    auto pending = std::make_unique<PendingReply>(reply, context);
    return page_responder([pending = std::move(pending)](PageReply page) mutable {
        post_to_main([pending = std::move(pending), page = std::move(page)]() mutable {
            pending->answer(page.text);
            // The text goes, then its room (a move assignment would give the room back first).
            std::string().swap(page.text);
            page.room.release();
        });
    });
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer data) {
    auto* window = static_cast<WebWindow*>(data);
    std::shared_ptr<DesktopApp> app = window->owner->self.lock();
    Responder responder = make_responder(reply, jsc_value_get_context(message));
    const char* uri = webkit_web_view_get_uri(window->view);
    if (!app || !uri || !g_str_has_prefix(uri, k_page_origin)) {
        responder.reject("Commands are only available to the application's own pages");
        return TRUE;
    }
    char* raw = jsc_value_to_string(message);
    auto request = parse_json(raw ? raw : "");
    g_free(raw);
    if (!request || !request->is_object() || !request->contains("command") ||
        !(*request)["command"].is_string()) {
        responder.reject("invalid command message");
        return TRUE;
    }
    Invocation invocation;
    invocation.command = (*request)["command"].get<std::string>();
    if (auto args = request->find("args"); args != request->end() && args->is_object())
        invocation.args = std::move(*args);
    invocation.app = app;
    invocation.window = app->find_window(window->label);
    invocation.responder = std::move(responder);
    if (invocation.command.starts_with("plugin:")) {
        if (!run_facility(desktop_facilities(), invocation))
            invocation.responder.reject(not_found_message(invocation.command));
        return TRUE;
    }
    // A command that may wait for the backend runs on the worker; the main thread goes on.
    if (!dispatch_command(std::move(invocation), app->impl().commands))
        invocation.responder.reject(not_found_message(invocation.command));
    return TRUE;
}

} // namespace

void connect_script_bridge(WebWindow& window) {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(window.view);
    g_signal_connect(content, "script-message-with-reply-received::quillora",
                     G_CALLBACK(on_script_message), &window);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "quillora",
                                                                           nullptr);
}

} // namespace quillora
