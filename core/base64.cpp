/*
 * Decodes strict Base64 and encodes the padded standard form with OpenSSL's block routines.
 * Decoding first checks the length, the alphabet, the padding and the unused trailing bits itself,
 * and only then lets EVP_DecodeBlock turn each four characters into three bytes, trimming the
 * bytes that stand for padding.
 */
#include "core/base64.h"

#include <openssl/evp.h>

#include <vector>

namespace vornu {
namespace {

// The 6-bit value of an alphabet character, or -1.
int sextet(char c) {
    // Standard alphabet: 'A'-'Z' give 0-25, 'a'-'z' give 26-51, '0'-'9' give 52-61, then '+' 62
    // and '/' 63.
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
    // The empty text passes this check and decodes to the empty string.
    if (text.size() % 4 != 0) return std::nullopt;
    if (text.empty()) return std::string();

    // At most two trailing "=" count as padding; in "Q===" the third "=" from the end falls among
    // the data characters and fails the alphabet check below.
    size_t padding = 0;
    while (padding < 2 && text[text.size() - 1 - padding] == '=')
        ++padding;
    const size_t data_chars = text.size() - padding;
    for (size_t i = 0; i < data_chars; ++i)
        if (sextet(text[i]) < 0) return std::nullopt;
    // EVP_DecodeBlock would accept these; the standard form does not.
    const int last = sextet(text[data_chars - 1]);
    // One "=" leaves two unused low bits in the last character, two "=" leave four: in "QR==" 'R'
    // is 17 and 17 & 0x0f is 1, so it is rejected, while 'Q' (16) passes.
    if (padding == 1 && (last & 0x03) != 0) return std::nullopt;
    if (padding == 2 && (last & 0x0f) != 0) return std::nullopt;

    // Three bytes per group, padding included; a short or negative count from EVP_DecodeBlock
    // means failure.
    std::vector<unsigned char> out(text.size() / 4 * 3);
    const int written =
        EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size()));
    if (written < 0 || static_cast<size_t>(written) != out.size()) return std::nullopt;
    // EVP_DecodeBlock decodes padding as zero bytes; drop them.
    return std::string(out.begin(), out.end() - static_cast<std::ptrdiff_t>(padding));
}

std::string base64_encode(std::string_view bytes) {
    // Four characters per started group of three bytes, so 5 bytes need 8 characters.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    // Empty input yields the empty string without calling OpenSSL.
    if (bytes.empty()) return out;
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data()),
                                        static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(written));
    return out;
}

}  // namespace vornu
