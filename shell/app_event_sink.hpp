#pragma once

#include "shell/invocation.hpp"

#include <memory>

namespace quillora {

// The core's events on their way to the pages. Every event reaches every window's page; the
// optional window only decides whether the uv installer's events ("uv-install-output",
// "uv-install-complete") are sent at all: the backend's own sink has none and drops them.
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
