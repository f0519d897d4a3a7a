// Process records: one tracked process (`IprocInfo`) with its memory figures
// (`IprocInfoMemory`) and their JSON forms.
//
// The plugin runner reports its processes in this form and the node relay
// lists the tracked ones in it. Writing always gives all named keys in their
// fixed order, followed by any further keys the record was read with; reading
// takes an object, fills missing named keys with defaults and keeps the
// further keys in order. Plain values and pure functions: safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "core/json.h"
#include "core/result.h"

namespace vornu {

struct IprocInfoMemory {
    uint64_t rss = 0;
    uint64_t heapTotal = 0;
    uint64_t heapUsed = 0;
    uint64_t external = 0;
    uint64_t arrayBuffers = 0;
    bool operator==(const IprocInfoMemory&) const = default;
};

struct IprocInfo {
    uint32_t ppid = 0;
    uint32_t pid = 0;  // a record with 0 is never stored
    std::string execPath;
    std::string filename;
    uint64_t lastUpdateTime = 0;  // milliseconds since 1970
    IprocInfoMemory memory;
    Json extra = Json::object();  // further keys, in the order they were read
};

Json serialize_iproc_info_memory(const IprocInfoMemory& memory);
Json serialize_iproc_info(const IprocInfo& info);

Result<IprocInfoMemory> deserialize_iproc_info_memory(const Json& value);
Result<IprocInfo> deserialize_iproc_info(const Json& value);

}  // namespace vornu
