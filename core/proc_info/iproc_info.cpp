/*
 * Converts process records to and from JSON objects. Writing emits the six named keys, with the
 * memory figures as a nested object built by serialize_iproc_info_memory, and then copies each key
 * of `extra` on top. Reading walks the object's keys: the two readers in the anonymous namespace
 * check the named keys, and any failure aborts with that error. Unknown keys are kept in `extra`,
 * so a record that is read and written again keeps them.
 */
#include "core/proc_info/iproc_info.h"

#include <limits>
#include <string_view>

#include "core/json_errors.h"

namespace vornu {
namespace {

constexpr std::string_view kIprocInfo = "IprocInfo";
constexpr std::string_view kIprocInfoMemory = "IprocInfoMemory";

// Accepts only JSON integers in 0..max. A fraction or a text is a type error, while a negative
// integer or one above max is a value error, for example -1, or 4294967296 for a u32 field.
Result<uint64_t> read_unsigned(const Json& value, uint64_t max, std::string_view expected) {
    if (!value.is_number_integer()) return make_error(json_invalid_type(value, expected));
    // A signed integer is checked for sign before the unsigned read, so a negative value is
    // reported as invalid.
    if (!value.is_number_unsigned() && value.get<int64_t>() < 0) {
        return make_error(json_invalid_value(value, expected));
    }
    const auto n = value.get<uint64_t>();
    if (n > max) return make_error(json_invalid_value(value, expected));
    return n;
}

Result<std::string> read_text(const Json& value) {
    if (!value.is_string()) return make_error(json_invalid_type(value, kExpectString));
    return value.get<std::string>();
}

}  // namespace

Json serialize_iproc_info_memory(const IprocInfoMemory& memory) {
    Json out = Json::object();
    out["rss"] = memory.rss;
    out["heapTotal"] = memory.heapTotal;
    out["heapUsed"] = memory.heapUsed;
    out["external"] = memory.external;
    out["arrayBuffers"] = memory.arrayBuffers;
    return out;
}

Json serialize_iproc_info(const IprocInfo& info) {
    Json out = Json::object();
    out["ppid"] = info.ppid;
    out["pid"] = info.pid;
    out["execPath"] = info.execPath;
    out["filename"] = info.filename;
    out["lastUpdateTime"] = info.lastUpdateTime;
    out["memory"] = serialize_iproc_info_memory(info.memory);
    // Only an object's keys are merged. They are written after the named keys, and one that shares
    // a name with a named key replaces its value.
    if (info.extra.is_object()) {
        for (const auto& [key, value] : info.extra.items())
            out[key] = value;
    }
    return out;
}

Result<IprocInfoMemory> deserialize_iproc_info_memory(const Json& value) {
    if (!value.is_object()) {
        return make_error(json_invalid_type(value, expect_struct(kIprocInfoMemory)));
    }
    IprocInfoMemory memory;
    // Pairs each named key with the member it fills, so one loop reads all five figures. A missing
    // key leaves its member at 0, and the first bad figure aborts the whole read.
    const std::pair<std::string_view, uint64_t*> fields[] = {
        {"rss", &memory.rss},
        {"heapTotal", &memory.heapTotal},
        {"heapUsed", &memory.heapUsed},
        {"external", &memory.external},
        {"arrayBuffers", &memory.arrayBuffers},
    };
    for (const auto& [key, target] : fields) {
        auto found = value.find(key);
        if (found == value.end()) continue;
        auto n = read_unsigned(*found, std::numeric_limits<uint64_t>::max(), "u64");
        if (!n) return make_error(n.error());
        *target = *n;
    }
    return memory;
}

Result<IprocInfo> deserialize_iproc_info(const Json& value) {
    if (!value.is_object()) return make_error(json_invalid_type(value, expect_struct(kIprocInfo)));
    IprocInfo info;
    // Keys are handled in the order the object yields them. The first invalid named value stops
    // the read, and no partial record is returned.
    for (const auto& [key, item] : value.items()) {
        if (key == "ppid" || key == "pid") {
            // pid and ppid share the u32 check: 4294967295 is accepted and 4294967296 is rejected.
            auto n = read_unsigned(item, std::numeric_limits<uint32_t>::max(), "u32");
            if (!n) return make_error(n.error());
            (key == "pid" ? info.pid : info.ppid) = static_cast<uint32_t>(*n);
        } else if (key == "execPath" || key == "filename") {
            auto text = read_text(item);
            if (!text) return make_error(text.error());
            (key == "execPath" ? info.execPath : info.filename) = std::move(*text);
        } else if (key == "lastUpdateTime") {
            auto n = read_unsigned(item, std::numeric_limits<uint64_t>::max(), "u64");
            if (!n) return make_error(n.error());
            info.lastUpdateTime = *n;
        } else if (key == "memory") {
            // A nested memory object may omit figures, which then stay 0.
            auto memory = deserialize_iproc_info_memory(item);
            if (!memory) return make_error(memory.error());
            info.memory = *memory;
        } else {
            // Any other key is kept unchanged, so a later serialize_iproc_info writes it back.
            info.extra[key] = item;
        }
    }
    return info;
}

}  // namespace vornu
