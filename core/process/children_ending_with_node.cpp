/*
 * Keeps a process-wide list of children whose trees are to be killed when the node ends itself.
 * end_with_node files a weak_ptr under a fresh id and returns a move-only guard that holds the id.
 * Destroying or releasing the guard removes the entry. kill_children_ending_with_node turns the
 * live entries into shared_ptrs under the list lock and calls kill_tree on each after the lock is
 * dropped.
 */
#include "core/process/children_ending_with_node.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace vornu {
namespace {

// Weak pointers mean the list never keeps a ChildProcess alive; ids start at 1 because a guard
// holding 0 owns no entry.
struct Listed {
    std::mutex lock;
    uint64_t next_id = 1;
    std::map<uint64_t, std::weak_ptr<ChildProcess>> children;
};

// Never destroyed: exit_process may run while static destructors would.
Listed& listed() {
    static Listed* list = new Listed();
    return *list;
}

}  // namespace

EndingWithNodeGuard::EndingWithNodeGuard(EndingWithNodeGuard&& other) noexcept
    : id_(std::exchange(other.id_, 0)) {}

// Unlists this guard's own child before taking over the other's id; the moved-from guard is left
// holding 0.
EndingWithNodeGuard& EndingWithNodeGuard::operator=(EndingWithNodeGuard&& other) noexcept {
    if (this != &other) {
        release();
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

EndingWithNodeGuard::~EndingWithNodeGuard() {
    release();
}

void EndingWithNodeGuard::release() {
    if (id_ == 0) return;
    auto& list = listed();
    std::lock_guard guard(list.lock);
    list.children.erase(id_);
    id_ = 0;
}

EndingWithNodeGuard end_with_node(const std::shared_ptr<ChildProcess>& child) {
    auto& list = listed();
    std::lock_guard guard(list.lock);
    const uint64_t id = list.next_id++;
    list.children.emplace(id, child);
    return EndingWithNodeGuard(id);
}

// Counts entries, including any whose ChildProcess has already been dropped while its guard still
// lives.
size_t children_ending_with_node() {
    auto& list = listed();
    std::lock_guard guard(list.lock);
    return list.children.size();
}

void kill_children_ending_with_node() {
    std::vector<std::shared_ptr<ChildProcess>> alive;
    {
        auto& list = listed();
        std::lock_guard guard(list.lock);
        for (const auto& [id, weak] : list.children) {
            if (auto child = weak.lock()) alive.push_back(std::move(child));
        }
    }
    // kill_tree takes each child's own lock and blocks until the child is reaped, so it runs
    // outside the list lock; the shared_ptrs keep each child alive until the loop ends.
    for (const auto& child : alive)
        child->kill_tree();
}

}  // namespace vornu
