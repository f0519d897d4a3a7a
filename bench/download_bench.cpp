// Download throughput of one file through the node's working-file download.
//
//   download_bench <server-url> <local-path>
//
// One attempt of download_file_from_server for "/bench/big.bin" (64 KiB
// reads, each written before the next, the temporary file renamed at the
// end). Prints "<bytes> <seconds> <MB/s>".
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "node/workers/item_files/download_file_from_server.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: download_bench <server-url> <local-path>\n");
        return 2;
    }
    auto connection = vornu::parse_server_url(argv[1], "bench-key");
    if (!connection) {
        std::fprintf(stderr, "bad url: %s\n", connection.error().c_str());
        return 2;
    }
    const vornu::Json job = {{"jobId", "bench-job"}};
    const auto start = std::chrono::steady_clock::now();
    const vornu::Status done = vornu::download_file_from_server({.connection = *connection,
                                                                 .localPath = argv[2],
                                                                 .serverPath = "/bench/big.bin",
                                                                 .nodeID = "bench-node",
                                                                 .workerId = "bench-worker",
                                                                 .job = job,
                                                                 .progressSink = {}});
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!done) {
        std::fprintf(stderr, "download failed: %s\n", done.error().c_str());
        return 1;
    }
    const auto bytes = std::filesystem::file_size(argv[2]);
    std::printf("%llu %.3f %.1f\n", static_cast<unsigned long long>(bytes), seconds,
                static_cast<double>(bytes) / 1048576.0 / seconds);
    return 0;
}
