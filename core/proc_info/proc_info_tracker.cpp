/*
 * Keeps the process-wide table of tracked processes and handles the ways entries enter and leave
 * it. Every change takes the table's mutex for one lookup, insert or erase, while readers get a
 * full copy through snapshot_process_tracker and work on it outside the lock. Plugin runner events
 * are checked by is_storable_proc_info before being read into records. ChildTrackingGuard ties a
 * started child's entry to the guard's lifetime, and pruning probes each recorded pid through a
 * pidfd without waiting.
 */
#include "core/proc_info/proc_info_tracker.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/norm_join_path.h"
#include "core/process/pidfd.h"
#include "core/utf8.h"

namespace vornu {
namespace {

// Every access to `entries` holds `lock`.
struct ProcessTable {
    std::mutex lock;
    ProcInfoMap entries;
};

// Created on first use and never destroyed: detached threads may still use
// it while the process exits.
ProcessTable& PROCESS_TRACKER() {
    static auto* table = new ProcessTable();
    return *table;
}

bool is_json_integer_in(const Json& value, uint64_t min, uint64_t max) {
    // Fractions, exponent forms and texts are not integers.
    if (!value.is_number_integer()) return false;
    // A negative signed value is refused before the unsigned read.
    if (!value.is_number_unsigned() && value.get<int64_t>() < 0) return false;
    const auto n = value.get<uint64_t>();
    return n >= min && n <= max;
}

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Stricter than deserialize_iproc_info: every named key and all five memory figures must be
// present with the right type, and pid must be at least 1. An event record therefore cannot be
// stored with defaulted fields or pid 0.
bool is_storable_proc_info(const Json& info) {
    if (!info.is_object()) return false;
    auto has = [&](const char* key, auto test) {
        auto found = info.find(key);
        return found != info.end() && test(*found);
    };
    // Builds a u32 range test with the given lower bound: 1 for pid, 0 for ppid.
    auto u32_from = [](uint64_t min) {
        return [min](const Json& v) { return is_json_integer_in(v, min, kU32Max); };
    };
    auto u64 = [](const Json& v) { return is_json_integer_in(v, 0, kU64Max); };
    auto text = [](const Json& v) { return v.is_string(); };
    if (!has("pid", u32_from(1)) || !has("ppid", u32_from(0)) || !has("execPath", text) ||
        !has("filename", text) || !has("lastUpdateTime", u64)) {
        return false;
    }
    auto memory = info.find("memory");
    if (memory == info.end() || !memory->is_object()) return false;
    for (const char* key : {"rss", "heapTotal", "heapUsed", "external", "arrayBuffers"}) {
        auto figure = memory->find(key);
        if (figure == memory->end() || !u64(*figure)) return false;
    }
    return true;
}

// An optional leading plus sign, then decimal digits that fit 32 bits.
std::optional<uint32_t> parse_pid_key(std::string_view key) {
    // from_chars accepts no plus sign, so it is removed first. "+12" gives 12, while "12a", "+"
    // and "4294967296" give nothing.
    if (!key.empty() && key.front() == '+') key.remove_prefix(1);
    if (key.empty()) return std::nullopt;
    uint32_t pid = 0;
    auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), pid);
    // The whole text must be digits, so trailing characters or an overflow reject the key.
    if (ec != std::errc() || end != key.data() + key.size()) return std::nullopt;
    return pid;
}

bool process_is_gone(uint32_t pid) {
    if (pid == 0) return true;
    // A pid that cannot be opened counts as gone, whatever the reason.
    const int fd = open_pidfd(static_cast<pid_t>(pid));
    if (fd < 0) return true;
    // A pidfd turns readable once the process has ended, zombie or reaped.
    pollfd entry{fd, POLLIN, 0};
    int ready;
    do {
        // A zero timeout only asks for the current state, and interrupted calls are retried.
        ready = ::poll(&entry, 1, 0);
    } while (ready < 0 && errno == EINTR);
    ::close(fd);
    // A result of 1 means readable, so the process has ended. Any poll failure other than EINTR
    // also counts as gone; only 0 keeps the entry.
    return ready != 0;
}

}  // namespace

void store_proc_info(IprocInfo info) {
    if (info.pid == 0) return;
    std::string key = std::to_string(info.pid);
    ProcessTable& table = PROCESS_TRACKER();
    std::lock_guard guard(table.lock);
    auto found = table.entries.find(key);
    // Replacing an existing pid never evicts, even in a full table.
    if (found != table.entries.end()) {
        found->second = std::move(info);
        return;
    }
    if (table.entries.size() >= PROCESS_TRACKER_LIMIT) {
        auto oldest = table.entries.begin();
        // A linear scan; the strict comparison keeps the first entry in key order among equal
        // times. Example: times 5, 3 and 3 under keys "10", "20" and "30" remove "20".
        for (auto it = table.entries.begin(); it != table.entries.end(); ++it) {
            if (it->second.lastUpdateTime < oldest->second.lastUpdateTime) oldest = it;
        }
        table.entries.erase(oldest);
    }
    table.entries.emplace(std::move(key), std::move(info));
}

void untrack_child_process(uint32_t pid) {
    ProcessTable& table = PROCESS_TRACKER();
    std::lock_guard guard(table.lock);
    table.entries.erase(std::to_string(pid));
}

ProcInfoMap clone_proc_info_map(const ProcInfoMap& map) {
    return map;
}

ProcInfoMap snapshot_process_tracker() {
    ProcessTable& table = PROCESS_TRACKER();
    std::lock_guard guard(table.lock);
    // The copy is made while locked, so callers can serialize or probe it without holding up
    // writers.
    return clone_proc_info_map(table.entries);
}

Json list_tracked_processes_json() {
    Json out = Json::object();
    try {
        for (const auto& [key, info] : snapshot_process_tracker()) {
            out[key] = serialize_iproc_info(info);
        }
    } catch (const std::exception&) {
        return Json::object();
    }
    return out;
}

// The source is left untracked with pid 0, so its destructor removes nothing.
ChildTrackingGuard::ChildTrackingGuard(ChildTrackingGuard&& other) noexcept
    : tracked_(std::exchange(other.tracked_, false)), pid_(std::exchange(other.pid_, 0)) {}

ChildTrackingGuard& ChildTrackingGuard::operator=(ChildTrackingGuard&& other) noexcept {
    if (this != &other) {
        // Removes the entry this guard held before it adopts the other guard's entry.
        release();
        tracked_ = std::exchange(other.tracked_, false);
        pid_ = std::exchange(other.pid_, 0);
    }
    return *this;
}

ChildTrackingGuard::~ChildTrackingGuard() {
    release();
}

void ChildTrackingGuard::release() {
    // Only the tracked flag is cleared, which makes further releases do nothing; pid_ still
    // reports the pid afterwards.
    if (tracked_ && pid_ != 0) untrack_child_process(pid_);
    tracked_ = false;
}

std::string own_executable_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    // Any error reading the /proc/self/exe link gives an empty text.
    if (ec) return {};
    return to_utf8_lossy(path.native());
}

ChildTrackingGuard track_child_process(bool enabled, uint32_t pid, std::string_view program_path) {
    // A disabled or zero-pid request still returns a guard carrying the pid, but untracked, so
    // dropping it removes nothing.
    if (!enabled || pid == 0) return ChildTrackingGuard(false, pid);
    IprocInfo info;
    info.ppid = static_cast<uint32_t>(::getpid());
    info.pid = pid;
    info.execPath = own_executable_path();
    info.filename = fmt::format("{} launching...", norm_join_path({program_path}));
    info.lastUpdateTime = now_epoch_ms();
    store_proc_info(std::move(info));
    return ChildTrackingGuard(true, pid);
}

void prune_exited_processes() {
    std::vector<uint32_t> pids;
    // Pids are gathered from a copy so that probing, which opens and polls each process, happens
    // outside the table's lock. Keys that are not pid texts are skipped.
    for (const auto& [key, info] : snapshot_process_tracker()) {
        if (auto pid = parse_pid_key(key)) pids.push_back(*pid);
    }
    for (uint32_t pid : pids) {
        // Each removal takes the lock separately.
        if (process_is_gone(pid)) untrack_child_process(pid);
    }
}

bool parse_bridge_event(const Json& event) {
    if (!event.is_object()) return false;
    auto type = event.find("type");
    if (type == event.end() || !type->is_string()) return false;
    const auto& name = type->get_ref<const std::string&>();
    if (name == "proc_exit") {
        auto pid = event.find("pid");
        // A missing or out-of-range pid is ignored, but the event still counts as handled.
        if (pid != event.end() && is_json_integer_in(*pid, 1, kU32Max)) {
            untrack_child_process(pid->get<uint32_t>());
        }
        return true;
    }
    if (name == "proc_info") {
        auto info = event.find("procInfo");
        if (info != event.end() && is_storable_proc_info(*info)) {
            // A record that passes the check but fails to read is dropped without an error.
            if (auto record = deserialize_iproc_info(*info)) store_proc_info(std::move(*record));
        }
        return true;
    }
    return false;
}

}  // namespace vornu
