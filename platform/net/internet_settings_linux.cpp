/*
 * Answers each settings lookup with nullopt through a stateless object, so callers can use the one
 * interface without a null check or a platform branch.
 */
#include "platform/net/internet_settings.hpp"

namespace quillora {

namespace {

class NoInternetSettings final : public InternetSettingsSource {
  public:
    std::optional<std::uint32_t> number(std::string_view) const override { return std::nullopt; }
    std::optional<std::string> text(std::string_view) const override { return std::nullopt; }
};

} // namespace

std::unique_ptr<InternetSettingsSource> user_internet_settings() {
    return std::make_unique<NoInternetSettings>();
}

} // namespace quillora
