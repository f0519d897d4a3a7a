// Whether a service manager (systemd) runs the node.
//
// The updater must know: under systemd, what is left in the unit's control
// group when the node's main process exits is killed, so the hand-over has
// to finish while the node still runs. systemd marks what it starts with
// INVOCATION_ID; otherwise `systemctl status <pid>` names the unit on its
// first line. Only that line counts: the CGroup line of a process started
// from a desktop terminal runs through "user@UID.service" too. Blocks its
// thread for at most 5 s; any thread.
#pragma once

#include <string>

#include "core/logger.h"

namespace vornu {

// Writes one INFO line saying what was found.
bool detect_service_manager(const Logger& logger);

}  // namespace vornu
