/*
 * Builds the node's configuration record for the configuration loader and exports the result to
 * the environment. load_node_config gives the loader a kind made of the defaults, the JSON writer
 * and reader, the key lists, normalise_node_config, which works on the merged JSON object, and
 * finalize_node_config, which works on the read record. It then reads the config file again and
 * passes the record and that file to build_env_config, whose output export_config_to_env
 * publishes. The helpers in the unnamed namespace rewrite text values in the merged object into
 * the kinds the record reader expects, and leave any value they cannot convert unchanged.
 */
#include "node/configs/config_handler.h"

#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/base64.h"
#include "core/config/env_config.h"
#include "core/config/load_config_file.h"
#include "core/config/random_names.h"
#include "core/env.h"
#include "core/norm_join_path.h"
#include "core/random_source.h"
#include "core/utf8.h"
#include "node/configs/node_config_json.h"

namespace vornu {
namespace {

constexpr std::string_view kUnmapped = "unmapped";
constexpr std::string_view kNodeIdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kNodeIdLength = 7;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Null when the key is absent or its value is not a string, so the coercers leave numbers,
// booleans and arrays alone; the pointer points into `object` and is usable only until the object
// is changed.
const std::string* text_at(const Json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

// Sign, digits with an optional fraction, an optional exponent; nothing around it.
bool is_decimal_float_text(std::string_view text) {
    // Accepts e.g. "-1.5", "2.", ".5" and "3e-2"; rejects ".", "1e", " 1", "inf" and "0x10",
    // because at least one mantissa digit is required and the scan must end exactly at the end of
    // the text.
    size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    size_t digits = 0;
    while (i < text.size() && is_digit(text[i]))
        ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && is_digit(text[i]))
            ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        size_t exponentDigits = 0;
        while (i < text.size() && is_digit(text[i]))
            ++i, ++exponentDigits;
        if (exponentDigits == 0) return false;
    }
    return i == text.size();
}

void coerce_text_to_f64(Json& object, std::string_view key) {
    const std::string* text = text_at(object, key);
    if (!text || !is_decimal_float_text(*text)) return;
    // The text was fully checked, so strtod reads all of it; an overflow such as "1e999" gives
    // infinity, and the value is left as text.
    const double value = std::strtod(text->c_str(), nullptr);
    if (std::isfinite(value)) object[key] = value;
}

void coerce_text_to_u64(Json& object, std::string_view key) {
    const std::string* text = text_at(object, key);
    if (!text) return;
    std::string_view digits = *text;
    // One leading plus is allowed ("+42" becomes 42); a minus, any other non-digit, or a value
    // above 2^64-1 (which from_chars reports as out of range) leaves the text as it is.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return;
    for (char c : digits)
        if (!is_digit(c)) return;
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return;
    object[key] = value;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    // `b` must be lowercase, because only the characters of `a` are folded: "TRUE" matches "true".
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    return true;
}

void coerce_text_to_bool(Json& object, std::string_view key) {
    const std::string* text = text_at(object, key);
    if (!text) return;
    // Any other text, such as "yes" or "1", stays text.
    if (ascii_iequals(*text, "true")) {
        object[key] = true;
    } else if (ascii_iequals(*text, "false")) {
        object[key] = false;
    }
}

// A legacy file names the node in `nodeID`; the identity itself is drawn anew each start.
void normalise_legacy_node_id(Json& object) {
    const std::string* legacy = text_at(object, "nodeID");
    if (!legacy || legacy->empty()) {
        json_object_remove(object, "nodeID");
        return;
    }
    // A `nodeName` from the environment wins, so the legacy id is dropped; otherwise the id
    // becomes the name, copied first because `legacy` points into the object being assigned to.
    if (env_nonempty("nodeName")) {
        json_object_remove(object, "nodeID");
    } else {
        const std::string name = *legacy;
        object["nodeName"] = name;
    }
}

std::string config_text_or_default(const Json& object, std::string_view key,
                                   std::string_view fallback) {
    auto it = object.find(key);
    if (it != object.end()) {
        // A numeric value is written as its JSON text, so 8266 gives "8266"; an empty text counts
        // as absent.
        if (it->is_number()) return it->dump();
        if (it->is_string() && !it->get_ref<const std::string&>().empty())
            return it->get<std::string>();
    }
    return std::string(fallback);
}

void rebuild_server_url(Json& object) {
    const std::string* url = text_at(object, "serverURL");
    const bool missing = !url || url->empty();
    const bool envIpWins = env_nonempty("serverIP") && !env_nonempty("serverURL");
    if (!missing && !envIpWins) return;
    object["serverURL"] = "http://" + config_text_or_default(object, "serverIP", "0.0.0.0") + ":" +
                          config_text_or_default(object, "serverPort", "8266");
}

// Containers pass the list as Base64 or as plain JSON text in one variable.
void decode_path_translators_text(Json& object) {
    const std::string* text = text_at(object, "pathTranslators");
    if (!text) return;
    std::string source;
    // Base64 is tried first. Text that decodes but is not valid UTF-8 is left as it stands, and
    // text that does not decode is parsed as JSON directly; a parse failure also leaves the text,
    // which the record reader then rejects as not a sequence.
    if (auto decoded = base64_decode(*text)) {
        if (!is_valid_utf8(*decoded)) return;
        source = std::move(*decoded);
    } else {
        source = *text;
    }
    try {
        Json parsed = Json::parse(source);
        object["pathTranslators"] = std::move(parsed);
    } catch (const Json::exception&) {
    }
}

void ensure_node_name(Json& object) {
    const std::string* name = text_at(object, "nodeName");
    // A missing, empty or non-text name gets a random one, so the record reader finds a text
    // `nodeName`.
    if (!name || name->empty()) object["nodeName"] = random_node_name();
}

std::string random_node_id() {
    std::string id;
    for (size_t i = 0; i < kNodeIdLength; ++i)
        id += kNodeIdAlphabet[random_index(kNodeIdAlphabet.size())];
    return id;
}

// Whole numbers travel as integers (-1.0 becomes -1), saturated to 64 bits.
Json env_priority(double priority) {
    // This is 2^63 as a double. Non-finite values, fractional values and larger magnitudes stay
    // doubles (2.5 stays 2.5); exactly 2^63 saturates to the largest int64, and -2^63 converts
    // exactly.
    constexpr double kTwoTo63 = 9223372036854775808.0;
    if (!std::isfinite(priority) || std::trunc(priority) != priority ||
        std::fabs(priority) > kTwoTo63)
        return Json(priority);
    if (priority >= kTwoTo63) return Json(std::numeric_limits<int64_t>::max());
    return Json(static_cast<int64_t>(priority));
}

Json read_file_object(const std::string& path) {
    // A missing file, invalid JSON or a non-object top level all give an empty object, so
    // build_env_config adds no file keys.
    auto text = read_config_text(path);
    if (!text) return Json::object();
    try {
        Json value = Json::parse(*text);
        if (value.is_object()) return value;
    } catch (const Json::exception&) {
    }
    return Json::object();
}

std::vector<std::string> to_strings(const auto& keys) {
    return std::vector<std::string>(keys.begin(), keys.end());
}

}  // namespace

NodeConfig NODE_CONFIG_DEFAULTS(const std::string& rootDataPath) {
    NodeConfig config;
    config.nodeName = random_node_name();
    config.serverIP = "0.0.0.0";
    config.serverPort = "8266";
    config.pathTranslators = {IpathTranslators{}};
    config.nodeType = "mapped";
    config.unmappedNodeCache = norm_join_path({rootDataPath, "unmappedNodeCache"});
    config.logLevel = "INFO";
    config.priority = -1.0;
    config.maxLogSizeMB = 10;
    config.pollInterval = 2000;
    config.startPaused = false;
    return config;
}

void normalise_node_config(Json& merged) {
    if (!merged.is_object()) return;
    // The legacy id must become `nodeName` before ensure_node_name would draw a random name.
    normalise_legacy_node_id(merged);
    coerce_text_to_f64(merged, "priority");
    coerce_text_to_u64(merged, "pollInterval");
    coerce_text_to_u64(merged, "maxLogSizeMB");
    coerce_text_to_bool(merged, "startPaused");
    rebuild_server_url(merged);
    decode_path_translators_text(merged);
    ensure_node_name(merged);
}

void finalize_node_config(NodeConfig& config) {
    // A new id is drawn on each run, replacing whatever the file or the environment held.
    config.nodeID = random_node_id();
    if (config.serverURL.empty())
        config.serverURL = "http://" + config.serverIP + ":" + config.serverPort;
    // Example: cache "/data/unmappedNodeCache" with name "NodeA" gives
    // "/data/unmappedNodeCache/NodeA", so nodes that share a cache root get separate folders.
    if (config.nodeType == kUnmapped) {
        config.pathTranslators.clear();
        config.unmappedNodeCache = norm_join_path({config.unmappedNodeCache, config.nodeName});
    }
}

NodeConfig clone_node_config(const NodeConfig& config) {
    return config;
}

Json build_env_config(const NodeConfig& config, const Json& file) {
    // The configuration writer's keys in its order; the scanner tool paths
    // come from the file, the run's identity last.
    Json written = serialize_node_config(config);
    Json out = Json::object();
    for (auto& [key, value] : written.items()) {
        // Leaving these keys out here lets the two tool paths come from the file below and the id
        // be written last.
        if (key == "nodeID" || key == "ccextractorPath" || key == "ffprobePath") continue;
        out[key] = std::move(value);
        if (key == "priority") {
            out[key] = env_priority(config.priority);
            out["platform_arch_isdocker"] = get_platform_arch_isdocker();
            out["processPid"] = static_cast<int64_t>(::getpid());
        }
    }
    const bool has_file = file.is_object();
    // For any node type other than unmapped, the translators are the file's own JSON rather than
    // the record's re-serialised list.
    if (has_file && config.nodeType != kUnmapped) {
        if (auto translators = file.find("pathTranslators"); translators != file.end())
            out["pathTranslators"] = *translators;
    }
    // The file's further keys: those the record does not give.
    if (has_file) {
        // File keys that are not already in `out` are copied, including ccextractorPath and
        // ffprobePath; keys written from the record keep the record's value.
        for (const auto& [key, value] : file.items())
            if (key != "nodeID" && !out.contains(key)) out[key] = value;
    }
    out["nodeID"] = config.nodeID;
    return out;
}

Result<NodeConfig> load_node_config(const RuntimePaths& paths) {
    const ConfigKind<NodeConfig> kind{
        NODE_CONFIG_DEFAULTS(to_utf8_lossy(paths.rootDataPath.native())),
        serialize_node_config,
        node_config_from_value,
        to_strings(NODE_CONFIG_KEYS),
        to_strings(NODE_CONFIG_UNSAVED_KEYS),
        normalise_node_config,
        finalize_node_config,
    };
    auto loaded = load_config_file(paths.configFile, kind);
    if (!loaded) return make_error(loaded.error());
    NodeConfig config = std::move(loaded->record);
    // This read comes after the loader, so it sees the file as the loader left it.
    const Json file = read_file_object(paths.configFile);
    // An export failure fails the whole load, even though the record was read.
    if (auto exported = export_config_to_env(build_env_config(config, file)); !exported)
        return make_error(exported.error());
    return config;
}

}  // namespace vornu
