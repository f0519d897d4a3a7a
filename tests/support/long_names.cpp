#include "tests/support/long_names.h"

namespace vornu::test {

std::string name_of_bytes(size_t bytes, std::string_view extension, std::string_view character) {
    // With 11 bytes, ".mkv" and a 3-byte character: stem 7, one "x", two characters, then ".mkv".
    const size_t stem = bytes - extension.size();
    std::string name(stem % character.size(), 'x');
    for (size_t i = 0; i < stem / character.size(); ++i)
        name += character;
    name += extension;
    return name;
}

}  // namespace vornu::test
