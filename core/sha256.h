// SHA-256 digests over OpenSSL, fed piece by piece or over a whole file.
//
// Archives from the version store are checked with it, and tests use it to
// show that a media file was left untouched. A Sha256 belongs to one thread
// at a time; the free functions are safe from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vornu {

class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view data);
    // The digest of everything fed so far as 64 lowercase hex digits; the
    // digest starts afresh afterwards.
    std::string hex_digest();

  private:
    struct Context;
    std::unique_ptr<Context> context_;
};

std::string sha256_hex(std::string_view data);

// The digest of a file's content, read in pieces; the error carries the
// system's text for a file that cannot be read.
Result<std::string> sha256_file_hex(const std::filesystem::path& path);

}  // namespace vornu
