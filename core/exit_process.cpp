#include "core/exit_process.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace vornu {

[[noreturn]] void exit_process(int code) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace vornu
