/*
 * Computes SHA-1 and SHA-256 digests through OpenSSL's EVP interface. The one-shot functions share
 * one helper, while the stream keeps a context from construction through its updates to the final
 * call; both routes end in the same hex conversion. A failing digest call becomes a
 * std::runtime_error.
 */
#include "platform/hash.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace quillora {

namespace {

std::string hex_text(const unsigned char* digest, unsigned int length) {
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string text(length * 2, '0');
    for (unsigned int i = 0; i < length; ++i) {
        // The high half of each byte comes first: 0x4f at index 0 gives '4' and then 'f'.
        text[2 * i] = k_hex[digest[i] >> 4];
        text[2 * i + 1] = k_hex[digest[i] & 0xf];
    }
    return text;
}

std::string digest_hex(std::span<const std::uint8_t> bytes, const EVP_MD* kind, const char* name) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, kind, nullptr) != 1)
        throw std::runtime_error(std::string(name) + " digest failed");
    // The call has set `length`, 20 for SHA-1, so only the filled part of the buffer is converted.
    return hex_text(digest, length);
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

Sha1Stream::Sha1Stream() : m_context(EVP_MD_CTX_new()) {
    if (!m_context || EVP_DigestInit_ex(m_context, EVP_sha1(), nullptr) != 1)
        throw std::runtime_error("SHA-1 digest failed");
}

Sha1Stream::~Sha1Stream() {
    EVP_MD_CTX_free(m_context);
}

void Sha1Stream::update(const void* data, std::size_t size) {
    // An empty piece leaves the digest unchanged, so the library is not called and `data` is not
    // read.
    if (size > 0 && EVP_DigestUpdate(m_context, data, size) != 1)
        throw std::runtime_error("SHA-1 digest failed");
}

std::string Sha1Stream::finish_hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(m_context, digest, &length) != 1)
        throw std::runtime_error("SHA-1 digest failed");
    return hex_text(digest, length);
}

} // namespace quillora
