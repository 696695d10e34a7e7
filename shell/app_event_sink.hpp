#pragma once

#include "shell/invocation.hpp"

#include <memory>

namespace quillora {

// The core's events on their way to the pages. Every event reaches every window's page, except
// the uv installer's ("uv-install-output", "uv-install-complete"), which reach only the sink's
// own window (the one whose call started the installation): the backend's own sink has none and
// drops them, and so does a sink whose window has closed.
// Thread-safe; `emit` never waits for the main thread. Holds the application weakly so that the
// backend (which owns its sink) and the application (which owns the backend) form no cycle.
class AppEventSink final : public EventSink {
  public:
    AppEventSink(const std::shared_ptr<ShellApp>& app, std::shared_ptr<ShellWindow> window);
    void emit(BackendEvent event) override;

  private:
    std::weak_ptr<ShellApp> m_app;
    std::shared_ptr<ShellWindow> m_window;
};

} // namespace quillora
