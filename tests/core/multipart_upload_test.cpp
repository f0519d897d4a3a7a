/*
 * Tests upload_file_multipart against a FakeServerSession that records every request, including
 * the parsed multipart parts and a hash of each file. make_clip builds a real media file with
 * ffmpeg, and request_for fills a request aimed at the fake server with fixed IDs that later
 * checks compare in the body. RecordedWaits stands in for the sleeper, so retry pauses are
 * recorded instead of slept and the backoff can be asserted at once. The cases cover a streamed
 * chunked body, the exact byte layout, name sanitising, reply statuses, retries with doubling
 * waits, a stop during a pause and local file errors.
 */
#include "core/multipart_upload.h"

#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/process/child_process.h"
#include "core/sha256.h"
#include "tests/support/fake_server.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

using namespace std::chrono_literals;
using test::FakeServerSession;
using test::recorded_header_values;
using test::TempDir;

// Each test registers its replies on this path and request_for aims every upload at it, so the
// fake server matches them.
constexpr const char* kUploadPath = "/api/v2/file/upload";

// Encodes a 4 second test pattern and a sine tone into matroska; a failed run is only an EXPECT,
// so the path is still returned and the caller's size ASSERT stops the test.
std::filesystem::path make_clip(const TempDir& dir) {
    const auto clip = dir.path() / "clip.mkv";
    SpawnOptions ffmpeg;
    ffmpeg.program = "/usr/bin/ffmpeg";
    ffmpeg.args = {
        "-hide_banner", "-loglevel", "error",      "-y",
        "-f",           "lavfi",     "-i",         "testsrc=duration=4:size=640x480:rate=25",
        "-f",           "lavfi",     "-i",         "sine=duration=4",
        "-c:v",         "mpeg4",     "-c:a",       "aac",
        "-f",           "matroska",  clip.string()};
    auto run = run_captured(ffmpeg, 120s);
    // When the child could not be run the message is the error text; otherwise it is the child's
    // captured stderr.
    EXPECT_TRUE(run.ok() && run->status.success()) << (run ? run->err : run.error());
    return clip;
}

// The error_code overload keeps file_size from throwing on a missing path; std::filesystem then
// returns the all-ones size, which the missing-file test passes on unchanged.
UploadFileRequest request_for(const FakeServerSession& server, const std::string& local,
                              uint64_t attempts) {
    UploadFileRequest request;
    request.filePath = "/media/show/clip.mkv";
    request.localPath = local;
    std::error_code ec;
    request.fileSize = std::filesystem::file_size(local, ec);
    request.nodeID = "node-1";
    request.workerID = "worker-2";
    request.reqID = "req-3";
    request.url = server.base_url() + kUploadPath;
    request.apiKey = "key-4";
    // Tests pass 0, 1, 2 or 5 here; the test that passes 0 expects five attempts.
    request.attempts = attempts;
    return request;
}

// The sleeper captures this, so the RecordedWaits must outlive the upload call that uses it.
struct RecordedWaits {
    std::vector<std::chrono::milliseconds> waits;
    Sleeper sleeper() {
        return [this](std::chrono::milliseconds wait) { waits.push_back(wait); };
    }
};

// rawHeaders keeps each [name, value] pair in arrival order with its original case, so the order
// of the node's own headers can be checked.
std::vector<std::string> header_names(const Json& record) {
    std::vector<std::string> names;
    for (const auto& pair : record["rawHeaders"])
        names.push_back(pair[0]);
    return names;
}

TEST(MultipartUpload, RealClipArrivesStreamedWithItsFieldsInOrder) {
    TempDir dir;
    const auto clip = make_clip(dir);
    // More than four read buffers of data means the body goes out over several reads, and the
    // server-side sha256 proves they joined in order.
    ASSERT_GT(std::filesystem::file_size(clip), 4u * UPLOAD_READ_BYTES);
    FakeServerSession server;
    server.receive_uploads(kUploadPath);
    server.set_reply("POST", kUploadPath, {{"status", 200}, {"body", "ok"}});

    RecordedWaits waits;
    auto request = request_for(server, clip.string(), 5);
    // The first attempt succeeds, so the sleeper must never be called.
    auto status = upload_file_multipart(request, std::nullopt, waits.sleeper());
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_TRUE(waits.waits.empty());

    Json record = server.requests().at(0);
    EXPECT_EQ(record["method"], "POST");
    EXPECT_EQ(record["path"], kUploadPath);
    // Chunked and without Content-Length: the body is streamed rather than sized up front.
    EXPECT_EQ(recorded_header_values(record, "transfer-encoding"),
              std::vector<std::string>{"chunked"});
    EXPECT_TRUE(recorded_header_values(record, "content-length").empty());
    // The node's own headers keep their order.
    std::vector<std::string> ours;
    // The match is case-sensitive, since raw names keep their case; headers the HTTP library adds
    // are left out.
    for (const auto& name : header_names(record)) {
        if (name == "x-api-key" || name == "Content-Type" || name == "x-vornu-request-source")
            ours.push_back(name);
    }
    EXPECT_EQ(ours,
              (std::vector<std::string>{"x-api-key", "Content-Type", "x-vornu-request-source"}));
    EXPECT_EQ(recorded_header_values(record, "x-api-key"), std::vector<std::string>{"key-4"});
    EXPECT_EQ(recorded_header_values(record, "x-vornu-request-source"),
              std::vector<std::string>{"node"});
    const std::string content_type = recorded_header_values(record, "content-type").at(0);
    // The boundary is the fixed prefix, this process id and a run of digits, as
    // make_multipart_boundary builds below.
    EXPECT_TRUE(std::regex_match(content_type,
                                 std::regex("multipart/form-data; boundary=vornu-vask-boundary-" +
                                            std::to_string(getpid()) + "-[0-9]+")))
        << content_type;

    const Json& upload = record["upload"];
    EXPECT_EQ(upload["complete"], true);
    // Text fields arrive in this order, with fileSize as a decimal string.
    EXPECT_EQ(upload["fields"],
              Json::parse(R"([["filePath","/media/show/clip.mkv"],["fileSize",")" +
                          std::to_string(request.fileSize) +
                          R"("],["nodeID","node-1"],["workerID","worker-2"],["reqID","req-3"]])"));
    ASSERT_EQ(upload["files"].size(), 1u);
    const Json& file = upload["files"][0];
    EXPECT_EQ(file["name"], "file");
    EXPECT_EQ(file["filename"], "clip.mkv");
    // The second header of the file part must name the octet-stream type.
    EXPECT_EQ(file["headers"][1], Json::array({"Content-Type", "application/octet-stream"}));
    EXPECT_EQ(file["size"], request.fileSize);
    EXPECT_EQ(file["sha256"], sha256_file_hex(clip).value());
}

TEST(MultipartUpload, BodyIsByteExactAndOnlyNamesAreSanitised) {
    TempDir dir;
    // An empty file whose name holds a quote, CR and LF; only the file name in the body is
    // sanitised.
    const auto local = dir.write_file("a\"b\r\nc.bin", "");  // empty file, awkward name
    FakeServerSession server;
    server.set_reply("POST", kUploadPath, {{"status", 204}});
    auto request = request_for(server, local.string(), 1);
    request.filePath = "line\r\nbreak \"kept\"";
    // The file is empty, yet 77 must appear: fileSize is not checked against the disk.
    request.fileSize = 77;  // sent as given
    ASSERT_TRUE(upload_file_multipart(request, std::nullopt).ok());

    Json record = server.requests().at(0);
    const std::string content_type = recorded_header_values(record, "content-type").at(0);
    // The boundary is everything after the first '=' of the content type.
    const std::string boundary = content_type.substr(content_type.find('=') + 1);
    // Rebuilds one text part exactly as the upload must write it: delimiter, disposition, blank
    // line, value, CRLF.
    auto field = [&](const std::string& name, const std::string& value) {
        return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name +
               "\"\r\n\r\n" + value + "\r\n";
    };
    // filePath keeps its CR, LF and quotes, while the filename turns each of the quote, CR and LF
    // into '_', giving a_b__c.bin; the empty content leaves the blank line directly followed by
    // the closing boundary.
    const std::string expected =
        field("filePath", "line\r\nbreak \"kept\"") + field("fileSize", "77") +
        field("nodeID", "node-1") + field("workerID", "worker-2") + field("reqID", "req-3") + "--" +
        boundary +
        "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a_b__c.bin\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n" +
        "\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(record["body"], expected);
}

TEST(MultipartUpload, FileNameIsTheLastComponentOrAPlaceholder) {
    // A trailing slash or "." gives the parent's name; root, empty input, a path ending in "..",
    // and the raw-byte case all give upload.bin; quote, CR and LF become '_'.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/a/b/clip.mkv", "clip.mkv"},
        {"clip.mkv", "clip.mkv"},
        {"/a/b/", "b"},
        {"/a/b/.", "b"},
        {"/", "upload.bin"},
        {"", "upload.bin"},
        {"/a/..", "upload.bin"},
        {std::string("/a/\xff\xfe.mkv"), "upload.bin"},
        {"/a/x\"y\rz\n.mkv", "x_y_z_.mkv"},
    };
    for (const auto& [path, name] : cases)
        EXPECT_EQ(multipart_file_name(path), name) << path;
    // The boundary ends in nanoseconds since the epoch: 1234567ns gives 1234567, and a time 5 s
    // before the epoch gives 0.
    EXPECT_EQ(make_multipart_boundary(42, std::chrono::system_clock::time_point(1234567ns)),
              "vornu-vask-boundary-42-1234567");
    EXPECT_EQ(make_multipart_boundary(42, std::chrono::system_clock::time_point(-5s)),
              "vornu-vask-boundary-42-0");
}

TEST(MultipartUpload, ReplyStatusesGiveTheirTexts) {
    TempDir dir;
    const auto local = dir.write_file("f.bin", "data");
    struct Case {
        Json reply;
        std::optional<std::string> error;
    };
    // 200 and 204 succeed; the 302 carries a Location, yet the expected result is a failure text
    // that includes its body, while 404 and 500 give only the status.
    const std::vector<Case> cases = {
        {{{"status", 200}, {"body", "ok"}}, std::nullopt},
        {{{"status", 204}}, std::nullopt},
        {{{"status", 302}, {"body", "moved"}, {"headers", {{"Location", "/x"}}}},
         "Upload failed with status 302: moved"},
        {{{"status", 404}, {"body", "nope"}}, "HTTP 404"},
        {{{"status", 500}, {"body", "boom"}}, "HTTP 500"},
    };
    for (const auto& c : cases) {
        // A fresh server for each case, so recorded requests and replies never mix.
        FakeServerSession server;
        server.set_reply("POST", kUploadPath, c.reply);
        testing::internal::CaptureStderr();
        auto status = upload_file_multipart(request_for(server, local.string(), 1), std::nullopt);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status.ok(), !c.error) << c.reply.dump();
        if (c.error) {
            EXPECT_EQ(status.error(), *c.error);
            // One attempt: no WARN lines, only the final ERROR line.
            EXPECT_EQ(err, "Upload file \"" + local.string() + "\" failed after 1 attempts\n");
        }
    }
}

TEST(MultipartUpload, ServerErrorIsRetriedWithDoublingWaitsThenFails) {
    TempDir dir;
    const auto local = dir.write_file("f.bin", "data");
    FakeServerSession server;
    server.set_reply("POST", kUploadPath, {{"status", 500}, {"body", "boom"}});
    RecordedWaits waits;
    testing::internal::CaptureStderr();
    auto status = upload_file_multipart(request_for(server, local.string(), 0), std::nullopt,
                                        waits.sleeper());
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "HTTP 500");
    // Waits start at 1000 ms and double after each failure, one fewer than the five attempts.
    EXPECT_EQ(waits.waits,
              (std::vector<std::chrono::milliseconds>{1000ms, 2000ms, 4000ms, 8000ms}));

    const std::string label = "Upload file \"" + local.string() + "\"";
    std::string expected;
    for (int n = 1; n <= 4; ++n) {
        // 1000 << (n - 1) gives the doubling wait, e.g. n = 3 gives 4000 ms.
        expected += fmt::format("{} failed (attempt {}/5), retrying in {}ms...\nError: HTTP 500\n",
                                label, n, 1000 << (n - 1));
    }
    expected += label + " failed after 5 attempts\n";
    EXPECT_EQ(err, expected);

    // Every attempt made its own boundary.
    Json records = server.requests();
    ASSERT_EQ(records.size(), 5u);
    std::set<std::string> boundaries;
    for (const auto& record : records)
        boundaries.insert(recorded_header_values(record, "content-type").at(0));
    // Five distinct Content-Type values mean each attempt built a new boundary.
    EXPECT_EQ(boundaries.size(), 5u);
}

TEST(MultipartUpload, RecoversOnALaterAttempt) {
    TempDir dir;
    const auto local = dir.write_file("f.bin", "data");
    FakeServerSession server;
    // Queued replies are served first, so two 503s precede the standing 200: three requests, with
    // waits of 1000 and 2000 ms.
    server.queue_replies("POST", kUploadPath, {{{"status", 503}}, {{"status", 503}}});
    server.set_reply("POST", kUploadPath, {{"status", 200}});
    RecordedWaits waits;
    testing::internal::CaptureStderr();
    auto status = upload_file_multipart(request_for(server, local.string(), 5), std::nullopt,
                                        waits.sleeper());
    // Output is captured only to keep it off the console; it is not checked.
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(status.ok());
    EXPECT_EQ(waits.waits, (std::vector<std::chrono::milliseconds>{1000ms, 2000ms}));
    EXPECT_EQ(server.requests().size(), 3u);
}

// A worker's stop during the pause after a failed attempt ends the upload
// there: the pause goes in short slices and no other attempt is sent.
TEST(MultipartUpload, AStopDuringThePauseAfterAFailedAttemptSendsNoOther) {
    TempDir dir;
    const auto local = dir.write_file("f.bin", "data");
    FakeServerSession server;
    server.set_reply("POST", kUploadPath, {{"status", 500}, {"body", "boom"}});
    RecordedWaits waits;
    auto request = request_for(server, local.string(), 5);
    // Becomes true once two pause slices are recorded, so the pause after the first failure ends
    // there and no second request is sent.
    request.stopRequested = [&waits] { return waits.waits.size() >= 2; };
    testing::internal::CaptureStderr();
    auto status = upload_file_multipart(request, std::nullopt, waits.sleeper());
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "HTTP 500");
    EXPECT_EQ(waits.waits, std::vector<std::chrono::milliseconds>(2, STOPPABLE_PAUSE_SLICE));
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(MultipartUpload, LocalFileFailuresGiveTheSystemText) {
    TempDir dir;
    FakeServerSession server;
    server.set_reply("POST", kUploadPath, {{"status", 200}});
    RecordedWaits waits;
    testing::internal::CaptureStderr();
    auto missing =
        upload_file_multipart(request_for(server, (dir.path() / "missing.bin").string(), 2),
                              std::nullopt, waits.sleeper());
    // A folder opens but fails on the first read, while the request is sent.
    auto folder = upload_file_multipart(request_for(server, dir.str(), 1), std::nullopt);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory");
    EXPECT_NE(err.find("Error: No such file or directory\n"), std::string::npos) << err;
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error(), "Is a directory");
    // Only the missing-file upload, with two attempts, pauses once between them.
    EXPECT_EQ(waits.waits, std::vector<std::chrono::milliseconds>{1000ms});
}

}  // namespace
}  // namespace vornu
