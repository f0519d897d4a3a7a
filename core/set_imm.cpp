/*
 * Implements the cooperative yield as a plain thread yield.
 */
#include "core/set_imm.h"

#include <thread>

namespace vornu {

void set_imm() {
    std::this_thread::yield();
}

}  // namespace vornu
