/*
 * Fetches a job's working file over a streaming POST and writes it to disk so that the working
 * path only ever receives a complete body. download_once posts the request and refuses a non-2xx
 * reply, quoting its body. It also refuses a missing or invalid Content-Length, and otherwise
 * passes the open body to stream_to_temp_file. That function streams through one buffer into the
 * temporary file, reporting progress and checking the stop predicate, and compares the byte count
 * with the announced length. It then writes the path's job-info file and renames the temporary
 * file over the path. download_file_from_server removes the temporary pair after any failure, and
 * clean_up_download_temp_files removes it on request, logging each outcome.
 */
#include "node/workers/item_files/download_file_from_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "core/cache_clean_utils/job_marker.h"
#include "core/fd_write.h"
#include "core/file_name_limit.h"
#include "core/json_access.h"
#include "core/os_error.h"
#include "core/sha256.h"
#include "core/utf8.h"
#include "node/utils/json_posts.h"
#include "node/workers/item_files/job_info_file.h"
#include "node/workers/state/append_worker_log_line.h"

namespace vornu {
namespace {

// Number of hex characters of the name's SHA-256 kept in a shortened temporary name;
// download_temp_paths also subtracts it from the room left for the name's start.
constexpr size_t kTempNameDigestLength = 16;

// Removes one file or link; a folder is never emptied (unlink refuses it).
Status unlink_one(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return make_error(os_error_text(errno));
    return {};
}

// Uses lstat, so a dangling link at the path still counts as present and is removed by the cleanup
// below, where stat would report it missing.
bool exists_as_entry(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Owns one descriptor and closes it on destruction unless close() ran first. close() clears fd_
// before calling ::close, so a failed close is never retried by the destructor.
class FileHandle {
  public:
    explicit FileHandle(int fd) : fd_(fd) {}
    ~FileHandle() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int fd() const { return fd_; }
    Status close() {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) return make_error(os_error_text(errno));
        return {};
    }

  private:
    int fd_;
};

// The announced size: decimal digits, optionally after "+", above 0.
std::optional<uint64_t> parse_content_length(const std::string& value) {
    // The digit loop keeps out "-", spaces and any other sign before from_chars runs. For example,
    // "+1024" gives 1024, while "", "+", "12a" and "0" give nothing. A value too large for 64 bits
    // makes from_chars fail, so it also gives nothing.
    std::string_view digits = value;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (const char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    uint64_t size = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
    if (error != std::errc() || end != digits.data() + digits.size() || size == 0)
        return std::nullopt;
    return size;
}

// Exact comparison with the first matching key. An absent header gives an empty string, which
// parse_content_length rejects, so the error reads "Invalid content-length: " with nothing after
// it.
std::string header_value(const ReplyHeaders& headers, std::string_view name) {
    for (const auto& [key, value] : headers)
        if (key == name) return value;  // names arrive in lower case
    return {};
}

// The text of an error reply: its first ERROR_BODY_LIMIT bytes, and "..."
// when more followed.
std::string error_body_text(HttpResponse& body) {
    // Reads at most ERROR_BODY_LIMIT + 1 bytes, where the one extra byte shows that more followed
    // without reading the rest. After 65536 bytes, want = min(65536, 65537 - 65536) = 1. If that
    // byte arrives, the text is cut back to 65536 bytes and "..." is added. A failed read replaces
    // the whole text with its message.
    std::string bytes;
    std::vector<char> buffer(DOWNLOAD_READ_CHUNK);
    while (bytes.size() <= ERROR_BODY_LIMIT) {
        const size_t want = std::min(buffer.size(), ERROR_BODY_LIMIT + 1 - bytes.size());
        auto read = body.read(buffer.data(), want);
        if (!read) return "failed to read error body: " + read.error().message;
        if (read.value() == 0) break;
        bytes.append(buffer.data(), read.value());
    }
    if (bytes.size() > ERROR_BODY_LIMIT) {
        bytes.resize(ERROR_BODY_LIMIT);
        return to_utf8_lossy(bytes) + "...";
    }
    return to_utf8_lossy(bytes);
}

// Percentage with two decimals: received 1 of 3 gives 1/3 * 10000 = 3333.3, rounded to 3333, then
// 33.33. expected is above zero because parse_content_length refuses 0.
Json progress_object(uint64_t received, uint64_t expected) {
    Json progress = Json::object();
    progress["status"] = "Downloading file";
    progress["percentage"] =
        std::round(static_cast<double>(received) / static_cast<double>(expected) * 10000.0) / 100.0;
    return progress;
}

// A Stopped read gets the same wording as the loop's own stop check, so both ways of stopping
// report alike, with the bytes received so far.
std::string read_error_text(const HttpError& error, uint64_t expected, uint64_t received,
                            const DownloadLimits& limits) {
    switch (error.kind) {
        case HttpErrorKind::Stopped:
            return fmt::format("{} after {} bytes", DOWNLOAD_STOPPED, received);
        case HttpErrorKind::ShortBody:
            return fmt::format("Downloaded file size mismatch: expected {} bytes, got {} bytes",
                               expected, received);
        case HttpErrorKind::TimedOut:
            // The only time limit running while the body is read is the idle one.
            return fmt::format(
                "Download stream idle timeout: no data received for {}s after {} bytes",
                std::chrono::duration_cast<std::chrono::seconds>(limits.idle).count(), received);
        default:
            return fmt::format("Download stream error after {} bytes: {}", received, error.message);
    }
}

Status stream_to_temp_file(const FileDownloadRequest& request, HttpResponse& body,
                           uint64_t expected) {
    // The temporary job-info file is written before the temporary file is opened, so the temporary
    // file never exists on disk without a file naming its job.
    const DownloadTempPaths paths = download_temp_paths(request.localPath);
    const std::string info = job_info_text(json_get_string(request.job, "jobId"));
    if (Status written = write_file_no_follow(paths.tempInfoPath, info); !written) return written;

    // O_NOFOLLOW makes the open fail on a link at the temporary path instead of writing through
    // it. O_TRUNC discards anything a previous attempt left there.
    const int fd =
        ::open(paths.tempPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return make_error(os_error_text(errno));
    FileHandle file(fd);

    std::vector<char> buffer(DOWNLOAD_READ_CHUNK);
    uint64_t received = 0;
    for (;;) {
        // Checked before every read, so a stop between chunks ends the transfer with the byte
        // count reached.
        if (request.stopRequested && request.stopRequested())
            return make_error(fmt::format("{} after {} bytes", DOWNLOAD_STOPPED, received));
        auto read = body.read(buffer.data(), buffer.size());
        if (!read)
            return make_error(read_error_text(read.error(), expected, received, request.limits));
        const size_t count = read.value();
        // A zero-length read is the end of the body; a short or long body is caught by the size
        // check after the loop, not here.
        if (count == 0) break;
        if (Status written = write_all_to_fd(file.fd(), std::string_view(buffer.data(), count));
            !written) {
            return make_error(
                fmt::format("File write error after {} bytes: {}", received, written.error()));
        }
        received += count;
        if (request.progressSink) request.progressSink(progress_object(received, expected));
    }

    // The size on disk is read from the still-open descriptor before it is closed, and both it and
    // the byte count must equal the announced length.
    struct stat on_disk {};
    if (::fstat(file.fd(), &on_disk) != 0) return make_error(os_error_text(errno));
    if (Status closed = file.close(); !closed) return closed;
    const uint64_t size = static_cast<uint64_t>(on_disk.st_size);
    if (received != expected || size != expected) {
        return make_error(
            fmt::format("Downloaded file size mismatch: expected {} bytes, got {} bytes", expected,
                        std::max(received, size)));
    }

    // The path's own job-info file is written before the rename, so when the file appears at the
    // working path its job is already named. The temporary job-info file is removed before the
    // rename.
    if (Status written = write_file_no_follow(paths.infoPath, info); !written) return written;
    append_worker_log_line(request.connection, request.workerId, request.job,
                           "Download complete, renaming temp file");
    if (Status removed = unlink_one(paths.tempInfoPath); !removed) return removed;
    if (::rename(paths.tempPath.c_str(), request.localPath.c_str()) != 0)
        return make_error(os_error_text(errno));
    return {};
}

Status download_once(const FileDownloadRequest& request) {
    Json body = Json::object();
    body["filePath"] = request.serverPath;
    body["nodeID"] = request.nodeID;
    body["workerID"] = request.workerId;
    auto reply =
        post_json_streaming(request.connection, FILE_DOWNLOAD_PATH, body, request.limits.request,
                            request.limits.idle, request.stopRequested);
    if (!reply) return make_error(reply.error());

    // Any status outside 200 to 299 is a failure, and the reply body, capped by error_body_text,
    // goes into the message.
    if (reply->status < 200 || reply->status > 299) {
        return make_error(fmt::format("Server returned HTTP {}: {}", reply->status,
                                      error_body_text(reply->body)));
    }
    const std::string length = header_value(reply->headers, "content-length");
    const auto expected = parse_content_length(length);
    if (!expected) return make_error("Invalid content-length: " + length);
    return stream_to_temp_file(request, reply->body, *expected);
}

}  // namespace

// The temporary name is shortened only when it plus the job-marker suffix would pass
// FILE_NAME_MAX_BYTES; infoPath is always the path plus the suffix. The room leaves space for the
// temp suffix, the marker suffix, the digest and the "-" before it. The folder part of the path is
// kept, and the digest covers the whole original name, so two long names that start alike still
// get different temporary names.
DownloadTempPaths download_temp_paths(const std::string& path) {
    const std::string suffix(kJobMarkerSuffix);
    std::string temp = path + std::string(DOWNLOAD_TEMP_SUFFIX);
    const std::string_view name = file_name_of(path);
    if (file_name_of(temp).size() + suffix.size() > FILE_NAME_MAX_BYTES) {
        // The working name's start and a digest of the whole name: short
        // enough for its job-info file, and one working file's own.
        const std::string digest = sha256_hex(name).substr(0, kTempNameDigestLength);
        const size_t room = FILE_NAME_MAX_BYTES - DOWNLOAD_TEMP_SUFFIX.size() - suffix.size() -
                            kTempNameDigestLength - 1;
        temp = path.substr(0, path.size() - name.size());
        temp += utf8_prefix(name, room);
        temp += "-" + digest + std::string(DOWNLOAD_TEMP_SUFFIX);
    }
    return DownloadTempPaths{temp, path + suffix, temp + suffix};
}

Status download_file_from_server(const FileDownloadRequest& request) {
    // On any failure both temporary files are removed and their own errors are ignored, so the
    // caller sees the download's error. The working path and its job-info file are left alone.
    Status done = download_once(request);
    if (!done) {
        const DownloadTempPaths paths = download_temp_paths(request.localPath);
        (void)unlink_one(paths.tempPath);
        (void)unlink_one(paths.tempInfoPath);
        return done;
    }
    append_worker_log_line(request.connection, request.workerId, request.job,
                           "Download and verification complete");
    return {};
}

// Each file is removed independently, and only when present, so a missing pair logs nothing and
// one failed removal does not stop the other.
void clean_up_download_temp_files(const std::string& path, const Logger& logger) {
    const DownloadTempPaths paths = download_temp_paths(path);
    if (exists_as_entry(paths.tempPath)) {
        if (Status removed = unlink_one(paths.tempPath); removed)
            log_info(logger, "Cleaned up temp file: " + paths.tempPath);
        else
            log_warn(logger, fmt::format("Failed to clean up temp file {}: {}", paths.tempPath,
                                         removed.error()));
    }
    if (exists_as_entry(paths.tempInfoPath)) {
        if (Status removed = unlink_one(paths.tempInfoPath); removed)
            log_info(logger, "Cleaned up temp info file: " + paths.tempInfoPath);
        else
            log_warn(logger, fmt::format("Failed to clean up temp info file {}: {}",
                                         paths.tempInfoPath, removed.error()));
    }
}

}  // namespace vornu
