// A temporary folder for one test, removed with everything in it at the end.
#pragma once

#include <filesystem>
#include <string>

namespace vornu::test {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The folder as text, for the node's path texts.
    std::string str() const { return path_.string(); }
    // Path of a child; its parent folders are created.
    std::filesystem::path make_parent_of(const std::string& relative) const;
    // Writes a file (creating parent folders) and returns its path.
    std::filesystem::path write_file(const std::string& relative, const std::string& content) const;

  private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);

}  // namespace vornu::test
