// The process tracker `PROCESS_TRACKER`: the process-wide table of the
// processes the node is responsible for, listed in every node relay.
//
// Entries come from the node's own record (the sampler), from
// track_child_process right after a child has started, and from the plugin
// runner's "proc_info" events; they leave when the child's tracking guard is
// released, on a "proc_exit" event, when pruning finds the process gone, or
// when the full table (100 entries) needs room for a new process, which pushes
// out the entry updated longest ago. Keys are the decimal pid texts in byte
// order (so "1000" sorts before "999"). The table only records: it never
// signals or stops a process (the code that started a child kills its tree).
//
// Any thread may call any function. The table's lock is held for one table
// step only; pruning checks processes on a copy, outside the lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/proc_info/iproc_info.h"

namespace vornu {

inline constexpr size_t PROCESS_TRACKER_LIMIT = 100;

using ProcInfoMap = std::map<std::string, IprocInfo>;  // key: the decimal pid

// Stores the record under its pid, replacing one stored there; a pid of 0 is
// dropped. A new pid in a full table first removes the entry with the oldest
// `lastUpdateTime` (the first in key order among equal times).
void store_proc_info(IprocInfo info);

// Removes the entry of this pid, if there is one.
void untrack_child_process(uint32_t pid);

// A copy of the whole table, in key order.
ProcInfoMap snapshot_process_tracker();
ProcInfoMap clone_proc_info_map(const ProcInfoMap& map);

// The table as a JSON object: key text -> the record's JSON form, in key order.
Json list_tracked_processes_json();

// Keeps a started child in the table for as long as the guard lives.
// Releasing it (or dropping it) removes the child's entry; move-only.
class ChildTrackingGuard {
  public:
    ChildTrackingGuard() = default;
    ChildTrackingGuard(bool tracked, uint32_t pid) : tracked_(tracked), pid_(pid) {}
    ChildTrackingGuard(ChildTrackingGuard&& other) noexcept;
    ChildTrackingGuard& operator=(ChildTrackingGuard&& other) noexcept;
    ChildTrackingGuard(const ChildTrackingGuard&) = delete;
    ChildTrackingGuard& operator=(const ChildTrackingGuard&) = delete;
    ~ChildTrackingGuard();

    bool tracked() const { return tracked_; }
    uint32_t pid() const { return pid_; }
    // Removes the child's entry now; later releases do nothing.
    void release();

  private:
    bool tracked_ = false;
    uint32_t pid_ = 0;
};

// Registers a child right after it has started: parent the node, `execPath`
// the node's executable, `filename` "<program path> launching..." until the
// child reports itself. Nothing is stored when `enabled` is false or pid is 0.
ChildTrackingGuard track_child_process(bool enabled, uint32_t pid, std::string_view program_path);

// Removes every entry whose process has ended (zombies included) or cannot be
// opened. Never blocks on a process.
void prune_exited_processes();

// Applies a plugin runner event: "proc_info" stores a well-formed `procInfo`
// record, "proc_exit" removes `pid`. True when the type was one of the two
// (whether or not its content was usable), false for any other event.
bool parse_bridge_event(const Json& event);

// The node's own executable as text (invalid UTF-8 replaced); empty when the
// path cannot be read.
std::string own_executable_path();

}  // namespace vornu
