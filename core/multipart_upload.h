// Multipart file upload: how a node that does not see the library's storage
// returns a finished file to the server ("{serverURL}/api/v2/file/upload").
//
// One POST per attempt with a multipart/form-data body assembled here: five
// text fields, then the file streamed from disk in reads of at most 16 KiB
// (never held in memory), sent with chunked transfer coding. Each attempt is
// independent (fresh boundary, file opened again, own HTTP client); failed
// attempts are repeated after 1, 2, 4, 8 ... seconds. Runs wholly on the
// calling worker thread, waits included; calls share no state, so several
// workers may upload at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/http_client.h"
#include "core/logger.h"
#include "core/result.h"
#include "core/sleeper.h"

namespace vornu {

inline constexpr std::chrono::milliseconds UPLOAD_TIMEOUT{7200000};
inline constexpr std::chrono::milliseconds UPLOAD_FIRST_RETRY_WAIT{1000};
inline constexpr uint64_t UPLOAD_DEFAULT_ATTEMPTS = 5;
inline constexpr size_t UPLOAD_READ_BYTES = 16384;

struct UploadFileRequest {
    std::string filePath;   // the file's path as the server knows it
    std::string localPath;  // the file on the node that is read and sent
    uint64_t fileSize = 0;  // sent as given, not measured again
    std::string nodeID;
    std::string workerID;
    std::string reqID;
    std::string url;        // the complete upload URL
    std::string apiKey;     // sent also when empty
    uint64_t attempts = 0;  // 0 means UPLOAD_DEFAULT_ATTEMPTS
    // When set and true, the attempt in flight ends within HTTP_STOP_POLL, a
    // pause after a failed one within STOPPABLE_PAUSE_SLICE, and no other
    // attempt follows (a worker's kill or cancel).
    std::function<bool()> stopRequested;
};

// Sends the file; the error is the last attempt's: the system's text when the
// file cannot be opened or read, "HTTP {status}" for a 4xx or 5xx reply,
// "Upload failed with status {status}: {body}" for another status outside
// 2xx, else the HTTP client's text. Without a logger the retry messages go to
// standard error.
Status upload_file_multipart(const UploadFileRequest& request, const std::optional<Logger>& logger,
                             const Sleeper& sleep = real_sleep);

// "vornu-vask-boundary-{pid}-{nanoseconds since 1970}" (0 before 1970).
std::string make_multipart_boundary(uint32_t pid, std::chrono::system_clock::time_point now);

// Carriage returns, line feeds and double quotes become "_".
std::string sanitize_multipart_name(std::string_view name);

// The last component of the local path, sanitised; "upload.bin" when there is
// none (a root, "..") or it is not valid UTF-8.
std::string multipart_file_name(std::string_view local_path);

// Appends "--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"\r\n\r\n{value}\r\n".
void write_multipart_text_field(std::string& out, std::string_view boundary, std::string_view name,
                                std::string_view value);

// The five text fields and the file part's header of one attempt.
std::string build_multipart_preamble(const UploadFileRequest& request, std::string_view boundary);

// The streaming body of one attempt: the preamble, the file's bytes, the
// closing "\r\n--{boundary}--\r\n". Owns the open file.
class MultipartBodyReader {
  public:
    MultipartBodyReader(std::string boundary, std::string preamble, int fd);
    ~MultipartBodyReader();
    MultipartBodyReader(const MultipartBodyReader&) = delete;
    MultipartBodyReader& operator=(const MultipartBodyReader&) = delete;

    // Fills the buffer; 0 at the end of the body, or the file's read error.
    HttpResult<size_t> read_multipart_body(char* buffer, size_t size);

  private:
    std::string boundary_;
    std::string preamble_;
    size_t preamble_at_ = 0;
    int fd_ = -1;
    bool file_done_ = false;
    std::string closing_;
    size_t closing_at_ = 0;
};

// One WARN line through the logger, else the message on standard error.
void log_upload_warning(const std::optional<Logger>& logger, std::string_view message);

}  // namespace vornu
