// Path translators and plugin-call arguments: records that cross to the
// server, the plugin runner and the configuration file in exact JSON forms.
//
// `IpathTranslators` pairs a library path prefix as the server sees it with the
// same place as the node sees it, plus any further keys, kept in order.
// `IpluginCallArgs` (with `IconfigVars`) is the `otherArgs` object handed to a
// plugin run; it is only ever written. Readers take a parsed JSON value and
// give the record or the first fault's error text. Plain values, no state:
// safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace vornu {

struct IpathTranslators {
    std::string server;
    std::string node;
    Json extra = Json::object();  // further keys in the order they came
};

struct IconfigVars {
    Json config = Json::object();
};

struct IpluginCallArgs {
    std::string handbrakePath;
    std::string ffmpegPath;
    std::optional<IconfigVars> configVars;
    Json extra = Json::object();  // the caller's further arguments, in order
};

Result<IpathTranslators> deserialize_path_translator(const Json& value);
// Every item must be an object; the first failing item ends the read.
Result<std::vector<IpathTranslators>> deserialize_path_translators(const Json& array);
Json serialize_path_translator(const IpathTranslators& translator);
std::vector<IpathTranslators> clone_path_translators(const std::vector<IpathTranslators>& list);

Json serialize_config_vars(const IconfigVars& vars);
Json serialize_plugin_call_args(const IpluginCallArgs& args);

}  // namespace vornu
