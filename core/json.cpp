#include "core/json.h"

#include <iterator>

namespace vornu {

std::optional<Json> json_object_remove(Json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    Json removed = std::move(it.value());
    auto last = std::prev(object.end());
    if (it != last) {
        // Put the last entry into the removed one's slot; ordered_json keeps
        // entries in a vector, so rebuild to swap positions exactly.
        Json rebuilt = Json::object();
        const std::string last_key = last.key();
        for (auto e = object.begin(); e != object.end(); ++e) {
            if (e == last) break;
            if (e == it) {
                rebuilt[last_key] = std::move(last.value());
            } else {
                rebuilt[e.key()] = std::move(e.value());
            }
        }
        object = std::move(rebuilt);
    } else {
        object.erase(it);
    }
    return removed;
}

std::string json_dump_compact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string json_dump_pretty(const Json& value) {
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace vornu
