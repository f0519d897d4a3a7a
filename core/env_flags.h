// Flags the node reads from its environment: container and Flatpak.
//
// Read on every call (the environment may change during the run); thread-safe.
#pragma once

namespace vornu {

// True when env `inContainer` is exactly "true".
bool in_container();

// True when env `VORNU_FLATPAK` is "true" in any letter case, or exactly "1".
bool is_flatpak();

}  // namespace vornu
