#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillora {

// The current user's Internet Settings of the desktop (on Windows the registry key
// "Software\Microsoft\Windows\CurrentVersion\Internet Settings"). Every read is independent; a
// missing key or value, a value of another type and any read error all give none.
class InternetSettingsSource {
  public:
    virtual ~InternetSettingsSource() = default;
    [[nodiscard]] virtual std::optional<std::uint32_t> number(std::string_view name) const = 0;
    [[nodiscard]] virtual std::optional<std::string> text(std::string_view name) const = 0;
};

// The settings of this desktop. Linux has no such store: every read gives none, so proxies come
// from the environment alone.
[[nodiscard]] std::unique_ptr<InternetSettingsSource> user_internet_settings();

} // namespace quillora
