#include "core/exit_process.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "core/process/children_ending_with_node.h"

namespace vornu {

[[noreturn]] void exit_process(int code) {
    // Nothing unwinds after this: running tools would be left untracked.
    kill_children_ending_with_node();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace vornu
