#pragma once

#include "platform/json/byte_array.hpp"
#include "shell/invocation.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora {

// Reads the arguments of one invocation by key and kind. Each reader fails with
// "invalid args `<key>` for command `<name>`: <cause>" for a missing key or a value of another
// JSON type; optional kinds give nothing for a missing key and for null.
class CommandCall {
  public:
    explicit CommandCall(Invocation& invocation) : m_invocation(invocation) {}

    const std::string& command() const { return m_invocation.command; }
    ShellApp& app() const { return *m_invocation.app; }
    const std::shared_ptr<ShellApp>& app_handle() const { return m_invocation.app; }
    const std::shared_ptr<ShellWindow>& window() const { return m_invocation.window; }

    [[nodiscard]] Result<Backend> backend() const;

    [[nodiscard]] Result<std::string> text(std::string_view key);
    // As text, but the text is moved out of the arguments rather than copied: for a body that
    // reads the key once and may be given a long text.
    [[nodiscard]] Result<std::string> take_text(std::string_view key);
    [[nodiscard]] Result<std::optional<std::string>> optional_text(std::string_view key);
    [[nodiscard]] Result<bool> boolean(std::string_view key);
    [[nodiscard]] Result<std::optional<bool>> optional_boolean(std::string_view key);
    [[nodiscard]] Result<std::optional<double>> optional_number(std::string_view key);
    [[nodiscard]] Result<std::optional<Json>> optional_object(std::string_view key);
    [[nodiscard]] Result<std::int64_t> int64(std::string_view key);
    [[nodiscard]] Result<std::optional<std::uint32_t>> optional_u32(std::string_view key);
    [[nodiscard]] Result<std::optional<std::uint64_t>> optional_u64(std::string_view key);
    [[nodiscard]] Result<std::vector<std::string>> texts(std::string_view key);
    [[nodiscard]] Result<std::optional<std::vector<std::string>>>
    optional_texts(std::string_view key);
    [[nodiscard]] Result<Bytes> bytes(std::string_view key);
    [[nodiscard]] Result<Json> value(std::string_view key);
    // The key's value, null when the key is missing.
    Json value_or_null(std::string_view key);

  private:
    Result<Json*> required(std::string_view key);
    Json* optional(std::string_view key);
    std::string invalid(std::string_view key, const std::string& cause) const;

    Invocation& m_invocation;
};

} // namespace quillora
