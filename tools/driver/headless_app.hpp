#pragma once

#include "core/backend/lifecycle.hpp"
#include "shell/dispatcher.hpp"
#include "tools/driver/output_writer.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillora {

// The application handle of the driver: every event is printed as the window's page would get it,
// whether the core sends it through its own sink (an AppEventSink on this handle, as in the
// window) or through the handle; the payload's keys keep the order they stand in.
class HeadlessApp final : public ShellApp {
  public:
    explicit HeadlessApp(std::shared_ptr<OutputWriter> output) : m_output(std::move(output)) {}
    std::optional<Backend> managed_backend() const override { return m_backend; }
    void emit_event(std::string_view name, const OrderedJson& payload) override;
    // The payload's text is made once and the payload let go before the line is queued.
    void emit_event_taking(std::string_view name, Json payload) override;
    std::optional<Backend> m_backend;

  private:
    std::shared_ptr<OutputWriter> m_output;
};

// The one window every request comes from: events sent to it alone are printed like the rest.
class HeadlessWindow final : public ShellWindow {
  public:
    explicit HeadlessWindow(std::shared_ptr<OutputWriter> output) : m_output(std::move(output)) {}
    std::string label() const override { return "main"; }
    void emit_event(std::string_view name, const OrderedJson& payload) override;

  private:
    std::shared_ptr<OutputWriter> m_output;
};

} // namespace quillora
