// Download and unpacking of a build archive through the update steps' own
// routines.
//
//   update_download_bench <url> <sha256> <work folder>
//
// Times download_update_file (streamed to disk with its SHA-256 checked
// against <sha256>, plain-fetch limits) and then the unpacking on its named
// thread. Prints "<bytes> <download seconds> <unzip seconds>" as the last line
// (the log lines come first).
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "core/logger.h"
#include "node/auto_updates/download_update_file.h"
#include "node/auto_updates/update_step_bodies.h"
#include "node/utils/plain_fetch.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: update_download_bench <url> <sha256> <work folder>\n");
        return 2;
    }
    const std::filesystem::path work = argv[3];
    const std::filesystem::path archive = work / "downloaded.zip";
    vornu::Logger logger = vornu::new_logger_env_only((work / "bench.log").string());

    auto start = std::chrono::steady_clock::now();
    auto downloaded =
        vornu::download_update_file(argv[1], archive, logger, vornu::plain_fetch_limits(), argv[2]);
    const double download = seconds_since(start);
    if (!downloaded) {
        std::fprintf(stderr, "download failed: %s\n", downloaded.error().c_str());
        return 1;
    }
    start = std::chrono::steady_clock::now();
    auto unpacked = vornu::unzip_update_archive(archive, work / "unzipped", logger);
    const double unzip = seconds_since(start);
    if (!unpacked) {
        std::fprintf(stderr, "unzip failed: %s\n", unpacked.error().c_str());
        return 1;
    }
    std::printf("%llu %.3f %.3f\n",
                static_cast<unsigned long long>(std::filesystem::file_size(archive)), download,
                unzip);
    return 0;
}
