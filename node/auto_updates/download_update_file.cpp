/*
 * Downloads one archive with a single HTTP GET and writes it straight to a file, hashing it on the
 * way. download_update_file opens the response, creates the destination without following links
 * and hands both to copy_body, which loops read, write, hash and logs progress when the length is
 * known. The returned hex digest is then compared with the expected one, and a mismatching file is
 * deleted. parse_content_length and the case-insensitive header match decide whether progress can
 * be shown at all.
 */
#include "node/auto_updates/download_update_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "core/auto_updates/auto_update_helpers.h"
#include "core/auto_updates/auto_update_log.h"
#include "core/fd_write.h"
#include "core/os_error.h"
#include "core/sha256.h"
#include "core/unique_fd.h"
#include "node/utils/do_request.h"

namespace vornu {
namespace {

constexpr size_t kDigestLength = 64;

bool equal_ignore_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // Only ASCII A-Z are lowered, by adding 32, so "Content-Length" matches
               // "content-length" and every other byte must be equal as it is.
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
               return lower(x) == lower(y);
           });
}

uint64_t content_length_of(const HttpResponse& response) {
    for (const HttpHeader& header : response.headers()) {
        if (equal_ignore_case(header.name, "content-length"))
            return parse_content_length(header.value);
    }
    // The first Content-Length header wins; when there is none, or it does not parse, the result
    // is 0, which copy_body reads as an unknown length and so logs no progress.
    return 0;
}

// total * 100 / size, the product saturating instead of overflowing.
uint64_t percent_of(uint64_t total, uint64_t size) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    const uint64_t product = total > kMax / 100 ? kMax : total * 100;
    // size is never 0 here because copy_body skips the call then; a body longer than announced
    // gives more than 100, e.g. total 150 and size 100 give 150.
    return product / size;
}

struct WrittenBody {
    std::string sha256;
    uint64_t bytes = 0;
};

// Streams the body into `fd`.
Result<WrittenBody> copy_body(HttpResponse& response, int fd, const Logger& logger) {
    const uint64_t size = content_length_of(response);
    std::vector<char> buffer(UPDATE_DOWNLOAD_BUFFER_BYTES, '\0');
    Sha256 digest;
    uint64_t total = 0;
    uint64_t reported = 0;
    for (;;) {
        auto read = response.read(buffer.data(), buffer.size());
        if (!read) return make_error(http_error_text(read.error()));
        // A zero-byte read ends the body, and the digest and byte count are returned together.
        if (read.value() == 0) return WrittenBody{digest.hex_digest(), total};
        const std::string_view piece(buffer.data(), read.value());
        if (auto written = write_all_to_fd(fd, std::string_view(piece.data(), piece.size()));
            !written) {
            return make_error(written.error());
        }
        // The digest is updated only after the bytes are written, so it covers exactly what
        // reached the file.
        digest.update(piece);
        total += piece.size();
        if (size == 0) continue;
        const uint64_t percent = percent_of(total, size);
        // With size 1000: total 95 gives 9% and no line; 230 gives 23%, logged, and reported
        // becomes 23; 320 gives 32%, still below 33, so no line; 340 gives 34%, logged.
        if (percent >= reported + 10) {
            log_auto_update(logger, 0, fmt::format("Download progress: {}%", percent));
            reported = percent;
        }
    }
}

}  // namespace

uint64_t parse_content_length(std::string_view text) {
    // "+123" gives 123, while "" and "+" alone give 0.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return 0;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return 0;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Stops before value * 10 + digit would pass the 64-bit maximum; an overflow returns 0,
        // like any other text that is not a number.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    return value;
}

Status download_update_file(const std::string& url, const std::filesystem::path& destination,
                            const Logger& logger, const HttpLimits& limits,
                            const std::optional<std::string>& expectedSha256) {
    const std::string shown = shown_path(destination);
    log_auto_update(logger, 0, fmt::format("Downloading {} to {}", url, shown));

    HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.limits = limits;
    request.fail_on_error_status = true;
    request.follow_redirects = true;
    auto response = http_open(request);
    if (!response) return make_error(http_error_text(response.error()));

    // Never through a link: the archive is written where the update folders say.
    const int fd =
        ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return make_error(os_error_text(errno));
    // This value exists only because Result needs one, and copy_body's result replaces it before
    // it is read.
    Result<WrittenBody> body = make_error("");
    {
        // Closes the descriptor when the block ends, whether the copy succeeded or failed, so the
        // file is closed before it may be removed below.
        const UniqueFd closer(fd);
        body = copy_body(response.value(), fd, logger);
    }
    if (!body) return make_error(body.error());

    // A digest that is not 64 characters long fails without any comparison; one of 64 characters
    // is compared case-insensitively, so an uppercase announced digest matches the lowercase
    // computed one.
    if (expectedSha256 && (expectedSha256->size() != kDigestLength ||
                           !equal_ignore_case(*expectedSha256, body->sha256))) {
        // A damaged or foreign archive must not be unpacked by a later step.
        std::error_code ignored;
        // A failed removal is ignored, and the mismatch error is returned either way.
        std::filesystem::remove(destination, ignored);
        std::string text = fmt::format("{}: expected {}, got {}", ARCHIVE_DIGEST_MISMATCH,
                                       *expectedSha256, body->sha256);
        log_auto_update(logger, 1, fmt::format("{} ({} bytes from {})", text, body->bytes, url));
        return make_error(std::move(text));
    }
    log_auto_update(logger, 0, fmt::format("Downloaded {} to \"{}\"", url, shown));
    return {};
}

}  // namespace vornu
