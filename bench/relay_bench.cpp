// Node relay cost with many workers holding long live logs.
//
//   relay_bench [iterations]
//
// A stand-in worker registry (one lock per worker, the snapshot taken as the
// worker registry would: each worker's lock in turn) with 1, 16 and 64 workers,
// each holding a 1 MB live log of mixed one- to three-byte characters. For
// each size: the first relay (with its 100 ms second CPU reading), then the
// time the run-state lock is held while the payload is built, and the time to
// write the payload as the post sends it. The lock time includes the stand-in
// snapshot's copy of every worker's log, shown on its own: that copy is the
// floor of any relay, so the last column is the lock time as a ratio of it
// (what the cut, the resource figures and the process list add). Prints one
// table row per size.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "node/node_management/update_node_relay.h"

namespace {

using Clock = std::chrono::steady_clock;

struct StandInWorker {
    std::mutex lock;
    vornu::Json status;
};

std::string live_log(size_t bytes) {
    static const char* const pieces[] = {"frame=  120 fps= 30 q=28.0 size=  2048kB ", "\xC3\xA9",
                                         "\xE2\x82\xAC",
                                         "time=00:00:04.00 bitrate=4194.3kbits/s\n"};
    std::string log;
    for (size_t i = 0; log.size() < bytes; ++i)
        log += pieces[i % 4];
    return log;
}

vornu::Json worker_status(const std::string& id, const std::string& log) {
    vornu::Json status = vornu::Json::object();
    for (const char* key :
         {"_id", "workerType", "created", "idle", "isFlowWorker", "bypassWorkerLimits", "workDir",
          "sourcefileSizeInGbytes", "originalfileSizeInGbytes", "preset", "file", "percentage",
          "fps", "ETA", "status", "statusTs", "job"}) {
        status[key] = std::string(key) + "-" + id;
    }
    status["workerLog"] = log;
    status["CLIType"] = "ffmpeg";
    status["outputFileSizeInGbytes"] = 1.5;
    status["estSize"] = 2.5;
    return status;
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const std::string log = live_log(1 << 20);
    vornu::Logger logger;  // the stand-in snapshot never logs
    vornu::NodeConfig config;
    config.nodeID = "bench-node";

    std::printf("%-8s %10s %12s %12s %14s %13s %11s %14s\n", "workers", "first ms", "lock med ms",
                "lock max ms", "snapshot med ms", "write med ms", "payload MB", "lock/snapshot");
    for (int workers : {1, 16, 64}) {
        std::map<std::string, std::unique_ptr<StandInWorker>> registry;
        for (int i = 0; i < workers; ++i) {
            auto id = "w" + std::to_string(1000 + i);
            registry[id] = std::make_unique<StandInWorker>();
            registry[id]->status = worker_status(id, log);
        }
        std::mutex run_state_lock;
        vornu::CpuTimeSample sample;
        Clock::duration snapshot_time{};
        vornu::RelayRunStateView view{Clock::now(), sample, [&](const vornu::Logger&) {
                                          const auto start = Clock::now();
                                          vornu::Json snapshot = vornu::Json::object();
                                          for (auto& [id, worker] : registry) {
                                              std::lock_guard guard(worker->lock);
                                              snapshot[id] = worker->status;
                                          }
                                          snapshot_time = Clock::now() - start;
                                          return snapshot;
                                      }};

        auto first_start = Clock::now();
        {
            std::lock_guard guard(run_state_lock);
            (void)vornu::build_node_relay_payload(config, view, logger);
        }
        const double first = ms(Clock::now() - first_start);

        std::vector<double> held, copied, written;
        size_t payload_bytes = 0;
        for (int i = 0; i < iterations; ++i) {
            vornu::Json payload;
            Clock::time_point locked, released;
            {
                std::lock_guard guard(run_state_lock);
                locked = Clock::now();
                payload = vornu::build_node_relay_payload(config, view, logger);
                released = Clock::now();
            }
            held.push_back(ms(released - locked));
            copied.push_back(ms(snapshot_time));
            auto write_start = Clock::now();
            payload_bytes = vornu::json_dump_compact(payload).size();
            written.push_back(ms(Clock::now() - write_start));
        }
        std::printf("%-8d %10.1f %12.2f %12.2f %14.2f %13.2f %11.2f %14.2f\n", workers, first,
                    median(held), *std::max_element(held.begin(), held.end()), median(copied),
                    median(written), static_cast<double>(payload_bytes) / 1048576.0,
                    median(held) / median(copied));
    }
    return 0;
}
