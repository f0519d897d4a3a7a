// Starting a child with fork and exec, for the settings posix_spawn cannot
// make: a parent-death signal set in the child before exec.
//
// Everything the child needs is prepared before the fork; between fork and
// exec the child makes only async-signal-safe calls. An exec failure travels
// back over a close-on-exec pipe, so a program that cannot start is an error
// and never shows as exit 127. Signals are blocked around the fork, so no
// handler of the node ever runs in the child. Any thread may call; the
// parent-death signal then belongs to that thread.
#pragma once

#include <sys/types.h>

#include "core/process/child_process.h"

namespace vornu {

struct ForkExecRequest {
    const char* program = nullptr;  // a path, or a bare name searched on PATH
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    Stdio modes[3] = {Stdio::Null, Stdio::Pipe, Stdio::Pipe};
    int pipe_ends[3] = {-1, -1, -1};  // the child's end of each piped stream
    const char* cwd = nullptr;        // nullptr: the node's working folder
    bool new_process_group = false;
    int parent_death_signal = 0;
};

// 0 with `pid` set, or the errno of the failed fork or exec.
int fork_exec(const ForkExecRequest& request, pid_t& pid);

}  // namespace vornu
