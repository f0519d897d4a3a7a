// The transcode decision of a classic plugin and the plugin runner's call
// request, with their exact JSON forms.
//
// A classic plugin answers with an `ItranscodeSettingResult` (which plugin
// decided: `IlastPluginDetails`; a custom tool run: `ItranscodeSettingCustom`);
// during a flow plugin the runner calls back into the node with a
// `StdioRpcRequest`. Readers take a parsed JSON value and give the record or
// the first fault's error text; writers give the record's keys in order.
// Plain values, no state: safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace vornu {

struct IlastPluginDetails {
    std::optional<std::string> source;
    std::optional<std::string> id;
    std::optional<std::string> number;  // a text, not a JSON number
};

// A text, a list of texts, or any other JSON value kept as it came.
using ItranscodeSettingCustomArgs = std::variant<std::string, std::vector<std::string>, Json>;

struct ItranscodeSettingCustom {
    ItranscodeSettingCustomArgs args = std::vector<std::string>{};
    std::string cliPath;
    std::string outputPath;
};

struct ItranscodeSettingResult {
    bool processFile = false;
    std::string preset;
    std::string container = ".mp4";
    std::string cliToUse;
    std::string transcodeSettingsLog;
    bool error = false;
    std::string reason;
    IlastPluginDetails lastPluginDetails;
    ItranscodeSettingCustom custom;
    bool handbrakeMode = false;
    bool ffmpegMode = false;
    // What the plugin returned; kept in memory only, never written.
    std::optional<Json> rawPluginResult;
};

struct StdioRpcRequest {
    std::string type;
    std::string id;
    std::string method;
    Json params;  // null when absent
};

Result<ItranscodeSettingResult> deserialize_transcode_setting_result(const Json& value);
Result<IlastPluginDetails> deserialize_last_plugin_details(const Json& value);
Result<ItranscodeSettingCustom> deserialize_transcode_setting_custom(const Json& value);
ItranscodeSettingCustomArgs deserialize_transcode_setting_custom_args(const Json& value);

Json serialize_transcode_setting_result(const ItranscodeSettingResult& result);
Json serialize_last_plugin_details(const IlastPluginDetails& details);
Json serialize_transcode_setting_custom(const ItranscodeSettingCustom& custom);
Json serialize_transcode_setting_custom_args(const ItranscodeSettingCustomArgs& args);

Result<StdioRpcRequest> stdio_rpc_request_from_value(const Json& value);

}  // namespace vornu
