// Running one task to completion on the calling thread.
//
// Code written as tasks (the scanner, the cache cleaner, the update steps) is
// plain blocking code here: the task runs on the calling thread, blocks it
// until the end and shares nothing with other calls, so calls on different
// threads run fully in parallel. The task's result comes back unchanged; an
// exception thrown by the task passes through to the caller.
#pragma once

#include <utility>

namespace vornu {

template <class Task>
auto block_on_fresh_runtime(Task&& task) -> decltype(std::forward<Task>(task)()) {
    return std::forward<Task>(task)();
}

}  // namespace vornu
