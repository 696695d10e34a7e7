#pragma once

#include "core/backend/backend_event.hpp"

namespace quillora {

// The desktop program's message texts.
class ShellHostMessages final : public HostMessages {
  public:
    std::string cannot_create_message(const std::string& folder,
                                      const std::string& enclosing_folder) override;
};

} // namespace quillora
