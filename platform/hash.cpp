#include "platform/hash.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace quillora {

namespace {

std::string digest_hex(std::span<const std::uint8_t> bytes, const EVP_MD* kind, const char* name) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, kind, nullptr) != 1)
        throw std::runtime_error(std::string(name) + " digest failed");
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string text(length * 2, '0');
    for (unsigned int i = 0; i < length; ++i) {
        text[2 * i] = k_hex[digest[i] >> 4];
        text[2 * i + 1] = k_hex[digest[i] & 0xf];
    }
    return text;
}

} // namespace

std::string sha1_hex(std::span<const std::uint8_t> bytes) {
    return digest_hex(bytes, EVP_sha1(), "SHA-1");
}

std::string sha256_hex(std::string_view text) {
    return digest_hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                      EVP_sha256(), "SHA-256");
}

std::string sha1_hex(std::string_view text) {
    return sha1_hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

} // namespace quillora
