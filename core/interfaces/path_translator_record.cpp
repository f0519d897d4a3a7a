/*
 * Reads and writes path-translator records, each a server and a node string, and writes plugin
 * call arguments. Members the reader does not know are kept whole as JSON in extra and written
 * back after the known ones.
 */
#include "core/interfaces/path_translator_record.h"

#include "core/json_errors.h"

namespace vornu {

Result<IpathTranslators> deserialize_path_translator(const Json& value) {
    if (!value.is_object())
        return make_error(json_invalid_type(value, expect_struct("IpathTranslators")));
    std::optional<std::string> server;
    std::optional<std::string> node;
    IpathTranslators out;
    for (const auto& [key, member] : value.items()) {
        // Both known keys must be strings and fail at once otherwise; unknown members are kept
        // whatever their type.
        if (key == "server" || key == "node") {
            if (!member.is_string()) return make_error(json_invalid_type(member, kExpectString));
            (key == "server" ? server : node) = member.get<std::string>();
        } else {
            out.extra[key] = member;
        }
    }
    // Missing keys are checked only after every member is read, server before node.
    if (!server) return make_error(json_missing_field("server"));
    if (!node) return make_error(json_missing_field("node"));
    out.server = std::move(*server);
    out.node = std::move(*node);
    return out;
}

Result<std::vector<IpathTranslators>> deserialize_path_translators(const Json& array) {
    // The first bad element ends the reading, and its error is returned without the element's
    // index; no partial list comes back.
    if (!array.is_array()) return make_error(json_invalid_type(array, kExpectSequence));
    std::vector<IpathTranslators> list;
    list.reserve(array.size());
    for (const Json& item : array) {
        auto translator = deserialize_path_translator(item);
        if (!translator) return make_error(translator.error());
        list.push_back(std::move(*translator));
    }
    return list;
}

Json serialize_path_translator(const IpathTranslators& translator) {
    Json out = Json::object();
    out["server"] = translator.server;
    out["node"] = translator.node;
    // Extra is merged only when it is an object, and a same-named key there replaces the known
    // value just written.
    if (translator.extra.is_object())
        for (const auto& [key, value] : translator.extra.items())
            out[key] = value;
    return out;
}

std::vector<IpathTranslators> clone_path_translators(const std::vector<IpathTranslators>& list) {
    return list;
}

Json serialize_config_vars(const IconfigVars& vars) {
    Json out = Json::object();
    out["config"] = vars.config;
    return out;
}

Json serialize_plugin_call_args(const IpluginCallArgs& args) {
    Json out = Json::object();
    out["handbrakePath"] = args.handbrakePath;
    out["ffmpegPath"] = args.ffmpegPath;
    // An unset configVars leaves the key out instead of writing null.
    if (args.configVars) out["configVars"] = serialize_config_vars(*args.configVars);
    if (args.extra.is_object())
        for (const auto& [key, value] : args.extra.items())
            out[key] = value;
    return out;
}

}  // namespace vornu
