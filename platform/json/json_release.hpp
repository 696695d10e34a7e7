#pragma once

#include "platform/json/json_store.hpp"

namespace quillora {

// Empties `value` (it is null afterwards) without allocating: the children of every array and
// object are emptied before their container, so that no container is freed while it still holds
// a non-empty one. The JSON library's own destructor instead moves the elements of a container
// into a new vector first, which throws inside a destructor (and ends the process) when memory
// has run out, and for a moment holds as much again as the container's element block. Use it for
// values that may be large or that are dropped after an allocation failed. Nesting deeper than
// k_json_max_nesting levels is emptied by the library beyond that depth. Never throws.
void release_json(Json& value) noexcept;

// Releases the value it watches with release_json when it goes, whichever way the scope is left
// (an exception included), unless the value has been moved out by then.
class ReleaseOnExit {
  public:
    explicit ReleaseOnExit(Json& value) : m_value(value) {}
    ~ReleaseOnExit() { release_json(m_value); }
    ReleaseOnExit(const ReleaseOnExit&) = delete;
    ReleaseOnExit& operator=(const ReleaseOnExit&) = delete;

  private:
    Json& m_value;
};

} // namespace quillora
