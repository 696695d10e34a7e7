#pragma once

#include "platform/json/bounded_parse.hpp"

#include <atomic>
#include <cstddef>
#include <memory>

namespace quillora {

// The memory that the driver's requests may hold together, from the parse of their line to
// their end: each request's arguments are held against it while it runs, and the next line may
// cost what is left. A line that would need more is refused, never held back, so that a request
// in flight that waits for a later line (an agent turn waiting for `codex_respond`) is never
// stalled behind it. Holds are released from any thread; one thread parses. Thread-safe.
class RequestBudget {
  public:
    explicit RequestBudget(std::size_t bytes) : m_shared(std::make_shared<Shared>(bytes)) {}

    // What the next line's value may cost: the whole budget less what requests in flight hold.
    [[nodiscard]] ParseBudget for_next_line() const;

    // Holds `bytes` until the returned object is dropped (from any thread, also after the budget
    // itself has gone).
    [[nodiscard]] std::shared_ptr<const void> hold(std::size_t bytes) const;

    // What requests in flight hold now.
    [[nodiscard]] std::size_t held() const;

  private:
    struct Shared {
        explicit Shared(std::size_t total) : bytes(total) {}
        const std::size_t bytes;
        std::atomic<std::size_t> held{0};
    };
    std::shared_ptr<Shared> m_shared;
};

} // namespace quillora
