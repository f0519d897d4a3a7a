/*
 * Derives two flags from the environment on each call: inContainer must equal "true" exactly,
 * while VORNU_FLATPAK accepts "1" or "true" after ASCII lowercasing.
 */
#include "core/env_flags.h"

#include <algorithm>
#include <cctype>

#include "core/env.h"

namespace vornu {

bool in_container() {
    return env_equals("inContainer", "true");
}

bool is_flatpak() {
    auto value = env_nonempty("VORNU_FLATPAK");
    if (!value) return false;
    if (*value == "1") return true;
    std::string lower = *value;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower == "true";
}

}  // namespace vornu
