// The children that must not outlive the node.
//
// A tool run lists its child here while it runs; when the node ends itself
// (exit_process: the restart command, the version gate) the trees of the
// listed children are killed first, since the process ends without unwinding
// and nobody would stop them. (A node that dies without a say relies on the
// children's parent-death signal instead.) Process-wide list behind one
// lock; any thread may add, release or kill.
#pragma once

#include <cstdint>
#include <memory>

#include "core/process/child_process.h"

namespace vornu {

// Keeps a child listed while it lives; releasing or dropping it unlists the
// child. Move-only.
class EndingWithNodeGuard {
  public:
    EndingWithNodeGuard() = default;
    explicit EndingWithNodeGuard(uint64_t id) : id_(id) {}
    EndingWithNodeGuard(EndingWithNodeGuard&& other) noexcept;
    EndingWithNodeGuard& operator=(EndingWithNodeGuard&& other) noexcept;
    EndingWithNodeGuard(const EndingWithNodeGuard&) = delete;
    EndingWithNodeGuard& operator=(const EndingWithNodeGuard&) = delete;
    ~EndingWithNodeGuard();

    void release();

  private:
    uint64_t id_ = 0;
};

EndingWithNodeGuard end_with_node(const std::shared_ptr<ChildProcess>& child);

// How many children are listed now.
size_t children_ending_with_node();

// Kills the tree of every listed child and reaps it.
void kill_children_ending_with_node();

}  // namespace vornu
