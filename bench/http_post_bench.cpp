// Requests per second of small JSON posts through the node's server client.
//
//   http_post_bench <serverURL> <path> <count>
//
// Each post is one post_json_once call: a new connection, the node's fixed
// headers, the whole reply read. Prints "<count> <seconds> <requests/s>".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "node/utils/json_posts.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: http_post_bench <serverURL> <path> <count>\n");
        return 2;
    }
    auto connection = vornu::parse_server_url(argv[1], "bench-key");
    if (!connection) {
        std::fprintf(stderr, "%s\n", connection.error().c_str());
        return 2;
    }
    const std::string path = argv[2];
    const long count = std::strtol(argv[3], nullptr, 10);
    if (count <= 0) return 2;

    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) {
        vornu::Json body = {{"n", i}, {"name", "bench"}, {"ok", true}};
        auto reply = vornu::post_json_once(*connection, path, body, std::chrono::seconds(30));
        if (!reply || reply->status != 200) {
            std::fprintf(stderr, "post %ld failed: %s\n", i,
                         reply ? ("status " + std::to_string(reply->status)).c_str()
                               : reply.error().c_str());
            return 1;
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%ld %.3f %.1f\n", count, seconds, static_cast<double>(count) / seconds);
    return 0;
}
