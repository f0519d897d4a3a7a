/*
 * Wraps an OpenSSL digest context in a private Context, so a Sha256 can be fed in pieces, read as
 * hex and then reused. The free functions build a temporary Sha256; the file one streams 64 KiB
 * reads into it.
 */
#include "core/sha256.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <stdexcept>

#include <fmt/format.h>

#include "core/os_error.h"

namespace vornu {

struct Sha256::Context {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(md); }
    void start() {
        // A null context from EVP_MD_CTX_new, or a failed init, throws here, so the constructor
        // never returns an unusable object.
        if (md == nullptr || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1)
            throw std::runtime_error("SHA-256 context cannot be set up");
    }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
    context_->start();
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
    EVP_DigestUpdate(context_->md, data.data(), data.size());
}

std::string Sha256::hex_digest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Finalising spends the context, so start() below sets it up again and the object can be fed
    // anew.
    EVP_DigestFinal_ex(context_->md, digest, &length);
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i)
        hex += fmt::format("{:02x}", digest[i]);
    context_->start();
    return hex;
}

std::string sha256_hex(std::string_view data) {
    Sha256 sha;
    sha.update(data);
    return sha.hex_digest();
}

Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return make_error(os_error_text(errno));
    Sha256 sha;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // errno is kept before close(), which may change it.
            const int err = errno;
            ::close(fd);
            return make_error(os_error_text(err));
        }
        if (n == 0) break;
        sha.update(std::string_view(buffer, static_cast<size_t>(n)));
    }
    ::close(fd);
    return sha.hex_digest();
}

}  // namespace vornu
