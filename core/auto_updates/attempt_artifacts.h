// The files an update attempt leaves in the update's launcher folder, and
// their removal.
//
// An attempt names its archive "<module>_<version>_<stamp>.zip", its partial
// download the same with ".downloading" after it, and its unpacking folder
// "<module>_New_Unzipping_<stamp>". A failed attempt, and every new one,
// removes all entries of exactly these forms, so failed attempts cannot add
// up on the data disk; nothing else of the folder (the launcher copies,
// signal files, toDelete) is touched, links are removed as themselves, and
// an entry that is or holds the application folder the node runs from is
// kept, whatever its name.
// Stateless; any thread, but one update run at a time owns the folder.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace vornu {

// True for an archive, a partial download or an unpacking folder of an
// attempt of `module`.
bool is_attempt_artifact_name(std::string_view name, std::string_view module);

// Removes every attempt artefact in `launcherDir` but one holding
// `runningApp`; a missing folder has none. The error names the first entry
// that could not be removed; the others are still tried.
Status remove_attempt_artifacts(const std::filesystem::path& launcherDir, std::string_view module,
                                const std::filesystem::path& runningApp);

}  // namespace vornu
