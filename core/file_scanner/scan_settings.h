// The settings of one scan: its resolution classes, whether it writes its
// verbose lines, and whether ffprobe is asked for "-show_data".
//
// Built from the server's settings documents, from a scan command's payload,
// or for the start-up self-test. Only the JSON literal true turns a flag on;
// `resBoundaries` is taken as given, never merged with the defaults. Plain
// values owned by one scan; the constructors are safe from any thread.
#pragma once

#include "core/json.h"

namespace vornu {

struct ScanSettings {
    Json resBoundaries;
    bool verboseLogs = false;
    bool ffprobeShowData = false;
};

// `resBoundaries` and `verboseLogs` from the settings object (the default
// classes when it has no `resBoundaries`), `ffprobeShowData` from the
// library's settings object.
ScanSettings scan_settings_from_json(const Json& settings, const Json& library_settings);

ScanSettings scan_settings_with_verbose(Json res_boundaries, bool verbose_logs,
                                        const Json& library_settings);

// With env `runTests` exactly "true": default classes and verbose lines on;
// otherwise the settings of two empty objects.
ScanSettings scan_settings_for_self_test();

}  // namespace vornu
