// The node's view of its environment variables.
//
// glibc's setenv is not thread-safe and libcurl reads proxy variables on every
// request, so the process environment is only read, never written, once the
// node runs. The variables the node sets itself (NODE_ENV, vornuConfig, the
// tool versions, ...) live in an in-memory overlay behind one lock; readers see
// the overlay first, then the process environment, and child processes get an
// explicit environment built from both. All functions are thread-safe.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vornu {

// The raw value of a variable (overlay first), or nothing when unset.
std::optional<std::string> env_raw(const std::string& name);

// The value when the variable is set, valid UTF-8 and not empty; else nothing.
// This is the test most settings use ("set, valid Unicode and not empty").
std::optional<std::string> env_nonempty(const std::string& name);

// True when the variable is set, valid UTF-8 and exactly equal to `expected`.
bool env_equals(const std::string& name, const std::string& expected);

// Sets a variable in the overlay (visible to readers and to children).
void env_set(const std::string& name, const std::string& value);

// Removes a variable from the overlay and hides the process environment's value.
void env_unset(const std::string& name);

// Reads and changes one variable under the environment lock, atomically with
// respect to every other env_* call. `change` gets the current value (or
// nothing) and returns the new one (or nothing to unset it).
void env_update(
    const std::string& name,
    const std::function<std::optional<std::string>(std::optional<std::string>)>& change);

// The whole environment as children should see it: the process environment
// with the overlay applied, in "NAME=value" form, taken under the lock.
std::vector<std::string> env_for_child(const std::map<std::string, std::string>& extra = {});

}  // namespace vornu
