// ASCII lower-casing for matching tool and encoder names: only A-Z change,
// every other byte (UTF-8 included) stays. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace vornu {

std::string ascii_lower(std::string_view text);

}  // namespace vornu
