// Upload throughput of one file through the node's multipart upload.
//
//   upload_bench <url> <file>
//
// One attempt of upload_file_multipart (five fields, the file streamed in
// 16 KiB reads, chunked coding). Prints "<bytes> <seconds> <MB/s>".
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "core/multipart_upload.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: upload_bench <url> <file>\n");
        return 2;
    }
    vornu::UploadFileRequest request;
    request.url = argv[1];
    request.localPath = argv[2];
    request.filePath = request.localPath;
    request.fileSize = std::filesystem::file_size(request.localPath);
    request.nodeID = "bench-node";
    request.workerID = "bench-worker";
    request.reqID = "bench-req";
    request.apiKey = "bench-key";
    request.attempts = 1;

    const auto start = std::chrono::steady_clock::now();
    auto status = vornu::upload_file_multipart(request, std::nullopt);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!status) {
        std::fprintf(stderr, "upload failed: %s\n", status.error().c_str());
        return 1;
    }
    std::printf("%llu %.3f %.1f\n", static_cast<unsigned long long>(request.fileSize), seconds,
                static_cast<double>(request.fileSize) / 1048576.0 / seconds);
    return 0;
}
