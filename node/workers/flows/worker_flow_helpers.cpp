/*
 * Reads and extends a flow plugin handler: the "flowPluginStates" list, whose plugins keep their
 * runs in "runs", and the "flowEdges" list. The next plugin is found by matching the current
 * plugin's latest outputNumber, as text, with an edge's sourceHandle; append_flow_run keeps each
 * new run's successTime above every earlier run, so "latest" holds even when the clock stalls.
 * record_flow_error_run routes a failure along the failed plugin's "err1" edge or into its flow's
 * onFlowError plugin. Also converts JSON values to JavaScript-style texts, builds run and cache
 * records, picks input files and file-check skips, and saves the handler to "StagedJSONDB".
 */
#include "node/workers/flows/worker_flow_helpers.h"

#include <cmath>
#include <limits>
#include <utility>

#include "core/ascii_lower.h"
#include "core/clock.h"
#include "core/decimal_text.h"
#include "core/fs_utils.h"
#include "core/json_access.h"
#include "core/trim_unicode.h"
#include "node/configs/config_handler.h"
#include "node/workers/records/crud_trans_dbn.h"

namespace vornu {
namespace {

// Returns a reference either to the value or to a static empty array, so callers loop over any
// input without a copy or a type check.
const Json& list_or_empty(const Json& value) {
    static const Json empty = Json::array();
    return value.is_array() ? value : empty;
}

// A non-object holder, a missing key or a non-array member all read as an empty list.
const Json& member_list(const Json& object, const char* key) {
    static const Json empty = Json::array();
    if (!object.is_object()) return empty;
    auto it = object.find(key);
    return it == object.end() ? empty : list_or_empty(*it);
}

// A run's successTime as a number, when it counts (a number above -1).
std::optional<double> success_time(const Json& run) {
    if (!run.is_object()) return std::nullopt;
    auto it = run.find("successTime");
    if (it == run.end() || !it->is_number()) return std::nullopt;
    const double value = it->get<double>();
    // -1 and anything below it mark a run without a counted time; e.g. -1 gives nothing, 0 gives
    // 0.
    if (!(value > -1)) return std::nullopt;
    return value;
}

// Only start plugins of the flow loaded first count; start plugins of sub-flows reached by
// goToFlow are ordinary plugins here.
bool is_initial_start(const Json& plugin) {
    return json_get_string(plugin, "pType") == "start" && json_get_bool(plugin, "isInitFlow");
}

std::string file_id_or_file(const Json& record) {
    std::string id = json_get_string(record, "_id");
    return id.empty() ? json_get_string(record, "file") : id;
}

// Case is ignored for texts, so "TRUE" counts; "1", numbers and other kinds do not.
bool true_or_true_text(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    return value.is_string() && ascii_lower(value.get<std::string>()) == "true";
}

// The greatest counted successTime of every run in the handler.
std::optional<uint64_t> greatest_success_time(const Json& handler) {
    std::optional<double> best;
    for (const Json& plugin : member_list(handler, "flowPluginStates")) {
        for (const Json& run : member_list(plugin, "runs")) {
            auto time = success_time(run);
            if (time && (!best || *time > *best)) best = time;
        }
    }
    if (!best) return std::nullopt;
    // Times at or above 2^64 clamp to the largest uint64_t; others round down, e.g. 1700.9 gives
    // 1700.
    if (*best >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(std::floor(*best));
}

}  // namespace

std::optional<Json> latest_flow_run(const Json& plugin) {
    // Starts below every counted time and keeps the earlier run on ties, since only a strictly
    // greater time replaces the choice.
    double best = -1;
    const Json* choice = nullptr;
    for (const Json& run : member_list(plugin, "runs")) {
        auto time = success_time(run);
        if (time && *time > best) {
            best = *time;
            choice = &run;
        }
    }
    if (!choice) return std::nullopt;
    return *choice;
}

std::optional<Json> last_successful_flow_plugin_state(const Json& states) {
    double best = -1;
    const Json* choice = nullptr;
    for (const Json& plugin : list_or_empty(states)) {
        auto run = latest_flow_run(plugin);
        if (!run) continue;
        // latest_flow_run returns only runs with a counted time, so this dereference always has a
        // value.
        const double time = *success_time(*run);
        if (time > best) {
            best = time;
            choice = &plugin;
        }
    }
    if (choice) return *choice;
    // With no counted run in any plugin, the item starts at the initial start plugin.
    return find_flow_plugin_state_by_type(states, "start", "");
}

std::optional<Json> find_flow_plugin_state_by_type(const Json& states, const std::string& type,
                                                   const std::string& flowId) {
    // A later match replaces an earlier one, so the last matching plugin is returned; types other
    // than "start" and "onFlowError" match nothing, and flowId is compared only for "onFlowError".
    const Json* choice = nullptr;
    for (const Json& plugin : list_or_empty(states)) {
        const bool match = type == "start" ? is_initial_start(plugin)
                           : type == "onFlowError"
                               ? json_get_string(plugin, "pType") == "onFlowError" &&
                                     json_get_string(plugin, "flowId") == flowId
                               : false;
        if (match) choice = &plugin;
    }
    if (!choice) return std::nullopt;
    return *choice;
}

std::optional<Json> find_next_flow_plugin_state(const Json& current, const Json& states,
                                                const Json& edges) {
    auto run = latest_flow_run(current);
    // A plugin that has never run leads back to the initial start plugin.
    if (!run) return find_flow_plugin_state_by_type(states, "start", "");
    auto output = run->find("outputNumber");
    // The output is compared as text, e.g. outputNumber 2 gives "2" and a missing one "undefined".
    const std::string handle = output == run->end() ? "undefined" : value_to_js_string(*output);
    const std::string id = json_get_string(current, "id");
    // Edges are tried in list order; one whose target is not among the states is passed over, and
    // nothing is returned when no edge leads to a known plugin.
    for (const Json& edge : list_or_empty(edges)) {
        if (json_get_string(edge, "source") != id) continue;
        if (json_get_string(edge, "sourceHandle") != handle) continue;
        const std::string target = json_get_string(edge, "target");
        for (const Json& plugin : list_or_empty(states)) {
            if (json_get_string(plugin, "id") == target) return plugin;
        }
    }
    return std::nullopt;
}

bool append_flow_run(Json& handler, const std::string& pluginId, Json run) {
    if (!handler.is_object()) return false;
    auto states = handler.find("flowPluginStates");
    if (states == handler.end() || !states->is_array()) return false;
    Json* entry = nullptr;
    for (Json& plugin : *states) {
        if (json_get_string(plugin, "id") == pluginId) {
            entry = &plugin;
            break;
        }
    }
    // The target plugin is found before any change, so an unknown id or a non-object entry leaves
    // the handler untouched.
    if (!entry || !entry->is_object()) return false;
    // A clock that stands still or steps back must not move the item back:
    // the new run is always the newest.
    if (auto greatest = greatest_success_time(handler); greatest && run.is_object()) {
        // E.g. with runs at 1000 and 990, a new run timed 995 is stored with 1001, and a run
        // without a counted time also gets the floor; when no run has a counted time yet, the new
        // run keeps its own.
        const uint64_t floor =
            *greatest == std::numeric_limits<uint64_t>::max() ? *greatest : *greatest + 1;
        auto time = success_time(run);
        if (!time || *time < static_cast<double>(floor)) json_set(run, "successTime", floor);
    }
    auto runs = entry->find("runs");
    // A missing or non-array runs member is replaced by an empty list first.
    if (runs == entry->end() || !runs->is_array()) {
        json_set(*entry, "runs", Json::array());
        runs = entry->find("runs");
    }
    runs->push_back(std::move(run));
    return true;
}

Json build_flow_run_record_at(std::chrono::system_clock::time_point now,
                              const std::string& inputFile, const std::string& outputFile,
                              Json outputNumber, Json variables,
                              const std::string& previousPluginId) {
    Json run = Json::object();
    run["successTime"] = epoch_ms_at(now);
    // startTime is always 0; successTime is the given moment in epoch milliseconds.
    run["startTime"] = 0;
    run["inputFile"] = inputFile;
    run["outputFile"] = outputFile;
    run["outputNumber"] = std::move(outputNumber);
    run["variables"] = std::move(variables);
    run["previousPluginId"] = previousPluginId;
    return run;
}

Json build_flow_run_record(const std::string& inputFile, const std::string& outputFile,
                           Json outputNumber, Json variables, const std::string& previousPluginId) {
    return build_flow_run_record_at(std::chrono::system_clock::now(), inputFile, outputFile,
                                    std::move(outputNumber), std::move(variables),
                                    previousPluginId);
}

Json set_flow_failed_variable(Json variables) {
    // A non-object value is dropped and replaced by an object holding only flowFailed.
    if (!variables.is_object()) return Json{{"flowFailed", true}};
    json_set(variables, "flowFailed", true);
    return variables;
}

bool record_flow_error_run_at(std::chrono::system_clock::time_point now, Json& handler,
                              const Json& failed, const Json& previous,
                              const std::string& workingFile,
                              const std::optional<Json>& variables) {
    // Variables come from the caller, else from the previous plugin's latest run, else start
    // empty.
    Json vars = Json::object();
    if (variables) {
        vars = *variables;
    } else if (auto last = latest_flow_run(previous); last && last->contains("variables")) {
        vars = (*last)["variables"];
    }
    const std::string failed_id = json_get_string(failed, "id");
    const std::string previous_id = json_get_string(previous, "id");
    // A failed plugin with an "err1" edge gets a run on itself with outputNumber "err1", so
    // find_next_flow_plugin_state follows that edge; this path does not look at flowFailed.
    for (const Json& edge : member_list(handler, "flowEdges")) {
        if (json_get_string(edge, "source") == failed_id &&
            json_get_string(edge, "sourceHandle") == "err1") {
            return append_flow_run(
                handler, failed_id,
                build_flow_run_record_at(now, workingFile, workingFile, "err1",
                                         set_flow_failed_variable(std::move(vars)), previous_id));
        }
    }
    // Otherwise the onFlowError plugin of the failed plugin's own flow gets a run with
    // outputNumber 1, so its handle "1" edges lead on; without such a plugin nothing is recorded.
    auto branch = find_flow_plugin_state_by_type(member_list(handler, "flowPluginStates"),
                                                 "onFlowError", json_get_string(failed, "flowId"));
    if (!branch) return false;
    // The error branch is entered at most once per item.
    if (json_get_bool(vars, "flowFailed")) return false;
    return append_flow_run(
        handler, json_get_string(*branch, "id"),
        build_flow_run_record_at(now, workingFile, workingFile, 1,
                                 set_flow_failed_variable(std::move(vars)), previous_id));
}

bool record_flow_error_run(Json& handler, const Json& failed, const Json& previous,
                           const std::string& workingFile, const std::optional<Json>& variables) {
    return record_flow_error_run_at(std::chrono::system_clock::now(), handler, failed, previous,
                                    workingFile, variables);
}

std::string flow_plugin_input_file(const Json& next, const std::optional<Json>& lastRun,
                                   const Json& originalLibraryFile) {
    // The initial start plugin always reads the library file itself; later plugins read the
    // previous run's output unless it is blank, and fall back to the library file's "_id" or
    // "file".
    if (is_initial_start(next)) return file_id_or_file(originalLibraryFile);
    if (lastRun) {
        std::string output = json_get_string(*lastRun, "outputFile");
        if (!trim_unicode_space(output).empty()) return output;
    }
    return file_id_or_file(originalLibraryFile);
}

std::optional<std::string> skip_file_checks_reason(const NodeConfig& config, const Json& next,
                                                   const Json& previous,
                                                   const std::optional<Json>& previousLastRun) {
    // Checks run in order and the first that applies gives the reason; the first two apply only on
    // an unmapped node.
    const bool unmapped = config.nodeType == "unmapped";
    if (unmapped && is_initial_start(next)) {
        return "unmapped node, flow beginning, no need to download file";
    }
    if (unmapped && is_initial_start(previous) &&
        json_get_string(next, "pluginName").rfind("tags", 0) == 0) {
        return "unmapped node, tags plugin after start plugin, no need to download file";
    }
    if (json_get_bool(next, "skipAutoDownload")) {
        return "Plugin has skipAutoDownload set, skipping file access/download checks";
    }
    if (previousLastRun && previousLastRun->is_object() && previousLastRun->contains("variables")) {
        const Json& vars = (*previousLastRun)["variables"];
        static const Json::json_pointer user_skip("/user/skipAutoDownload");
        // manualFileControl or user.skipAutoDownload being true, or the text "true" in any case,
        // skips the checks.
        const bool manual = vars.is_object() && vars.contains("manualFileControl") &&
                            true_or_true_text(vars["manualFileControl"]);
        const bool skip =
            vars.is_object() && vars.contains(user_skip) && true_or_true_text(vars.at(user_skip));
        if (manual || skip) {
            return "skipAutoDownload variable set to true, skipping file access/download checks";
        }
    }
    return std::nullopt;
}

bool is_requeue_or_review_result(const Json& plugin, const Json& reply) {
    const std::string name = json_get_string(plugin, "pluginName");
    if (name == "requireReview") return true;
    // Other plugins named with a "tags" prefix count only when the reply's
    // result.variables.queueTags is truthy; every other plugin never counts.
    if (name.rfind("tags", 0) != 0) return false;
    static const Json::json_pointer tags("/result/variables/queueTags");
    return reply.is_object() && reply.contains(tags) && json_truthy(reply.at(tags));
}

Json build_last_completed_cache_file(const Json& source, const std::string& pathText,
                                     const std::string& localPath) {
    Json record = Json::object();
    record["_id"] = pathText;
    record["file"] = pathText;
    record["DB"] = json_get_string(source, "DB");
    record["footprintId"] = json_get_string(source, "footprintId");
    // Bytes converted to MiB, e.g. 3145728 bytes gives 3.0.
    record["file_size"] = static_cast<double>(file_size_or_zero(localPath)) / 1048576.0;
    return record;
}

std::string value_to_js_string(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return value.get<bool>() ? "true" : "false";
        case Json::value_t::number_integer:
            return std::to_string(value.get<int64_t>());
        case Json::value_t::number_unsigned: {
            const uint64_t n = value.get<uint64_t>();
            // Unsigned values above the signed 64-bit maximum clamp to it.
            const uint64_t cap = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
            return std::to_string(n > cap ? cap : n);
        }
        case Json::value_t::number_float: {
            const double d = value.get<double>();
            // Fractional finite values use plain_decimal_text and NaN gives "0"; infinities fall
            // to the clamps below, e.g. -infinity gives the int64 minimum and 2.0 gives "2".
            if (std::isfinite(d) && d != std::trunc(d)) return plain_decimal_text(d);
            if (std::isnan(d)) return "0";
            // Whole numbers as a signed 64-bit integer, clamped.
            if (d >= 9223372036854775807.0) {
                return std::to_string(std::numeric_limits<int64_t>::max());
            }
            if (d <= -9223372036854775808.0) {
                return std::to_string(std::numeric_limits<int64_t>::min());
            }
            return std::to_string(static_cast<int64_t>(d));
        }
        case Json::value_t::string:
            return value.get<std::string>();
        // Items are joined with commas and null items become empty, e.g. [1, null, "a"] gives
        // "1,,a".
        case Json::value_t::array: {
            std::string text;
            bool first = true;
            for (const std::string& item : collect_values_as_js_strings(value)) {
                if (!first) text += ',';
                text += item;
                first = false;
            }
            return text;
        }
        // Objects and any other kind give this fixed text.
        default:
            return "[object Object]";
    }
}

std::vector<std::string> collect_values_as_js_strings(const Json& values) {
    std::vector<std::string> texts;
    for (const Json& item : list_or_empty(values)) {
        // A non-array input gives an empty list.
        texts.push_back(item.is_null() ? std::string() : value_to_js_string(item));
    }
    return texts;
}

std::vector<uint64_t> collect_json_unsigned_ints(const Json& values) {
    std::vector<uint64_t> numbers;
    // Only non-negative integers are kept; e.g. [3, -1, 2.5, "4"] gives [3].
    for (const Json& item : list_or_empty(values)) {
        if (item.is_number_unsigned()) {
            numbers.push_back(item.get<uint64_t>());
        } else if (item.is_number_integer() && item.get<int64_t>() >= 0) {
            numbers.push_back(static_cast<uint64_t>(item.get<int64_t>()));
        }
    }
    return numbers;
}

Status save_flow_plugin_handler(const ServerConnection& connection, const NodeConfig& config,
                                const std::string& fileId, const Json& handler) {
    Json obj = Json::object();
    // The whole handler is copied into the update body under flowPluginHandler.
    obj["flowPluginHandler"] = handler;
    // The reply is the server's answer, dropped; only a failed request fails.
    const Result<Json> reply = crud_trans_dbn_checked(connection, config, "StagedJSONDB", "update",
                                                      fileId, std::move(obj));
    if (!reply) return Error{reply.error()};
    return {};
}

}  // namespace vornu
