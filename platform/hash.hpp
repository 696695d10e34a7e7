#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace quillora {

// Lower-case hexadecimal SHA-1 digest (40 characters).
std::string sha1_hex(std::span<const std::uint8_t> bytes);
std::string sha1_hex(std::string_view text);

// Lower-case hexadecimal SHA-256 digest (64 characters).
std::string sha256_hex(std::string_view text);

// A SHA-1 digest fed piece by piece. One thread at a time.
class Sha1Stream {
  public:
    Sha1Stream();
    ~Sha1Stream();
    Sha1Stream(const Sha1Stream&) = delete;
    Sha1Stream& operator=(const Sha1Stream&) = delete;

    void update(const void* data, std::size_t size);
    // The lower-case hexadecimal digest of everything fed so far; the stream is spent afterwards.
    std::string finish_hex();

  private:
    ::evp_md_ctx_st* m_context;
};

} // namespace quillora
