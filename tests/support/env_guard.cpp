/*
 * Records each variable's first value before changing it. When the guard is destroyed, it writes
 * those values back to both the process environment and the env_set overlay.
 */
#include "tests/support/env_guard.h"

#include <cstdlib>

#include "core/env.h"

namespace vornu::test {

void EnvGuard::remember(const std::string& name) {
    // Only the first change to a name is remembered. If X is set twice, the value X had before the
    // guard is still the one restored.
    for (const auto& [n, _] : saved_) {
        if (n == name) return;
    }
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

void EnvGuard::set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
    env_set(name, value);
}

void EnvGuard::unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
    env_unset(name);
}

EnvGuard::~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second) {
            ::setenv(it->first.c_str(), it->second->c_str(), 1);
            env_set(it->first, *it->second);
        } else {
            ::unsetenv(it->first.c_str());
            env_unset(it->first);
        }
    }
}

}  // namespace vornu::test
