#include "core/process/exit_process.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <vector>

#include "core/process/process_tree.h"

#include "core/process/children_ending_with_node.h"

namespace vornu {
namespace {

std::mutex spared_lock;
std::vector<pid_t>& spared() {
    static std::vector<pid_t> pids;
    return pids;
}

// The node's direct children, but the spared ones.
std::vector<pid_t> children_to_kill() {
    std::vector<pid_t> keep;
    {
        std::lock_guard guard(spared_lock);
        keep = spared();
    }
    std::vector<pid_t> roots;
    const pid_t self = ::getpid();
    for (const ProcEntry& entry : list_processes()) {
        if (entry.ppid == self && std::find(keep.begin(), keep.end(), entry.pid) == keep.end())
            roots.push_back(entry.pid);
    }
    return roots;
}

}  // namespace

void spare_child_at_exit(pid_t pid) {
    std::lock_guard guard(spared_lock);
    spared().push_back(pid);
}

void unspare_child_at_exit(pid_t pid) {
    std::lock_guard guard(spared_lock);
    std::erase(spared(), pid);
}

[[noreturn]] void exit_process(int code) {
    // Nothing unwinds after this: the running tools' trees go first, then every
    // other child's but the spared ones (the updater, an in-place file edit).
    kill_children_ending_with_node();
    kill_process_trees(children_to_kill());
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace vornu
