// Ending the node process with an exit code.
//
// The node ends itself on a few final verdicts (a rejected version, a closed
// auto-update gate, a hand-over to the updater). Other threads may still be
// running then, so the process ends at once after flushing the standard
// streams, without running static destructors under their feet; every log
// line is already on disk (the Logger writes each line through). Before it
// ends, the trees of the running tool children (children_ending_with_node.h)
// and of every other child are killed, so no encoder outlives the node; a
// child marked as spared (the updater, mkvpropedit editing a file in place)
// is left running. Callable from any thread.
#pragma once

#include <sys/types.h>

#include <functional>

namespace vornu {

[[noreturn]] void exit_process(int code);

// Marks a child that must outlive the node, and takes the mark back.
void spare_child_at_exit(pid_t pid);
void unspare_child_at_exit(pid_t pid);

// How a component ends the process; tests hand in one that records the code.
// Production code passes exit_process.
using ExitProcess = std::function<void(int)>;

}  // namespace vornu
