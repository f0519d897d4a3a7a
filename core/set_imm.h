// One cooperative yield: long walks give other work a chance to run.
// Task-style code runs on plain threads here, so this yields the thread.
#pragma once

namespace vornu {

void set_imm();

}  // namespace vornu
