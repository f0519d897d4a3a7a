// Test helpers for process trees: adopt orphans and wait for them to go.
//
// A test that makes itself a child subreaper (PR_SET_CHILD_SUBREAPER) becomes
// the parent of every orphan below it, so it can see what a tree kill left
// running and reap what it killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace vornu::test {

void become_subreaper();

// The live (not zombie) descendants of this process.
std::vector<pid_t> live_descendants();

// Reaps zombie children of this process (only those not in `keep`) until no
// live descendant is left or the timeout passes; true when none is left.
bool wait_until_no_descendants(std::chrono::milliseconds timeout,
                               const std::vector<pid_t>& keep = {});

// True when the process exists and is not a zombie.
bool process_alive(pid_t pid);

// A file under /proc/<pid>/: what could be read of it, also when the process
// ends meanwhile (reading then fails with ESRCH, which a stream would throw).
std::string read_proc_file(const std::string& path);

// Waits until the process has ended (a zombie counts as ended); false when it
// still runs after `timeout`. A SIGKILL takes effect asynchronously: a process
// just killed may show as running for a moment.
bool wait_until_ended(pid_t pid, std::chrono::milliseconds timeout);

// Reaps those of `pids` that are this process's children as they end and
// waits until none is alive or `timeout` passes; returns those still alive.
std::vector<pid_t> still_alive_after(const std::vector<pid_t>& pids,
                                     std::chrono::milliseconds timeout);

}  // namespace vornu::test
