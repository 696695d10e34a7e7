#include "platform/json/json_text_size.hpp"

#include <memory>

namespace quillora {

namespace {

// Counts what the serializer writes and keeps none of it.
class CountingOutput final : public nlohmann::detail::output_adapter_protocol<char> {
  public:
    void write_character(char) override { ++m_size; }
    void write_characters(const char*, std::size_t length) override { m_size += length; }
    std::size_t size() const { return m_size; }

  private:
    std::size_t m_size = 0;
};

} // namespace

std::size_t json_text_size(const nlohmann::json& value) {
    auto output = std::make_shared<CountingOutput>();
    nlohmann::detail::serializer<nlohmann::json> writer(output, ' ');
    writer.dump(value, false, false, 0);
    return output->size();
}

} // namespace quillora
