/*
 * Reads and writes NodeConfig as JSON. Each field is addressed by its index in NODE_CONFIG_KEYS: a
 * table maps the text fields to their members, and a switch in read_field handles the rest.
 * read_object accepts keys in any order and then checks that the required ones were present, while
 * read_array takes the values by position. In both forms only nodeID, ccextractorPath and
 * ffprobePath may be absent.
 */
#include "node/configs/node_config_json.h"

#include <bitset>
#include <cmath>

#include "core/json_errors.h"

namespace vornu {
namespace {

constexpr std::string_view kExpectF64 = "f64";
constexpr std::string_view kExpectU64 = "u64";
constexpr std::string_view kExpectFewerElements = "fewer elements in array";
constexpr size_t kFieldCount = NODE_CONFIG_KEYS.size();

// These values must match the positions of the same keys in NODE_CONFIG_KEYS, since they index
// both that array and the member table.
enum Field : size_t {
    kNodeID = 0,
    kCcextractorPath = 8,
    kFfprobePath = 9,
    kPathTranslators = 10,
    kPriority = 14,
    kMaxLogSizeMB = 17,
    kPollInterval = 18,
    kStartPaused = 19,
};

// The text member of each text field, by field index; null for the others.
std::string NodeConfig::*text_member(size_t field) {
    // The order matches NODE_CONFIG_KEYS. Null entries (pathTranslators, priority, maxLogSizeMB,
    // pollInterval, startPaused) send read_field to its switch.
    static constexpr std::string NodeConfig::*members[kFieldCount] = {
        &NodeConfig::nodeID,
        &NodeConfig::nodeName,
        &NodeConfig::serverURL,
        &NodeConfig::serverIP,
        &NodeConfig::serverPort,
        &NodeConfig::handbrakePath,
        &NodeConfig::ffmpegPath,
        &NodeConfig::mkvpropeditPath,
        &NodeConfig::ccextractorPath,
        &NodeConfig::ffprobePath,
        nullptr,
        &NodeConfig::nodeType,
        &NodeConfig::unmappedNodeCache,
        &NodeConfig::logLevel,
        nullptr,
        &NodeConfig::cronPluginUpdate,
        &NodeConfig::apiKey,
        nullptr,
        nullptr,
        nullptr,
    };
    return members[field];
}

bool may_be_absent(size_t field) {
    return field == kNodeID || field == kCcextractorPath || field == kFfprobePath;
}

Result<uint64_t> read_u64(const Json& value) {
    // Accepts any non-negative integer: -1 fails as an invalid value, while 2.5 or "5" fails as an
    // invalid type.
    if (value.is_number_unsigned()) return value.get<uint64_t>();
    if (value.is_number_integer()) {
        if (value.get<int64_t>() < 0) return make_error(json_invalid_value(value, kExpectU64));
        return static_cast<uint64_t>(value.get<int64_t>());
    }
    return make_error(json_invalid_type(value, kExpectU64));
}

// Converts one field's value into the record; the error text on a fault.
Status read_field(NodeConfig& config, size_t field, const Json& value) {
    if (auto member = text_member(field)) {
        if (!value.is_string()) return make_error(json_invalid_type(value, kExpectString));
        config.*member = value.get<std::string>();
        return {};
    }
    switch (field) {
        case kPathTranslators: {
            if (!value.is_array()) return make_error(json_invalid_type(value, kExpectSequence));
            auto list = deserialize_path_translators(value);
            if (!list) return make_error(list.error());
            config.pathTranslators = std::move(*list);
            return {};
        }
        case kPriority:
            // Any JSON number is accepted, so an integer 3 reads as 3.0.
            if (!value.is_number()) return make_error(json_invalid_type(value, kExpectF64));
            config.priority = value.get<double>();
            return {};
        case kMaxLogSizeMB:
        case kPollInterval: {
            auto number = read_u64(value);
            if (!number) return make_error(number.error());
            (field == kMaxLogSizeMB ? config.maxLogSizeMB : config.pollInterval) = *number;
            return {};
        }
        case kStartPaused:
            if (!value.is_boolean()) return make_error(json_invalid_type(value, kExpectBool));
            config.startPaused = value.get<bool>();
            return {};
        default:
            return {};
    }
}

std::optional<size_t> field_of(std::string_view key) {
    for (size_t i = 0; i < kFieldCount; ++i)
        if (NODE_CONFIG_KEYS[i] == key) return i;
    return std::nullopt;
}

Result<NodeConfig> read_object(const Json& object) {
    NodeConfig config;
    std::bitset<kFieldCount> seen;
    // Keys not in NODE_CONFIG_KEYS are skipped, and the first bad value ends the read.
    for (const auto& [key, value] : object.items()) {
        const auto field = field_of(key);
        if (!field) continue;
        if (auto read = read_field(config, *field, value); !read) return make_error(read.error());
        seen.set(*field);
    }
    // Missing required keys are reported in key order, so only the first one appears in the error.
    for (size_t i = 0; i < kFieldCount; ++i) {
        if (seen.test(i) || may_be_absent(i)) continue;
        return make_error(json_missing_field(NODE_CONFIG_KEYS[i]));
    }
    return config;
}

Result<NodeConfig> read_array(const Json& array) {
    NodeConfig config;
    for (size_t i = 0; i < kFieldCount; ++i) {
        // A short array may end only among the optional trailing positions (up to ffprobePath);
        // otherwise it fails at the first required missing index.
        if (i >= array.size()) {
            if (may_be_absent(i)) continue;
            return make_error(json_invalid_length(i, expect_struct_elements("NodeConfig", 20)));
        }
        if (auto read = read_field(config, i, array[i]); !read) return make_error(read.error());
    }
    // More than 20 elements fail, but only after all 20 fields have been read.
    if (array.size() > kFieldCount)
        return make_error(json_invalid_length(array.size(), kExpectFewerElements));
    return config;
}

}  // namespace

Json serialize_node_config(const NodeConfig& config) {
    Json out = Json::object();
    out["nodeID"] = config.nodeID;
    out["nodeName"] = config.nodeName;
    out["serverURL"] = config.serverURL;
    out["serverIP"] = config.serverIP;
    out["serverPort"] = config.serverPort;
    out["handbrakePath"] = config.handbrakePath;
    out["ffmpegPath"] = config.ffmpegPath;
    out["mkvpropeditPath"] = config.mkvpropeditPath;
    // Empty tool paths are left out, and the readers treat an absent key as allowed for these two
    // fields.
    if (!config.ccextractorPath.empty()) out["ccextractorPath"] = config.ccextractorPath;
    if (!config.ffprobePath.empty()) out["ffprobePath"] = config.ffprobePath;
    Json translators = Json::array();
    for (const auto& translator : config.pathTranslators)
        translators.push_back(serialize_path_translator(translator));
    out["pathTranslators"] = std::move(translators);
    out["nodeType"] = config.nodeType;
    out["unmappedNodeCache"] = config.unmappedNodeCache;
    out["logLevel"] = config.logLevel;
    // JSON has no NaN or infinity, so such a priority is written as null.
    out["priority"] = std::isfinite(config.priority) ? Json(config.priority) : Json(nullptr);
    out["cronPluginUpdate"] = config.cronPluginUpdate;
    out["apiKey"] = config.apiKey;
    out["maxLogSizeMB"] = config.maxLogSizeMB;
    out["pollInterval"] = config.pollInterval;
    out["startPaused"] = config.startPaused;
    return out;
}

Result<NodeConfig> node_config_from_value(const Json& value) {
    if (value.is_object()) return read_object(value);
    if (value.is_array()) return read_array(value);
    return make_error(json_invalid_type(value, expect_struct("NodeConfig")));
}

}  // namespace vornu
