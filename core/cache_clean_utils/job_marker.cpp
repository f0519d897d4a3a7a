/*
 * Reads a job marker in two stages. read_marker_text checks the marker's metadata, opens it
 * without blocking, checks the opened file again and reads at most kJobMarkerMaxBytes of valid
 * UTF-8. parse_job_marker then streams that text through JobMarkerReader, which keeps only the
 * top-level id. read_job_id_marker maps a path to its marker with job_marker_path and chains the
 * two; every failure ends as an empty id.
 */
#include "core/cache_clean_utils/job_marker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "core/fs_utils.h"
#include "core/json.h"
#include "core/json_errors.h"
#include "core/os_error.h"
#include "core/utf8.h"

namespace vornu {
namespace {

constexpr std::string_view kRecord = "VornuInfo";
constexpr std::string_view kJobIdKey = "jobId";

// Reads the marker's id while the parser walks the text, so a repeated
// "jobId" is seen (a parsed object would keep only one of them) and values of
// other keys are skipped without being built.
class JobMarkerReader : public nlohmann::json_sax<Json> {
  public:
    // The text taken as the id; it stays empty for an empty array or for an object without
    // "jobId".
    std::string job_id;
    // Holds only the first failure, because fail never overwrites it, so a later callback cannot
    // replace the cause the caller logs.
    std::optional<std::string> error;

    bool null() override { return scalar(Json(nullptr)); }
    bool boolean(bool value) override { return scalar(Json(value)); }
    bool number_integer(number_integer_t value) override { return scalar(Json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return scalar(Json(value)); }
    bool number_float(number_float_t value, const string_t&) override {
        return scalar(Json(value));
    }
    bool binary(binary_t&) override { return fail("binary values are not JSON"); }

    // At depth 1 a text is the id only right after the "jobId" key of an object, or as the first
    // element of an array. For example, ["a","b"] takes "a" and then fails on "b" as too many
    // elements.
    bool string(string_t& value) override {
        if (depth_ == 0) return fail(json_invalid_type(Json(value), expect_struct(kRecord)));
        if (depth_ > 1) return true;
        if (top_ == Top::Object) {
            if (!expect_job_id_) return true;
            expect_job_id_ = false;
        } else if (++elements_ > 1) {
            return too_many_elements();
        }
        job_id = value;
        return true;
    }

    bool start_object(std::size_t) override { return open(Top::Object, Json::object()); }
    bool start_array(std::size_t) override { return open(Top::Array, Json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    // Only keys of the top-level object count. A second "jobId" fails, so
    // {"jobId":"a","jobId":"b"} gives no id rather than either value.
    bool key(string_t& name) override {
        if (depth_ != 1 || name != kJobIdKey) return true;
        if (seen_job_id_) return fail(fmt::format("duplicate field `{}`", kJobIdKey));
        seen_job_id_ = true;
        expect_job_id_ = true;
        return true;
    }

    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& problem) override {
        return fail(problem.what());
    }

  private:
    enum class Top { Object, Array };

    // A value that is not a text where the marker's id could stand.
    bool scalar(const Json& found) {
        if (depth_ == 0) return fail(json_invalid_type(found, expect_struct(kRecord)));
        if (depth_ > 1) return true;
        return member_not_a_text(found);
    }

    // The top-level container decides whether depth-1 values are read as members or as elements. A
    // container at depth 1 is judged like a scalar member, and everything inside it is then
    // skipped.
    bool open(Top kind, const Json& found) {
        if (depth_ == 0) {
            top_ = kind;
        } else if (depth_ == 1 && !member_not_a_text(found)) {
            return false;
        }
        ++depth_;
        return true;
    }

    bool close() {
        --depth_;
        return true;
    }

    // In an object, a non-text value fails only under "jobId", as in {"jobId":5}. In an array
    // every element counts, so [5] fails on its type and ["a",5] fails as too many elements.
    bool member_not_a_text(const Json& found) {
        if (top_ == Top::Object) {
            if (!expect_job_id_) return true;
            return fail(json_invalid_type(found, kExpectString));
        }
        if (++elements_ > 1) return too_many_elements();
        return fail(json_invalid_type(found, kExpectString));
    }

    bool too_many_elements() {
        return fail(
            json_invalid_length(elements_, fmt::format("struct {} with 1 element", kRecord)));
    }

    bool fail(std::string text) {
        if (!error) error = std::move(text);
        return false;
    }

    int depth_ = 0;
    Top top_ = Top::Object;
    bool seen_job_id_ = false;
    // Set by the "jobId" key and cleared by the text that follows it.
    bool expect_job_id_ = false;
    size_t elements_ = 0;
};

struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
};

// The whole marker as text, when it is a regular file of at most 1 MiB.
Result<std::string> read_marker_text(const std::string& marker, const FileMetadata& metadata) {
    if (metadata.is_dir()) return make_error(os_error_text(EISDIR));
    if (!metadata.is_file()) return make_error("not a regular file");
    if (metadata.size > kJobMarkerMaxBytes) return make_error(os_error_text(EFBIG));
    // Non-blocking, in case the path became a FIFO since its metadata was read.
    const int fd = ::open(marker.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return make_error(os_error_text(errno));
    const FdCloser closer{fd};
    // Checked again on the descriptor, since the path may have been replaced between fs_metadata
    // and open.
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) return make_error(os_error_text(errno));
    if (S_ISDIR(opened.st_mode)) return make_error(os_error_text(EISDIR));
    if (!S_ISREG(opened.st_mode)) return make_error("not a regular file");
    std::string text;
    char buffer[65536];
    // The cap is applied again while reading, since the file may have grown. Metadata reporting
    // 1000 bytes for a file now holding 2 MiB fails with EFBIG once the text would pass 1 MiB. A
    // read interrupted by EINTR is retried.
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return make_error(os_error_text(errno));
        }
        if (n == 0) break;
        if (text.size() + static_cast<size_t>(n) > kJobMarkerMaxBytes)
            return make_error(os_error_text(EFBIG));
        text.append(buffer, static_cast<size_t>(n));
    }
    if (!is_valid_utf8(text)) return make_error("stream did not contain valid UTF-8");
    return text;
}

}  // namespace

std::string job_marker_path(std::string_view path) {
    if (path.ends_with(kJobMarkerSuffix)) return std::string(path);
    return std::string(path) + std::string(kJobMarkerSuffix);
}

std::string read_job_id_marker(const std::string& path, const Logger& logger) {
    const std::string marker = job_marker_path(path);
    const auto metadata = fs_metadata(marker);
    // No metadata, as for a marker that does not exist, gives no id and no log line.
    if (!metadata) return {};
    auto text = read_marker_text(marker, *metadata);
    if (!text) {
        log_error(logger, text.error());
        return {};
    }
    return parse_job_marker(*text, logger);
}

std::string parse_job_marker(std::string_view text, const Logger& logger) {
    JobMarkerReader reader;
    const bool read = Json::sax_parse(text, &reader);
    // sax_parse answers false both for a syntax error and for a callback that returned false. The
    // fallback text covers a false with no recorded cause.
    if (!read || reader.error) {
        log_error(logger, reader.error.value_or("unreadable job marker"));
        return {};
    }
    return reader.job_id;
}

}  // namespace vornu
