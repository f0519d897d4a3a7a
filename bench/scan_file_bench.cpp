// A full scan of the application's test clip (all four reads), broken down by
// read, next to running ffprobe, exiftool and mediainfo directly. The scan
// runs its reads side by side, so its figure is set beside both the sum of
// the three tools and the slowest of them: once as a lone scan, which starts
// its runner itself, and once as a worker thread's scans come, one after
// another with the runner of each started while the step before it ran.
//
//   scan_file_bench [runs] [media file]
//
// The media file defaults to the staged test clip. The exiftool and mediainfo
// reads go through the scanner tool runner (a Node.js process per read, which
// then runs the tool), so their figures include the runtime's start. No
// ccextractor is packaged for this platform: the caption read runs a stand-in
// (one bash process) that reports a caption marker at once, so its figure is
// the read's own overhead (start, 20 ms polls, clean-up walk), not the tool's.
// "Direct" is the tool run through the node's child layer with its output
// collected: ffprobe with the scan's arguments, "exiftool -json FILE" and
// "mediainfo --Output=JSON FILE", as the runner runs them. "Runtime" is the
// same tool started by a bare script of the runtime (one process start, one
// execFile, the output written back): the floor of a read through the runner.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/env.h"
#include "core/file_scanner/run_cc_extractor.h"
#include "core/file_scanner/run_exif_tool.h"
#include "core/file_scanner/run_ffprobe.h"
#include "core/file_scanner/run_media_info.h"
#include "core/file_scanner/scan_file.h"
#include "core/file_scanner/scanner_tool_paths.h"
#include "core/json.h"
#include "core/plugin_runner_bridge/standby_runner.h"
#include "core/process/child_process.h"

namespace {

using Clock = std::chrono::steady_clock;

double median_ms(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    const size_t n = samples.size();
    return n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
}

// Median wall time of `runs` calls, with an untimed pause before each when
// given; false from a call stops the bench.
bool time_runs(int runs, const std::function<bool()>& call, double& median,
               std::chrono::milliseconds pause = {}) {
    std::vector<double> samples;
    for (int i = 0; i < runs; ++i) {
        std::this_thread::sleep_for(pause);
        const auto start = Clock::now();
        if (!call()) return false;
        samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    median = median_ms(samples);
    return true;
}

constexpr std::chrono::milliseconds kStepBetweenScans{300};

// Median wall time of each call over `runs` rounds, the calls taken in turn
// within a round, each after an untimed pause: this machine's speed drifts
// from minute to minute, and figures set beside each other should share it.
bool time_rounds(int runs, const std::vector<std::function<bool()>>& calls,
                 std::vector<double>& medians, std::chrono::milliseconds pause) {
    std::vector<std::vector<double>> samples(calls.size());
    for (int i = 0; i < runs; ++i) {
        for (size_t c = 0; c < calls.size(); ++c) {
            std::this_thread::sleep_for(pause);
            const auto start = Clock::now();
            if (!calls[c]()) return false;
            samples[c].push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
    }
    medians.clear();
    for (auto& each : samples)
        medians.push_back(median_ms(std::move(each)));
    return true;
}

bool run_direct(const std::string& program, std::vector<std::string> args) {
    vornu::SpawnOptions options;
    options.program = program;
    options.args = std::move(args);
    options.stdin_mode = vornu::Stdio::Null;
    auto run = vornu::run_captured(options, std::chrono::minutes(5));
    return run && !run->timed_out && run->status.success() && !run->out.empty();
}

// The tool through the script runtime, without the runner: the runtime starts,
// runs the tool once and writes its output back.
bool run_through_runtime(const std::filesystem::path& runtime, const std::string& tool,
                         const std::vector<std::string>& args) {
    std::string list;
    for (const std::string& arg : args)
        list += (list.empty() ? "" : ",") + vornu::Json(arg).dump();
    const std::string script = "require('child_process').execFile(" + vornu::Json(tool).dump() +
                               ", [" + list +
                               "], { maxBuffer: 1 << 30 }, (e, out) => { if (e) process.exit(1); "
                               "process.stdout.write(out); });";
    return run_direct(runtime.string(), {"-e", script});
}

std::string write_ccextractor_stand_in(const std::filesystem::path& dir) {
    const auto fifo = dir / "never";
    mkfifo(fifo.c_str(), 0600);
    const auto script = dir / "ccextractor";
    std::ofstream(script) << "#!/bin/bash\n"
                             "if [ \"$1\" = --version ]; then echo 'CCExtractor 0.96'; exit 0; fi\n"
                             "printf 'Caption block\\n' >&2\n"
                             "exec 3<> '"
                          << fifo.string() << "'\nread -t 5 -u 3 _\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return script.string();
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 10;
    if (runs <= 0) return 2;
    const std::filesystem::path app = VORNU_BENCH_APP_DIR;
    const std::string file =
        argc > 2 ? argv[2] : (app / "assets/app/testfiles/h264-CC.mkv").string();

    char tmpl[] = "/tmp/vornu-scan-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::filesystem::path temp = tmpl;
    const std::string ccextractor = write_ccextractor_stand_in(temp);
    vornu::env_set("vornuConfig", R"({"ffprobePath":"/usr/bin/ffprobe","ccextractorPath":")" +
                                      ccextractor + "\"}");
    vornu::ScanContext context;
    context.paths.appRootDir = app;
    context.paths.runtimeExePath = app / "runtime" / "Vornu_Node_Runtime";
    context.logger = vornu::new_logger_env_only("/dev/null");
    vornu::IscanTypes all;
    all.mediaInfoScan = all.exifToolScan = all.closedCaptionScan = true;
    const vornu::ScanSettings settings{};

    const auto probe_args = vornu::ffprobe_arguments(file, false);
    struct Row {
        const char* read;
        std::function<bool()> node;
        std::function<bool()> direct;
        std::function<bool()> runtime;
        double node_ms = 0;
        double direct_ms = 0;
        double runtime_ms = 0;
    };
    std::vector<Row> rows = {
        {"ffprobe", [&] { return vornu::run_ffprobe(file, false, context).ok(); },
         [&] { return run_direct("/usr/bin/ffprobe", probe_args); }, nullptr},
        {"exiftool", [&] { return vornu::run_exif_tool(file, context).ok(); },
         [&] {
             return run_direct("exiftool", {"-json", file});
         },
         [&] {
             return run_through_runtime(context.paths.runtimeExePath, "exiftool", {"-json", file});
         }},
        {"mediainfo", [&] { return vornu::run_media_info(file, context).ok(); },
         [&] {
             return run_direct("mediainfo", {"--Output=JSON", file});
         },
         [&] {
             return run_through_runtime(context.paths.runtimeExePath, "mediainfo",
                                        {"--Output=JSON", file});
         }},
        {"closed captions (stand-in)",
         [&] {
             auto found = vornu::run_cc_extractor(file, context);
             return found.ok() && *found;
         },
         nullptr, nullptr},
    };
    // The floor of any side-by-side scan on this machine: the three tools
    // started at once, directly, each waited for on a thread of its own.
    const auto three_at_once = [&] {
        bool ok[3] = {false, false, false};
        std::thread exif([&] { ok[1] = run_direct("exiftool", {"-json", file}); });
        std::thread info([&] { ok[2] = run_direct("mediainfo", {"--Output=JSON", file}); });
        ok[0] = run_direct("/usr/bin/ffprobe", probe_args);
        exif.join();
        info.join();
        return ok[0] && ok[1] && ok[2];
    };
    double full_ms = 0;
    const auto full_scan = [&] {
        const vornu::Json record = vornu::scan_file(file, "", "", settings, all, context);
        for (const auto& [read, status] : record["scannerReads"].items()) {
            if (status != "success") {
                std::fprintf(stderr, "%s: %s\n", read.c_str(), status.dump().c_str());
                return false;
            }
        }
        return true;
    };

    // Warm-up: one of each, so that programs and the file are in the page cache.
    bool ok = full_scan();
    for (const Row& row : rows) {
        ok = ok && row.node() && (!row.direct || row.direct()) && (!row.runtime || row.runtime());
    }
    if (!ok) {
        std::fprintf(stderr, "a read does not work on %s\n", file.c_str());
        return 1;
    }
    for (Row& row : rows) {
        if (!time_runs(runs, row.node, row.node_ms)) return 1;
        if (row.direct && !time_runs(runs, row.direct, row.direct_ms)) return 1;
        if (row.runtime && !time_runs(runs, row.runtime, row.runtime_ms)) return 1;
    }
    if (!time_runs(runs, full_scan, full_ms)) return 1;
    double at_once_ms = 0;
    if (!time_runs(runs, three_at_once, at_once_ms)) return 1;
    // As a worker thread scans: each scan's runner started while the step
    // before it ran. The pause stands for that step; an item's steps between
    // two scans (a plugin call, a tool run) take longer. The tools run
    // directly, and all three at once, in the same rounds.
    std::vector<double> round_ms;
    {
        const vornu::StandbyRunnerScope standby;
        if (!full_scan() ||
            !time_rounds(runs,
                         {full_scan, rows[0].direct, rows[1].direct, rows[2].direct, three_at_once},
                         round_ms, kStepBetweenScans)) {
            return 1;
        }
    }
    const double worker_ms = round_ms[0];
    const double round_slowest = std::max({round_ms[1], round_ms[2], round_ms[3]});
    const double round_at_once = round_ms[4];
    std::filesystem::remove_all(temp);

    std::printf("scan of %s, median of %d runs\n", file.c_str(), runs);
    std::printf("%-28s %12s %12s %8s %12s %8s\n", "read", "node ms", "direct ms", "ratio",
                "runtime ms", "ratio");
    double direct_sum = 0;
    double direct_slowest = 0;
    double reads_sum = 0;
    for (const Row& row : rows) {
        reads_sum += row.node_ms;
        if (row.direct) direct_slowest = std::max(direct_slowest, row.direct_ms);
        if (row.runtime) {
            direct_sum += row.direct_ms;
            std::printf("%-28s %12.1f %12.1f %8.2f %12.1f %8.2f\n", row.read, row.node_ms,
                        row.direct_ms, row.node_ms / row.direct_ms, row.runtime_ms,
                        row.node_ms / row.runtime_ms);
        } else if (row.direct) {
            direct_sum += row.direct_ms;
            std::printf("%-28s %12.1f %12.1f %8.2f\n", row.read, row.node_ms, row.direct_ms,
                        row.node_ms / row.direct_ms);
        } else {
            std::printf("%-28s %12.1f %12s %8s\n", row.read, row.node_ms, "-", "-");
        }
    }
    std::printf("%-28s %12.1f\n", "sum of the four reads", reads_sum);
    std::printf("%-28s %12.1f %12.1f %8.2f  (direct: ffprobe+exiftool+mediainfo)\n",
                "full scan (scan_file)", full_ms, direct_sum, full_ms / direct_sum);
    std::printf("%-28s %12.1f %12.1f %8.2f  (direct: the slowest of the three)\n",
                "full scan (scan_file)", full_ms, direct_slowest, full_ms / direct_slowest);
    std::printf("%-28s %12.1f %12.1f %8.2f  (direct: the slowest of the three; goal <= 1.10)\n",
                "full scan, worker thread", worker_ms, round_slowest, worker_ms / round_slowest);
    std::printf("%-28s %12.1f %12.1f %8.2f  (direct: the three tools at once)\n",
                "full scan, worker thread", worker_ms, round_at_once, worker_ms / round_at_once);
    std::printf(
        "(worker thread: each scan %lld ms after the step before, its runner started "
        "then; the direct figures of these two lines from the same rounds: ffprobe %.1f, "
        "exiftool %.1f, mediainfo %.1f ms)\n",
        static_cast<long long>(kStepBetweenScans.count()), round_ms[1], round_ms[2], round_ms[3]);
    return 0;
}
