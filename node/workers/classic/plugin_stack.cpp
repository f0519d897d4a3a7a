/*
 * Builds the classic plugin stack for a transcode job. The stack is built only when the worker
 * type and the library's decision maker allow it. It takes the checked pluginIDs entries sorted by
 * priority and asks the server for each entry's source text, one blocking request after another.
 * The collected texts decide which extra scans the stack needs. A copy of the library settings
 * then gets the prepared list in place of its pluginIDs.
 */
#include "node/workers/classic/plugin_stack.h"

#include <algorithm>
#include <compare>
#include <vector>

#include "core/json_access.h"
#include "node/workers/classic/basic_transcode_filters.h"
#include "node/workers/paths/path_translator.h"
#include "node/workers/records/file_record_helpers.h"

namespace vornu {
namespace {

// Non-object entries and missing or non-numeric priorities sort as 0.
double priority_of(const Json& entry) {
    if (!entry.is_object()) return 0.0;
    const auto found = entry.find("priority");
    return found != entry.end() && found->is_number() ? found->get<double>() : 0.0;
}

// Keeps only entries whose checked is true; a missing or non-array pluginIDs gives an empty array.
// stable_sort keeps equal priorities in stored order: priorities 2, 1, 1 listed as X, A, B give A,
// B, X.
Json checked_in_priority_order(const Json& library_settings) {
    std::vector<Json> entries;
    if (library_settings.is_object() && library_settings.contains("pluginIDs") &&
        library_settings["pluginIDs"].is_array())
        for (const Json& entry : library_settings["pluginIDs"])
            if (json_get_bool(entry, "checked")) entries.push_back(entry);
    // Total order of doubles, so -0.0 comes before 0.
    std::stable_sort(entries.begin(), entries.end(), [](const Json& a, const Json& b) {
        // strong_order also gives NaN a fixed place (a positive NaN after infinity), which plain <
        // would not.
        return std::is_lt(std::strong_order(priority_of(a), priority_of(b)));
    });
    return Json(std::move(entries));
}

}  // namespace

std::optional<PluginStack> get_plugin_stack(const ServerConnection& connection,
                                            const NodeConfig& config, const Json& library_settings,
                                            const std::string& worker_type) {
    // A substring test, so any worker type containing "transcode" qualifies.
    if (worker_type.find("transcode") == std::string::npos ||
        !json_get_bool(library_decision_maker(library_settings), "settingsPlugin"))
        return std::nullopt;

    Json stack = checked_in_priority_order(library_settings);
    // Blanked first so that a failed read leaves an empty text rather than whatever the library
    // settings carried.
    for (Json& entry : stack)
        if (entry.is_object()) entry["pluginRaw"] = "";

    std::vector<std::string> texts;
    for (Json& entry : stack) {
        const Json reply = request_with_path_translation(connection, config, "api/v2/read-plugin",
                                                         Json{{"plugin", entry}}, false);
        if (entry.is_object() && reply.is_object() && reply.contains("pluginRaw") &&
            reply["pluginRaw"].is_string())
            entry["pluginRaw"] = reply["pluginRaw"];
        // texts stays index-aligned with the stack, holding an empty string for a failed read or a
        // non-object entry.
        texts.push_back(json_get_string(entry, "pluginRaw"));
    }

    PluginStack prepared;
    prepared.scanTypes = scan_types_for_plugin_texts(texts);
    prepared.librarySettings = library_settings;
    // When library_settings is not an object, the copy is kept as is and the prepared list is
    // dropped.
    if (prepared.librarySettings.is_object())
        prepared.librarySettings["pluginIDs"] = std::move(stack);
    return prepared;
}

}  // namespace vornu
