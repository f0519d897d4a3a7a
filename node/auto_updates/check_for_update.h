// The update check: which build to install, where to fetch it, and whether
// an install is due.
//
// It reads the update service's configuration (the package index address and
// the version store's base), the package index (five attempts, 5 s apart;
// after that an empty index), resolves the target (the required version, else
// the newest build the index lists for this platform and module), refuses a
// target that is not a plain version text, builds the archive's address and,
// for a release archive, reads the build manifest's `buildDate` and `sha256`
// (five attempts, 1-4 s apart). It records target, address and digest in the
// context and returns the install steps when a download is due, followed by
// applyUpdate when asked. applyUpdate alone hands over a build an earlier
// attempt staged (still in place); with no build staged or to download (the
// target is the running build, or its manifest gives no build date to tell
// them apart) there is nothing to hand over: no step, and an ERROR says why
// when applyUpdate was asked for. Blocking on the calling thread; waits go
// through the context's sleeper.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/updater/version_store.h"
#include "node/auto_updates/auto_updater_context.h"
#include "node/auto_updates/update_steps.h"

namespace vornu {

inline constexpr int PACKAGE_INDEX_ATTEMPTS = 5;
inline constexpr std::chrono::milliseconds PACKAGE_INDEX_RETRY_WAIT{5000};
inline constexpr int MANIFEST_ATTEMPTS = 5;

// "Update v{} ready, press 'Relaunch' at top of Web UI to apply update"
std::string update_ready_message(const std::string& target);

// `updateServiceUrl` is the service's base address; UPDATE_SERVICE_URL in
// production.
Result<std::vector<AutoUpdaterStep>> check_for_update(
    AutoUpdaterContext& context, const std::optional<std::string>& requiredVersion,
    bool includeApply, const std::string& updateServiceUrl = std::string(UPDATE_SERVICE_URL));

}  // namespace vornu
