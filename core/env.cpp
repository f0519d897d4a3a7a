/*
 * Keeps an in-memory overlay of variables behind one mutex, in front of the process environment.
 * Lookups try the overlay before getenv. env_for_child merges environ, the overlay and caller
 * extras into a name-sorted NAME=value list.
 */
#include "core/env.h"

#include <cstdlib>
#include <mutex>

#include "core/utf8.h"

extern char** environ;

namespace vornu {
namespace {

struct Overlay {
    std::mutex lock;
    // A value of nothing hides the process environment's variable.
    std::map<std::string, std::optional<std::string>> values;
};

Overlay& overlay() {
    static Overlay instance;
    return instance;
}

// The caller must hold o.lock. An overlay entry wins even when it holds no value, so an unset
// variable stays hidden although getenv still has it.
std::optional<std::string> lookup_locked(Overlay& o, const std::string& name) {
    if (auto it = o.values.find(name); it != o.values.end()) return it->second;
    if (const char* v = std::getenv(name.c_str())) return std::string(v);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> env_raw(const std::string& name) {
    auto& o = overlay();
    std::lock_guard guard(o.lock);
    return lookup_locked(o, name);
}

std::optional<std::string> env_nonempty(const std::string& name) {
    auto value = env_raw(name);
    // An empty or non-UTF-8 value counts the same as an unset one.
    if (!value || value->empty() || !is_valid_utf8(*value)) return std::nullopt;
    return value;
}

bool env_equals(const std::string& name, const std::string& expected) {
    auto value = env_raw(name);
    return value && *value == expected;
}

void env_set(const std::string& name, const std::string& value) {
    auto& o = overlay();
    std::lock_guard guard(o.lock);
    o.values[name] = value;
}

void env_unset(const std::string& name) {
    auto& o = overlay();
    std::lock_guard guard(o.lock);
    // Stores an empty optional instead of erasing, so lookup_locked stops before reaching getenv.
    o.values[name] = std::nullopt;
}

void env_update(
    const std::string& name,
    const std::function<std::optional<std::string>(std::optional<std::string>)>& change) {
    auto& o = overlay();
    std::lock_guard guard(o.lock);
    // The read and the store happen under one lock hold, so no other env_* call can slip between
    // them.
    o.values[name] = change(lookup_locked(o, name));
}

std::vector<std::string> env_for_child(const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> merged;
    {
        auto& o = overlay();
        std::lock_guard guard(o.lock);
        for (char** e = environ; e && *e; ++e) {
            std::string entry(*e);
            const auto eq = entry.find('=');
            // Entries without '=' or with an empty name are skipped; emplace keeps the first of
            // duplicate names.
            if (eq == std::string::npos || eq == 0) continue;
            merged.emplace(entry.substr(0, eq), entry.substr(eq + 1));
        }
        for (const auto& [name, value] : o.values) {
            if (value) {
                merged[name] = *value;
            } else {
                merged.erase(name);
            }
        }
    }
    // Caller extras come last and override both the process environment and the overlay.
    for (const auto& [name, value] : extra)
        merged[name] = value;
    std::vector<std::string> out;
    out.reserve(merged.size());
    for (const auto& [name, value] : merged)
        out.push_back(name + "=" + value);
    return out;
}

}  // namespace vornu
