/*
 * Converts IscanTypes to and from JSON. The reader requires the three known flags as booleans and
 * keeps every other member, which must also be boolean, in extra. The writer emits the known flags
 * first, then extra.
 */
#include "core/interfaces/iscan_types.h"

#include <optional>

#include "core/json_errors.h"

namespace vornu {

Result<IscanTypes> deserialize_scan_types(const Json& value) {
    if (!value.is_object())
        return make_error(json_invalid_type(value, expect_struct("IscanTypes")));
    std::optional<bool> mediaInfo;
    std::optional<bool> exifTool;
    std::optional<bool> closedCaption;
    Json setAside = Json::object();
    // A known key of the wrong type fails at once, while unknown keys wait in setAside. So a
    // missing known flag is reported before any bad unknown member: {"x": 1} gives the missing
    // mediaInfoScan error.
    for (const auto& [key, member] : value.items()) {
        std::optional<bool>* slot = key == "mediaInfoScan"       ? &mediaInfo
                                    : key == "exifToolScan"      ? &exifTool
                                    : key == "closedCaptionScan" ? &closedCaption
                                                                 : nullptr;
        if (!slot) {
            setAside[key] = member;
            continue;
        }
        if (!member.is_boolean()) return make_error(json_invalid_type(member, kExpectBool));
        *slot = member.get<bool>();
    }
    if (!mediaInfo) return make_error(json_missing_field("mediaInfoScan"));
    if (!exifTool) return make_error(json_missing_field("exifToolScan"));
    if (!closedCaption) return make_error(json_missing_field("closedCaptionScan"));

    IscanTypes out{*mediaInfo, *exifTool, *closedCaption, {}};
    for (const auto& [key, member] : setAside.items()) {
        if (!member.is_boolean()) return make_error(json_invalid_type(member, kExpectBool));
        out.extra[key] = member.get<bool>();
    }
    return out;
}

Json serialize_scan_types(const IscanTypes& types) {
    Json out = Json::object();
    out["mediaInfoScan"] = types.mediaInfoScan;
    out["exifToolScan"] = types.exifToolScan;
    out["closedCaptionScan"] = types.closedCaptionScan;
    // Extra entries are written after the known flags, so an extra key with a known name replaces
    // that flag in the output.
    for (const auto& [key, flag] : types.extra)
        out[key] = flag;
    return out;
}

}  // namespace vornu
