/*
 * Converts the transcode-settings result and its nested records, and the stdio RPC request,
 * between JSON and their structs. The readers take an object keyed by member name or, for the
 * nested records and the request, a positional array, and return the first fault as an error text
 * built by the json_errors helpers. deserialize_transcode_setting_result calls the
 * last-plugin-details and custom readers, and the custom reader calls the args reader; the
 * serializers write the same structure back out. No state is kept.
 */
#include "node/interfaces/interfaces.h"

#include "core/json_errors.h"

namespace vornu {
namespace {

constexpr std::string_view kExpectFewerElements = "fewer elements in array";

// On a wrong type, `out` is left unchanged and the error names the expected kind.
Status read_text(const Json& value, std::string& out) {
    if (!value.is_string()) return make_error(json_invalid_type(value, kExpectString));
    out = value.get<std::string>();
    return {};
}

Status read_bool(const Json& value, bool& out) {
    if (!value.is_boolean()) return make_error(json_invalid_type(value, kExpectBool));
    out = value.get<bool>();
    return {};
}

// A text, or null for an absent member.
Status read_optional_text(const Json& value, std::optional<std::string>& out) {
    // JSON null clears the slot, so a null member reads the same as one that is never set.
    if (value.is_null()) {
        out.reset();
        return {};
    }
    if (!value.is_string()) return make_error(json_invalid_type(value, kExpectString));
    out = value.get<std::string>();
    return {};
}

// The index follows the positional order args, cliPath, outputPath; args never fails, and any
// index above 1 means outputPath.
Status read_custom_member(size_t index, const Json& value, ItranscodeSettingCustom& out) {
    switch (index) {
        case 0:
            out.args = deserialize_transcode_setting_custom_args(value);
            return {};
        case 1:
            return read_text(value, out.cliPath);
        default:
            return read_text(value, out.outputPath);
    }
}

Status read_result_member(const std::string& key, const Json& value, ItranscodeSettingResult& out) {
    if (key == "processFile") return read_bool(value, out.processFile);
    if (key == "preset") return read_text(value, out.preset);
    if (key == "container") return read_text(value, out.container);
    if (key == "cliToUse") return read_text(value, out.cliToUse);
    if (key == "transcodeSettingsLog") return read_text(value, out.transcodeSettingsLog);
    if (key == "error") return read_bool(value, out.error);
    if (key == "reason") return read_text(value, out.reason);
    if (key == "lastPluginDetails") {
        auto details = deserialize_last_plugin_details(value);
        if (!details) return make_error(details.error());
        out.lastPluginDetails = std::move(*details);
        return {};
    }
    if (key == "custom") {
        auto custom = deserialize_transcode_setting_custom(value);
        if (!custom) return make_error(custom.error());
        out.custom = std::move(*custom);
        return {};
    }
    return {};  // keys the record does not name are dropped
}

}  // namespace

Result<ItranscodeSettingResult> deserialize_transcode_setting_result(const Json& value) {
    if (!value.is_object())
        return make_error(json_invalid_type(value, expect_struct("ItranscodeSettingResult")));
    ItranscodeSettingResult out;
    // The two mode flags are checked before every other key, wherever they stand.
    for (const auto& [key, member] : value.items()) {
        // A default Status is success, so other keys pass this loop; a bad ffmpegMode is therefore
        // reported even when an earlier key such as preset is also bad.
        Status read;
        if (key == "handbrakeMode") read = read_bool(member, out.handbrakeMode);
        if (key == "ffmpegMode") read = read_bool(member, out.ffmpegMode);
        if (!read) return make_error(read.error());
    }
    // Keys missing from the object keep the struct's defaults; no member is required here.
    for (const auto& [key, member] : value.items()) {
        if (key == "handbrakeMode" || key == "ffmpegMode") continue;
        if (auto read = read_result_member(key, member, out); !read)
            return make_error(read.error());
    }
    return out;
}

Result<IlastPluginDetails> deserialize_last_plugin_details(const Json& value) {
    IlastPluginDetails out;
    if (value.is_object()) {
        // Keys other than source, id and number are ignored; each one found must be text or null.
        for (const auto& [key, member] : value.items()) {
            std::optional<std::string>* slot = key == "source"   ? &out.source
                                               : key == "id"     ? &out.id
                                               : key == "number" ? &out.number
                                                                 : nullptr;
            if (!slot) continue;
            if (auto read = read_optional_text(member, *slot); !read)
                return make_error(read.error());
        }
        return out;
    }
    if (value.is_array()) {
        std::optional<std::string>* slots[] = {&out.source, &out.id, &out.number};
        // A shorter array, including an empty one, leaves the remaining slots at their defaults; a
        // longer array fails after its first three elements are read.
        for (size_t i = 0; i < 3 && i < value.size(); ++i)
            if (auto read = read_optional_text(value[i], *slots[i]); !read)
                return make_error(read.error());
        if (value.size() > 3)
            return make_error(json_invalid_length(value.size(), "3 elements in sequence"));
        return out;
    }
    return make_error(json_invalid_type(value, expect_struct("IlastPluginDetails")));
}

Result<ItranscodeSettingCustom> deserialize_transcode_setting_custom(const Json& value) {
    static constexpr std::string_view kKeys[] = {"args", "cliPath", "outputPath"};
    ItranscodeSettingCustom out;
    if (value.is_object()) {
        // All three members are required, and the first missing one is named in args, cliPath,
        // outputPath order.
        bool seen[3] = {false, false, false};
        for (const auto& [key, member] : value.items()) {
            for (size_t i = 0; i < 3; ++i) {
                if (key != kKeys[i]) continue;
                if (auto read = read_custom_member(i, member, out); !read)
                    return make_error(read.error());
                seen[i] = true;
            }
        }
        for (size_t i = 0; i < 3; ++i)
            if (!seen[i]) return make_error(json_missing_field(kKeys[i]));
        return out;
    }
    if (value.is_array()) {
        for (size_t i = 0; i < 3; ++i) {
            // The array form needs exactly three elements: fewer fails at the first missing index,
            // and more fails after all three are read.
            if (i >= value.size())
                return make_error(
                    json_invalid_length(i, expect_struct_elements("ItranscodeSettingCustom", 3)));
            if (auto read = read_custom_member(i, value[i], out); !read)
                return make_error(read.error());
        }
        if (value.size() > 3)
            return make_error(json_invalid_length(value.size(), "3 elements in sequence"));
        return out;
    }
    return make_error(json_invalid_type(value, expect_struct("ItranscodeSettingCustom")));
}

ItranscodeSettingCustomArgs deserialize_transcode_setting_custom_args(const Json& value) {
    // A text stays text and an array of texts becomes a list; anything else, including an array
    // with one non-text item, is kept as the raw JSON value, so this reader never fails.
    if (value.is_string()) return value.get<std::string>();
    if (value.is_array()) {
        std::vector<std::string> texts;
        for (const Json& item : value) {
            if (!item.is_string()) return value;
            texts.push_back(item.get<std::string>());
        }
        return texts;
    }
    return value;
}

Json serialize_last_plugin_details(const IlastPluginDetails& details) {
    Json out = Json::object();
    // Absent members are left out rather than written as null.
    if (details.source) out["source"] = *details.source;
    if (details.id) out["id"] = *details.id;
    if (details.number) out["number"] = *details.number;
    return out;
}

Json serialize_transcode_setting_custom_args(const ItranscodeSettingCustomArgs& args) {
    // Each variant alternative is written in its own JSON form: text, list of texts, or the raw
    // value.
    return std::visit([](const auto& alternative) { return Json(alternative); }, args);
}

Json serialize_transcode_setting_custom(const ItranscodeSettingCustom& custom) {
    Json out = Json::object();
    out["args"] = serialize_transcode_setting_custom_args(custom.args);
    out["cliPath"] = custom.cliPath;
    out["outputPath"] = custom.outputPath;
    return out;
}

Json serialize_transcode_setting_result(const ItranscodeSettingResult& result) {
    Json out = Json::object();
    out["processFile"] = result.processFile;
    out["preset"] = result.preset;
    out["container"] = result.container;
    // An empty cliToUse is omitted; every other member is always written.
    if (!result.cliToUse.empty()) out["cliToUse"] = result.cliToUse;
    out["transcodeSettingsLog"] = result.transcodeSettingsLog;
    out["error"] = result.error;
    out["reason"] = result.reason;
    out["lastPluginDetails"] = serialize_last_plugin_details(result.lastPluginDetails);
    out["custom"] = serialize_transcode_setting_custom(result.custom);
    out["handbrakeMode"] = result.handbrakeMode;
    out["ffmpegMode"] = result.ffmpegMode;
    return out;
}

Result<StdioRpcRequest> stdio_rpc_request_from_value(const Json& value) {
    // params is optional and may hold any JSON value; the three text members are required.
    static constexpr std::string_view kTextKeys[] = {"type", "id", "method"};
    StdioRpcRequest out;
    std::string* texts[] = {&out.type, &out.id, &out.method};
    if (value.is_object()) {
        bool seen[3] = {false, false, false};
        for (const auto& [key, member] : value.items()) {
            if (key == "params") {
                out.params = member;
                continue;
            }
            for (size_t i = 0; i < 3; ++i) {
                if (key != kTextKeys[i]) continue;
                if (auto read = read_text(member, *texts[i]); !read)
                    return make_error(read.error());
                seen[i] = true;
            }
        }
        for (size_t i = 0; i < 3; ++i)
            if (!seen[i]) return make_error(json_missing_field(kTextKeys[i]));
        return out;
    }
    if (value.is_array()) {
        for (size_t i = 0; i < 3; ++i) {
            if (i >= value.size())
                return make_error(
                    json_invalid_length(i, expect_struct_elements("StdioRpcRequest", 4)));
            if (auto read = read_text(value[i], *texts[i]); !read) return make_error(read.error());
        }
        // A fourth element becomes params, and five or more elements fail.
        if (value.size() > 3) out.params = value[3];
        if (value.size() > 4)
            return make_error(json_invalid_length(value.size(), kExpectFewerElements));
        return out;
    }
    return make_error(json_invalid_type(value, expect_struct("StdioRpcRequest")));
}

}  // namespace vornu
