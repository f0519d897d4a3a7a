/*
 * Keeps the node's workers by id and reads them out as status JSON. A snapshot runs
 * registered_worker_states, which reaps ended threads and copies each id with its shared state
 * handle, and then write_workers_json, which locks each state in turn to write it.
 * list_workers_json filters that snapshot by type. running_job_ids reads the registry as it
 * stands, without reaping.
 */
#include "node/workers/state/worker_registry.h"

#include <utility>
#include <vector>

namespace vornu {

void insert_worker_entry(WorkerRegistry& registry, const std::string& id, WorkerEntry entry) {
    auto [at, inserted] = registry.try_emplace(id);
    // try_emplace leaves an existing entry in place, so its thread is detached before the
    // move-assignment below overwrites that entry's ThreadHandle.
    if (!inserted) at->second.thread.detach();
    at->second = std::move(entry);
}

void reap_finished_workers(WorkerRegistry& registry, const Logger& logger) {
    // Ids are copied first because erasing the entry a range-for currently stands on would
    // invalidate its iterator.
    std::vector<std::string> ids;
    ids.reserve(registry.size());
    for (const auto& [id, entry] : registry)
        ids.push_back(id);
    for (const auto& id : ids) {
        const auto at = registry.find(id);
        // Only threads that report finished are joined, so the reap never blocks on a running
        // worker.
        if (at == registry.end() || !at->second.thread.joinable() || !at->second.thread.finished())
            continue;
        // The entry is moved out and erased before the join, and a true join result is logged as a
        // panic.
        WorkerEntry entry = std::move(at->second);
        registry.erase(at);
        if (entry.thread.join()) log_error(logger, "Worker " + id + " panicked");
    }
}

Json snapshot_workers_json(WorkerRegistry& registry, const Logger& logger) {
    return snapshot_workers_json(registry, logger, [](const WorkerRuntimeState& state) {
        return worker_state_to_json(state);
    });
}

Json snapshot_workers_json(WorkerRegistry& registry, const Logger& logger,
                           const WorkerStatusWriter& write) {
    return write_workers_json(registered_worker_states(registry, logger), write);
}

WorkerStateList registered_worker_states(WorkerRegistry& registry, const Logger& logger) {
    reap_finished_workers(registry, logger);
    WorkerStateList workers;
    workers.reserve(registry.size());
    for (const auto& [id, entry] : registry)
        workers.emplace_back(id, entry.state);
    return workers;
}

Json write_workers_json(const WorkerStateList& workers, const WorkerStatusWriter& write) {
    Json written = Json::object();
    for (const auto& [id, state] : workers) {
        auto guard = state->lock();
        if (guard.poisoned()) continue;
        written[id] = write(*guard);
    }
    return written;
}

Json list_workers_json(WorkerRegistry& registry, const std::string& filter, const Logger& logger) {
    Json list = Json::array();
    Json snapshot = snapshot_workers_json(registry, logger);
    for (auto& [id, status] : snapshot.items()) {
        // Any filter but "all" keeps only statuses whose workerType is text equal to it. A missing
        // or non-text workerType drops the worker.
        if (filter != "all") {
            const auto type = status.find("workerType");
            if (type == status.end() || !type->is_string() ||
                type->get_ref<const std::string&>() != filter)
                continue;
        }
        list.push_back(std::move(status));
    }
    return list;
}

std::vector<std::string> running_job_ids(const WorkerRegistry& registry) {
    std::vector<std::string> ids;
    for (const auto& [id, entry] : registry) {
        auto guard = entry.state->lock();
        if (guard.poisoned() || !guard->job.is_object()) continue;
        const auto job_id = guard->job.find("jobId");
        if (job_id != guard->job.end() && job_id->is_string() &&
            !job_id->get_ref<const std::string&>().empty())
            ids.push_back(job_id->get<std::string>());
    }
    return ids;
}

}  // namespace vornu
