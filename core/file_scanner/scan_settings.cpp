/*
 * Builds ScanSettings values; only resBoundaries has a fallback, and the two flags turn on only
 * for a JSON literal true.
 */
#include "core/file_scanner/scan_settings.h"

#include <string_view>
#include <utility>

#include "core/env.h"
#include "core/file_scanner/resolution_classes.h"

namespace vornu {
namespace {

bool is_json_true(const Json& object, std::string_view key) {
    auto it = object.find(key);
    // A text "true" or the number 1 leaves the flag off.
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

ScanSettings scan_settings_from_json(const Json& settings, const Json& library_settings) {
    ScanSettings result;
    // find gives end() on a value that is not an object.
    auto res = settings.find("resBoundaries");
    // A resBoundaries that is present is copied whatever its type, null included; only a missing
    // key falls back to the defaults.
    result.resBoundaries = res != settings.end() ? *res : default_res_boundaries();
    result.verboseLogs = is_json_true(settings, "verboseLogs");
    result.ffprobeShowData = is_json_true(library_settings, "ffprobeShowData");
    return result;
}

ScanSettings scan_settings_with_verbose(Json res_boundaries, bool verbose_logs,
                                        const Json& library_settings) {
    ScanSettings result;
    result.resBoundaries = std::move(res_boundaries);
    result.verboseLogs = verbose_logs;
    result.ffprobeShowData = is_json_true(library_settings, "ffprobeShowData");
    return result;
}

ScanSettings scan_settings_for_self_test() {
    if (env_equals("runTests", "true")) {
        // Aggregate order is resBoundaries, verboseLogs, ffprobeShowData: default classes, verbose
        // on, no -show_data.
        return ScanSettings{default_res_boundaries(), true, false};
    }
    return scan_settings_from_json(Json::object(), Json::object());
}

}  // namespace vornu
