// Zip archives built in memory for tests that serve or unpack plugin archives.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vornu::test {

// The bytes of a zip archive holding `files` (name, content), written with libzip.
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& files);

}  // namespace vornu::test
