// Process-wide SIGPIPE setting.
//
// The node writes to pipes of children that may have died; that must be an
// EPIPE error on the writing call, not the death of the node. main() calls
// ignore_sigpipe() before any thread starts (tests call it too). Children get
// the default disposition back when they start.
#pragma once

namespace vornu {

void ignore_sigpipe();

}  // namespace vornu
