// One cache-cleaning pass over a large cache, next to `find` listing the same
// tree.
//
//   cache_clean_bench [files] [folders] [markers] [staged]
//
// Builds <tmp>/cache with `files` files spread over `folders` folders, the
// first `markers` of them with a job marker naming one of 2 x `staged` jobs,
// and `staged` staged jobs. Each side runs in a child of its own, three times
// alternating; the best wall and CPU times and the largest peak RSS of each
// are shown with their ratios. The pass is the file-system half (the server's lists are
// built in memory), and being a first pass it deletes nothing. The tree is
// removed at the end.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "node/cache_clean/cache_clean.h"

namespace {

namespace fs = std::filesystem;

struct Run {
    double seconds = 0;
    long peak_rss_kib = 0;
    double cpu_seconds = 0;  // user + system
};

double seconds_of(const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

// Runs `body` in a child; its wall time as seen from here and its peak RSS.
template <class Body>
Run in_child(Body body) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "child failed\n");
        std::exit(1);
    }
    return {seconds, usage.ru_maxrss, seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime)};
}

}  // namespace

int main(int argc, char** argv) {
    const long files = argc > 1 ? std::atol(argv[1]) : 100000;
    const long folders = argc > 2 ? std::atol(argv[2]) : 1000;
    const long markers = argc > 3 ? std::atol(argv[3]) : 5000;
    const long staged_count = argc > 4 ? std::atol(argv[4]) : 1000;

    std::string work = (fs::temp_directory_path() / "vornu-cache-bench-XXXXXX").string();
    if (!mkdtemp(work.data())) return 1;
    const std::string root = work + "/cache";
    for (long i = 0; i < files; ++i) {
        const std::string folder = root + "/f" + std::to_string(i % folders);
        if (i < folders) fs::create_directories(folder);
        const std::string file = folder + "/file" + std::to_string(i) + ".mkv";
        std::ofstream(file) << "x";
        if (i < markers) {
            std::ofstream(file + ".vornu")
                << R"({"jobId":"job-)" << (i % (2 * staged_count)) << R"("})";
        }
    }
    std::vector<vornu::Json> staged;
    for (long i = 0; i < staged_count; ++i)
        staged.push_back(vornu::Json{{"job", {{"jobId", "job-" + std::to_string(i)}}}});
    const vornu::JobIdSet job_ids = vornu::collect_staged_job_ids(staged);
    const vornu::Logger logger = vornu::new_logger_env_only(work + "/bench.log");

    // What a child of this program holds before it does anything.
    const Run at_rest = in_child([] { return 0; });
    Run best_pass{1e9, 0, 1e9};
    Run best_find{1e9, 0, 1e9};
    for (int round = 0; round < 3; ++round) {
        const Run pass = in_child([&] {
            vornu::CacheCleanerState state;
            vornu::clean_node_caches(root, {}, job_ids, state, logger);
            return state.strike_counts.size() == static_cast<size_t>(files + markers) ? 0 : 1;
        });
        const Run find = in_child([&] {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            execlp("find", "find", root.c_str(), "-type", "f", static_cast<char*>(nullptr));
            return 127;
        });
        best_pass.seconds = std::min(best_pass.seconds, pass.seconds);
        best_pass.cpu_seconds = std::min(best_pass.cpu_seconds, pass.cpu_seconds);
        best_find.cpu_seconds = std::min(best_find.cpu_seconds, find.cpu_seconds);
        best_pass.peak_rss_kib = std::max(best_pass.peak_rss_kib, pass.peak_rss_kib);
        best_find.seconds = std::min(best_find.seconds, find.seconds);
        best_find.peak_rss_kib = std::max(best_find.peak_rss_kib, find.peak_rss_kib);
    }
    fs::remove_all(work);

    std::printf("cache of %ld files in %ld folders, %ld markers, %ld staged jobs\n", files, folders,
                markers, staged_count);
    std::printf("%-28s %10s %12s %14s\n", "", "seconds", "CPU seconds", "peak RSS MiB");
    std::printf("%-28s %10.3f %12.3f %14.1f\n", "node (one cleaning pass)", best_pass.seconds,
                best_pass.cpu_seconds, best_pass.peak_rss_kib / 1024.0);
    std::printf("%-28s %10s %12s %14.1f\n", "node child at rest", "", "",
                at_rest.peak_rss_kib / 1024.0);
    std::printf("%-28s %10.3f %12.3f %14.1f\n", "find -type f", best_find.seconds,
                best_find.cpu_seconds, best_find.peak_rss_kib / 1024.0);
    std::printf(
        "ratio node/find: time %.2f, CPU %.2f, peak RSS %.2f (best times and largest RSS "
        "of 3 runs)\n",
        best_pass.seconds / best_find.seconds, best_pass.cpu_seconds / best_find.cpu_seconds,
        static_cast<double>(best_pass.peak_rss_kib) / best_find.peak_rss_kib);
    return 0;
}
