#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quillora {

// The events the core sends to the front end.
namespace events {
struct Codex {
    nlohmann::json value;
};
struct History {
    std::string project_id;
    std::optional<std::string> warning;
};
struct Review {
    std::string project_id;
};
struct SkillsLog {
    std::string line;
};
struct UvOutput {
    std::string line;
};
struct UvComplete {
    bool success;
};
} // namespace events

using BackendEvent = std::variant<events::Codex, events::History, events::Review, events::SkillsLog,
                                  events::UvOutput, events::UvComplete>;

// The JSON payload of an event; the event stays usable.
nlohmann::json event_payload(const BackendEvent& event);

// The name under which the front end hears the event ("codex-event", "project-history", ...).
std::string_view event_name(const BackendEvent& event);

// Where the core's events go. `emit` is called from any thread, concurrently; delivery failures
// stay inside the implementation.
class EventSink {
  public:
    virtual ~EventSink() = default;
    virtual void emit(BackendEvent event) = 0;
};

// Message texts that depend on the host program.
class HostMessages {
  public:
    virtual ~HostMessages() = default;
    virtual std::string cannot_create_message(const std::string& folder,
                                              const std::string& enclosing_folder) = 0;
};

} // namespace quillora
