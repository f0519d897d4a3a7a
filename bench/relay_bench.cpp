// Node relay cost with many real workers holding long live logs.
//
//   relay_bench [iterations]
//
// 1, 16 and 64 registered workers (real worker states behind their own
// locks, each thread held open), each with a 1 MB live log of mixed one- to
// three-byte characters, while four threads update every worker's progress
// every 10 ms (tools report several times a second).
// Two ways of building the relay are timed on the same registry:
//   whole: the way the relay used to be built (every worker's status copied
//          with its whole log under the worker's lock, cut afterwards, and the
//          whole payload, with the CPU reading, built under the run-state lock);
//   node:  the node's way (only the list of workers taken under the run-state
//          lock; after releasing it, each worker written with its log cut
//          while it is copied under the worker's own lock, and the payload
//          built).
// Per size: how long the run-state lock is held at the first relay (whose CPU
// reading pauses 100 ms) and then (median, max), and how long a worker's lock
// is held (median, max), each as whole, node and node/whole. On a loaded
// machine the maxima include the times a holder was preempted. The last column says
// whether both ways gave the server the same workers, byte for byte.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/thread_handler.h"
#include "node/node_management/node_run_state.h"
#include "node/node_management/update_node_relay.h"
#include "node/workers/state/worker_registry.h"

namespace {

using Clock = std::chrono::steady_clock;
using vornu::Json;

std::string live_log(size_t bytes) {
    static const char* const pieces[] = {"frame=  120 fps= 30 q=28.0 size=  2048kB ", "\xC3\xA9",
                                         "\xE2\x82\xAC",
                                         "time=00:00:04.00 bitrate=4194.3kbits/s\n"};
    std::string log;
    for (size_t i = 0; log.size() < bytes; ++i)
        log += pieces[i % 4];
    return log;
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Worker threads that wait until the bench ends.
struct Gate {
    std::mutex lock;
    std::condition_variable opened;
    bool open = false;
};

// A worker writer that also records how long it held the worker's lock.
struct TimedWriter {
    std::mutex lock;
    std::vector<double> holds;

    vornu::WorkerStatusWriter wrap(vornu::WorkerStatusWriter write) {
        return [this, write](const vornu::WorkerRuntimeState& state) {
            const auto start = Clock::now();
            Json json = write(state);
            const double held = ms(Clock::now() - start);
            std::lock_guard guard(lock);
            holds.push_back(held);
            return json;
        };
    }
    std::vector<double> take() {
        std::lock_guard guard(lock);
        return std::exchange(holds, {});
    }
};

struct Figures {
    double first = 0;
    std::vector<double> held;
    std::vector<double> workerLock;
    Json workers;
};

}  // namespace

int main(int argc, char** argv) {
    const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const std::string log = live_log(1 << 20);
    vornu::Logger logger;  // nothing here logs
    vornu::NodeConfig config;
    config.nodeID = "bench-node";
    auto gate = std::make_shared<Gate>();

    std::printf("%-7s | %-27s | %-27s | %-27s | %-27s | %-27s | %s\n", "workers",
                "first relay lock ms", "relay lock median ms", "relay lock max ms",
                "worker lock median ms", "worker lock max ms", "same");
    std::printf("%-7s | %8s %8s %9s | %8s %8s %9s | %8s %8s %9s | %8s %8s %9s | %8s %8s %9s |\n",
                "", "whole", "node", "ratio", "whole", "node", "ratio", "whole", "node", "ratio",
                "whole", "node", "ratio", "whole", "node", "ratio");
    for (int count : {1, 16, 64}) {
        auto run_state = vornu::share_run_state(vornu::NodeRunState{});
        std::vector<vornu::WorkerStateHandle> handles;
        {
            auto state = vornu::lock_run_state(run_state);
            for (int i = 0; i < count; ++i) {
                const std::string id = "w-" + std::to_string(1000 + i);
                auto worker = vornu::new_worker_runtime_state(id, "transcodecpu", "", false, false);
                worker.workerLog = log;
                worker.CLIType = "ffmpeg";
                auto handle = vornu::share_worker_state(std::move(worker));
                auto thread = vornu::spawn_thread("", [gate] {
                    std::unique_lock guard(gate->lock);
                    gate->opened.wait(guard, [&] { return gate->open; });
                });
                if (!thread) return 1;
                handles.push_back(handle);
                vornu::insert_worker_entry(state->workers, id,
                                           vornu::WorkerEntry{handle, std::move(*thread)});
            }
        }
        // Progress updates keep running on four threads.
        std::atomic<bool> updating{true};
        std::vector<std::thread> updaters;
        for (int t = 0; t < 4; ++t) {
            updaters.emplace_back([&, t] {
                for (double pct = 1; updating; pct = pct >= 99 ? 1 : pct + 0.01) {
                    for (size_t i = static_cast<size_t>(t); i < handles.size(); i += 4) {
                        vornu::WorkerStatusUpdate update;
                        update.percentage = pct;
                        update.fps = 30;
                        vornu::update_worker_status(handles[i], update);
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            });
        }

        TimedWriter timing;
        const auto whole_writer = timing.wrap([](const vornu::WorkerRuntimeState& state) {
            return vornu::worker_state_to_json(state);
        });
        const auto node_writer = timing.wrap(vornu::relay_worker_status);

        // The old way: everything under the run-state lock.
        auto whole_relay = [&](Figures& figures, bool first) {
            Json payload;
            Clock::duration held{};
            {
                auto state = vornu::lock_run_state(run_state);
                if (first) state->cpu_time_sample = vornu::CpuTimeSample{};
                const auto start = Clock::now();
                vornu::NodeRunState& locked = *state;
                const vornu::RelayRunStateView view{
                    locked.created, locked.cpu_time_sample, [&](const vornu::Logger& l) {
                        return vornu::snapshot_workers_json(locked.workers, l, whole_writer);
                    }};
                payload = vornu::build_node_relay_payload(config, view, logger);
                held = Clock::now() - start;
            }
            (first ? figures.first : figures.held.emplace_back()) = ms(held);
            figures.workers = std::move(payload["data"]["workers"]);
        };
        // The node's way.
        auto node_relay = [&](Figures& figures, bool first) {
            vornu::RelayInputs inputs;
            Clock::duration held{};
            {
                auto state = vornu::lock_run_state(run_state);
                if (first) state->cpu_time_sample = vornu::CpuTimeSample{};
                const auto start = Clock::now();
                inputs = vornu::take_relay_inputs(
                    *state,
                    [](vornu::NodeRunState& s, const vornu::Logger& l) {
                        return vornu::registered_worker_states(s.workers, l);
                    },
                    logger);
                held = Clock::now() - start;
            }
            Json payload = vornu::build_node_relay_payload(config, inputs, logger);
            vornu::lock_run_state(run_state)->cpu_time_sample = inputs.cpuTimeSample;
            // The same writing once more, timed per worker lock.
            (void)vornu::write_workers_json(inputs.workers, node_writer);
            (first ? figures.first : figures.held.emplace_back()) = ms(held);
            figures.workers = std::move(payload["data"]["workers"]);
        };

        Figures whole, node;
        whole_relay(whole, true);
        node_relay(node, true);
        (void)timing.take();
        for (int i = 0; i < iterations; ++i) {
            whole_relay(whole, false);
            for (double held : timing.take())
                whole.workerLock.push_back(held);
            node_relay(node, false);
            for (double held : timing.take())
                node.workerLock.push_back(held);
        }
        updating = false;
        for (auto& updater : updaters)
            updater.join();
        // Compared with progress stopped, so both see the same states.
        whole_relay(whole, false);
        node_relay(node, false);
        const bool same =
            vornu::json_dump_compact(whole.workers) == vornu::json_dump_compact(node.workers);

        auto longest = [](const std::vector<double>& v) {
            return *std::max_element(v.begin(), v.end());
        };
        const double whole_max = longest(whole.held);
        const double node_max = longest(node.held);
        std::printf(
            "%-7d | %8.2f %8.2f %9.3f | %8.2f %8.2f %9.3f | %8.2f %8.2f %9.3f | %8.3f %8.3f %9.3f "
            "| %8.2f %8.2f %9.3f | %s\n",
            count, whole.first, node.first, node.first / whole.first, median(whole.held),
            median(node.held), median(node.held) / median(whole.held), whole_max, node_max,
            node_max / whole_max, median(whole.workerLock), median(node.workerLock),
            median(node.workerLock) / median(whole.workerLock), longest(whole.workerLock),
            longest(node.workerLock), longest(node.workerLock) / longest(whole.workerLock),
            same ? "yes" : "NO");
    }
    {
        std::lock_guard guard(gate->lock);
        gate->open = true;
    }
    gate->opened.notify_all();
    return 0;
}
