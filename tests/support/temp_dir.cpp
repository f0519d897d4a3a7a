/*
 * Gives each test a folder of its own, which mkdtemp makes under the system temp directory and the
 * destructor removes with everything in it; write_file builds on make_parent_of, and read_file
 * reads a file back whole.
 */
#include "tests/support/temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vornu::test {

TempDir::TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "vornu-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::make_parent_of(const std::string& relative) const {
    auto p = path_ / relative;
    std::filesystem::create_directories(p.parent_path());
    return p;
}

std::filesystem::path TempDir::write_file(const std::string& relative,
                                          const std::string& content) const {
    auto p = make_parent_of(relative);
    std::ofstream out(p, std::ios::binary);
    out << content;
    return p;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace vornu::test
