/*
 * Tests the process table kept by the tracker: records keyed by pid as decimal text, ordered as
 * text, capped at PROCESS_TRACKER_LIMIT by evicting the oldest lastUpdateTime. Runner bridge
 * events add or remove records. Child tracking guards put a placeholder record in place for a
 * freshly started child and take it out when released. prune_exited_processes drops records whose
 * process has ended, zombies included, while live ones and the node itself stay. Each test expects
 * to start from an empty table.
 */
#include "core/proc_info/proc_info_tracker.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/process/child_process.h"
#include "tests/support/poll_until.h"

namespace vornu {
namespace {

using namespace std::chrono_literals;

// A minimal valid record; only pid, time and filename vary between calls.
IprocInfo record(uint32_t pid, uint64_t time, std::string filename = "x") {
    IprocInfo info;
    info.pid = pid;
    info.ppid = 1;
    info.execPath = "/bin/node";
    info.filename = std::move(filename);
    info.lastUpdateTime = time;
    return info;
}

// Keys come back in the table's iteration order, which these tests check is text order.
std::vector<std::string> keys() {
    std::vector<std::string> out;
    for (const auto& [key, info] : snapshot_process_tracker())
        out.push_back(key);
    return out;
}

bool tracked(uint32_t pid) {
    return snapshot_process_tracker().count(std::to_string(pid)) == 1;
}

// A complete proc_info payload with all five memory fields, the form a runner event must have to
// be stored.
Json valid_proc_info(uint32_t pid) {
    return Json::parse(R"({"ppid":1,"pid":)" + std::to_string(pid) +
                       R"(,"execPath":"/usr/bin/node","filename":"run-plugin.js",)"
                       R"("lastUpdateTime":1700000000000,"memory":{"rss":1,"heapTotal":2,)"
                       R"("heapUsed":3,"external":4,"arrayBuffers":5}})");
}

TEST(ProcessTable, SamePidReplacesAndPidZeroIsDropped) {
    store_proc_info(record(12, 1, "first"));
    store_proc_info(record(12, 2, "second"));
    // pid 0 is never stored, so the table still holds only pid 12.
    store_proc_info(record(0, 3));
    auto table = snapshot_process_tracker();
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table.at("12").filename, "second");
}

TEST(ProcessTable, KeysSortAsTextAndTakeTheWholeU32Range) {
    store_proc_info(record(999, 1));
    store_proc_info(record(1000, 1));
    store_proc_info(record(4294967295u, 1));
    // As text, "1000" sorts before "999", and 4294967295, the largest u32, is kept whole.
    EXPECT_EQ(keys(), (std::vector<std::string>{"1000", "4294967295", "999"}));
    Json listed = list_tracked_processes_json();
    std::vector<std::string> listed_keys;
    for (const auto& [key, value] : listed.items())
        listed_keys.push_back(key);
    EXPECT_EQ(listed_keys, keys());
    // The listed JSON follows the same text order and carries pid as a number.
    EXPECT_EQ(listed["4294967295"]["pid"], 4294967295u);
}

TEST(ProcessTable, FullTableEvictsTheOldestUpdate) {
    // Equal times: the first key in text order goes.
    for (uint32_t pid = 1000; pid < 1100; ++pid)
        store_proc_info(record(pid, 500));
    // 100 records tied at time 500 plus one at 600: the eviction falls on the first tied key in
    // text order, "1000".
    store_proc_info(record(7, 600));
    auto table = snapshot_process_tracker();
    EXPECT_EQ(table.size(), PROCESS_TRACKER_LIMIT);
    EXPECT_EQ(table.count("1000"), 0u);
    EXPECT_EQ(table.count("7"), 1u);

    // Otherwise the smallest lastUpdateTime goes, wherever its key sorts.
    store_proc_info(record(1050, 10));
    // Adding pid 8 then evicts 1050, not 1001, even though "1001" sorts first among those tied at
    // 500.
    store_proc_info(record(8, 700));
    table = snapshot_process_tracker();
    EXPECT_EQ(table.count("1050"), 0u);
    EXPECT_EQ(table.count("1001"), 1u);

    // A pid already there replaces in place and evicts nothing.
    store_proc_info(record(1099, 800));
    EXPECT_EQ(snapshot_process_tracker().size(), PROCESS_TRACKER_LIMIT);
    EXPECT_EQ(snapshot_process_tracker().count("1001"), 1u);
}

TEST(ProcessTable, RunnerEventsAreAppliedOrIgnored) {
    struct Case {
        const char* name;
        Json event;
        // True when parse_bridge_event returns true, which happens for every proc_info event,
        // valid or not.
        bool consumed;
        bool stored;  // pid 55 in the table afterwards
    };
    // Builds a valid event for pid 55 and overwrites one key, so each case differs from a storable
    // event in one place only.
    auto with = [](const char* key, Json value) {
        Json event = {{"type", "proc_info"}, {"procInfo", valid_proc_info(55)}};
        event["procInfo"][key] = std::move(value);
        return event;
    };
    Json no_array_buffers = {{"type", "proc_info"}, {"procInfo", valid_proc_info(55)}};
    // Unlike deserialize_iproc_info, which defaults absent keys, a bridge event missing
    // arrayBuffers or filename is expected to be refused.
    json_object_remove(no_array_buffers["procInfo"]["memory"], "arrayBuffers");
    Json missing_filename = {{"type", "proc_info"}, {"procInfo", valid_proc_info(55)}};
    json_object_remove(missing_filename["procInfo"], "filename");

    // Any proc_info event is consumed even when its payload is refused. A time written as 5.0 is
    // refused though its value is whole, and 4294967296 is one over the u32 range. Other types and
    // non-object events are not consumed.
    const std::vector<Case> cases = {
        {"valid", {{"type", "proc_info"}, {"procInfo", valid_proc_info(55)}}, true, true},
        {"pid zero", with("pid", 0), true, false},
        {"pid too large", with("pid", Json::parse("4294967296")), true, false},
        {"pid as text", with("pid", "55"), true, false},
        {"negative ppid", with("ppid", -1), true, false},
        {"fractional time", with("lastUpdateTime", Json::parse("1700000000000.5")), true, false},
        {"time written 5.0", with("lastUpdateTime", Json::parse("5.0")), true, false},
        {"memory not object", with("memory", Json::array()), true, false},
        {"memory without arrayBuffers", no_array_buffers, true, false},
        {"missing filename", missing_filename, true, false},
        {"procInfo not object", {{"type", "proc_info"}, {"procInfo", 55}}, true, false},
        {"other type", {{"type", "progress"}, {"procInfo", valid_proc_info(55)}}, false, false},
        {"type not text", {{"type", 1}}, false, false},
        {"not an object", Json::array({"proc_info"}), false, false},
    };
    for (const auto& c : cases) {
        // Clears pid 55 so a record stored by an earlier case cannot make a later one look stored.
        untrack_child_process(55);
        EXPECT_EQ(parse_bridge_event(c.event), c.consumed) << c.name;
        EXPECT_EQ(tracked(55), c.stored) << c.name;
    }
}

TEST(ProcessTable, ProcInfoKeepsFurtherKeysAfterMemory) {
    Json event = {{"type", "proc_info"}, {"procInfo", valid_proc_info(77)}};
    event["procInfo"]["cmd"] = Json::array({"a", "b"});
    event["procInfo"]["role"] = "runner";
    ASSERT_TRUE(parse_bridge_event(event));
    Json listed = list_tracked_processes_json()["77"];
    std::vector<std::string> order;
    for (const auto& [key, value] : listed.items())
        order.push_back(key);
    // Fixed keys come first in their own order, then further keys in the order the event had them.
    EXPECT_EQ(order, (std::vector<std::string>{"ppid", "pid", "execPath", "filename",
                                               "lastUpdateTime", "memory", "cmd", "role"}));
    EXPECT_EQ(listed["role"], "runner");
    EXPECT_EQ(listed["memory"]["arrayBuffers"], 5);
}

TEST(ProcessTable, ProcExitRemovesOnlyANumericPid) {
    store_proc_info(record(66, 1));
    // A pid given as text or as 66.0 is consumed but removes nothing; only the integer 66 removes
    // the record.
    EXPECT_TRUE(parse_bridge_event({{"type", "proc_exit"}, {"pid", "66"}}));
    EXPECT_TRUE(tracked(66));
    EXPECT_TRUE(parse_bridge_event({{"type", "proc_exit"}, {"pid", Json::parse("66.0")}}));
    EXPECT_TRUE(tracked(66));
    EXPECT_TRUE(parse_bridge_event({{"type", "proc_exit"}, {"pid", 66}}));
    EXPECT_FALSE(tracked(66));
}

// Starts a child with output discarded. On a spawn failure it records a test failure and returns
// null, so the caller's ASSERT stops the test.
std::shared_ptr<ChildProcess> start_child(const std::string& program,
                                          std::vector<std::string> args = {}) {
    SpawnOptions options;
    options.program = program;
    options.args = std::move(args);
    options.stdout_mode = Stdio::Null;
    options.stderr_mode = Stdio::Null;
    auto child = spawn_child(options);
    EXPECT_TRUE(child.ok()) << (child ? "" : child.error());
    return child ? *child : nullptr;
}

TEST(ChildTracking, NewChildIsRecordedAsLaunchingUntilReleased) {
    auto child = start_child("/bin/sleep", {"30"});
    ASSERT_TRUE(child);
    const auto pid = static_cast<uint32_t>(child->pid());
    {
        // The doubled slash in "/bin//sleep" is expected to be collapsed in the placeholder
        // filename, which ends in " launching...".
        ChildTrackingGuard guard = track_child_process(true, pid, "/bin//sleep");
        EXPECT_TRUE(guard.tracked());
        auto table = snapshot_process_tracker();
        ASSERT_EQ(table.count(std::to_string(pid)), 1u);
        const IprocInfo& info = table.at(std::to_string(pid));
        EXPECT_EQ(info.filename, "/bin/sleep launching...");
        // The placeholder names the node as parent and as executable, with all memory figures
        // zero.
        EXPECT_EQ(info.ppid, static_cast<uint32_t>(getpid()));
        EXPECT_EQ(info.execPath, own_executable_path());
        EXPECT_FALSE(info.execPath.empty());
        // Only a plausible epoch-milliseconds value is checked, since the exact time is not known.
        EXPECT_GT(info.lastUpdateTime, 1600000000000u);
        EXPECT_EQ(info.memory, IprocInfoMemory{});

        // The runner's own report replaces the placeholder.
        EXPECT_TRUE(
            parse_bridge_event({{"type", "proc_info"}, {"procInfo", valid_proc_info(pid)}}));
        EXPECT_EQ(snapshot_process_tracker().at(std::to_string(pid)).filename, "run-plugin.js");
    }
    // Destroying the guard at the end of the block removes the record, even though the runner's
    // report had replaced the placeholder.
    EXPECT_FALSE(tracked(pid));
    child->kill_tree();
}

TEST(ChildTracking, DisabledOrPidZeroTracksNothing) {
    // With tracking off or pid 0, no record is made and both guards report tracked() as false.
    auto off = track_child_process(false, 4242, "/bin/true");
    auto zero = track_child_process(true, 0, "/bin/true");
    EXPECT_FALSE(off.tracked());
    EXPECT_FALSE(zero.tracked());
    EXPECT_TRUE(snapshot_process_tracker().empty());
}

TEST(ChildTracking, GuardReleasedAfterPruningRemovesNothingElse) {
    auto child = start_child("/bin/true");
    ASSERT_TRUE(child);
    const auto pid = static_cast<uint32_t>(child->pid());
    ChildTrackingGuard guard = track_child_process(true, pid, "/bin/true");
    // wait reaps the child, so pruning finds no process with that pid.
    child->wait();
    prune_exited_processes();
    EXPECT_FALSE(tracked(pid));
    // Releasing afterwards touches no other entry.
    store_proc_info(record(31, 1));
    guard.release();
    // A second release is expected to do nothing, and neither release removes pid 31.
    guard.release();
    EXPECT_TRUE(tracked(31));
}

// Reads the Linux stat line; the state letter sits two characters after the last ')' because the
// command name in parentheses may itself hold ')' or spaces.
bool is_zombie(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

TEST(ChildTracking, PruningDropsEndedProcessesAndKeepsLiveOnes) {
    auto live = start_child("/bin/sleep", {"30"});
    auto reaped = start_child("/bin/true");
    auto zombie = start_child("/bin/true");
    ASSERT_TRUE(live && reaped && zombie);
    reaped->wait();
    // This child has exited but is not yet waited for, so it stays a zombie until the wait at the
    // end.
    ASSERT_TRUE(test::poll_until([&] { return is_zombie(zombie->pid()); }));

    auto g1 = track_child_process(true, static_cast<uint32_t>(live->pid()), "/bin/sleep");
    auto g2 = track_child_process(true, static_cast<uint32_t>(reaped->pid()), "/bin/true");
    auto g3 = track_child_process(true, static_cast<uint32_t>(zombie->pid()), "/bin/true");
    // The node's own pid, stored directly, must survive pruning.
    store_proc_info(record(static_cast<uint32_t>(getpid()), 1));
    prune_exited_processes();

    EXPECT_TRUE(tracked(static_cast<uint32_t>(live->pid())));
    EXPECT_TRUE(tracked(static_cast<uint32_t>(getpid())));
    EXPECT_FALSE(tracked(static_cast<uint32_t>(reaped->pid())));
    // A zombie counts as ended even though its pid still exists.
    EXPECT_FALSE(tracked(static_cast<uint32_t>(zombie->pid())));
    live->kill_tree();
    // Reaps the zombie so it does not outlive the test.
    zombie->wait();
}

}  // namespace
}  // namespace vornu
