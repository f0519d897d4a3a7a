// The machine's process list read from /proc, and killing whole process trees.
//
// Trees are found through the parent links of /proc/<pid>/stat. A tree kill
// first stops every member with SIGSTOP (a stopped process cannot fork, so no
// new member escapes while the tree is walked), then kills them all with
// SIGKILL through pidfds, so a pid that was reused in between is never hit.
// The node's own process is never signalled. Stateless; safe from any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace vornu {

struct ProcEntry {
    pid_t pid = 0;
    pid_t ppid = 0;
};

// Every process visible in /proc with its parent id (entries that vanish while
// being read are left out).
std::vector<ProcEntry> list_processes();

// The parent id of one process, or nothing when it is gone.
std::optional<pid_t> parent_pid_of(pid_t pid);

// All descendants of `root` at any depth (not `root` itself), from one snapshot.
std::vector<pid_t> descendants_of(pid_t root, const std::vector<ProcEntry>& processes);

// True when `pid` descends from `ancestor` (at any depth) in the snapshot.
bool is_descendant_of(pid_t pid, pid_t ancestor, const std::vector<ProcEntry>& processes);

// Processes other than the node itself that hold an end of one of the pipes
// with these inode numbers open. A child of the node that still runs the
// node's own program is left out: it is a sibling being started on another
// thread, holding every descriptor of the node until its exec, not a part of
// the tree that owns the pipes.
std::vector<pid_t> pipe_holders(const std::vector<ino_t>& pipe_inodes);

// Kills each root and all its descendants with SIGKILL (stop first, then kill).
// Roots that are gone are skipped; the node's own pid is never signalled.
// Does not reap: the parents of the killed processes do that.
void kill_process_trees(const std::vector<pid_t>& roots);

// True when the process runs the program called `name`: the file name of
// /proc/<pid>/exe or of the first word of its command line is exactly `name`
// (the 15-byte comm field is never used).
bool process_runs_program(pid_t pid, const std::string& name);

}  // namespace vornu
