// File names of an exact length in bytes, for tests of the 255-byte limit
// of a file name.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vornu::test {

// A file name of exactly `bytes` bytes that ends in `extension` (".mkv"): a
// few "x" and then `character` (one UTF-8 character) repeated up to the
// extension, the "x" making up what whole characters cannot fill.
std::string name_of_bytes(size_t bytes, std::string_view extension,
                          std::string_view character = "x");

}  // namespace vornu::test
