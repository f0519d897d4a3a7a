// Sets or clears environment variables for one test and restores them after.
//
// Changes both the process environment (before any thread of the test runs)
// and the node's in-memory overlay. Each test case runs in its own process
// under CTest, so nothing leaks between cases.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vornu::test {

class EnvGuard {
  public:
    EnvGuard() = default;
    ~EnvGuard();
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

    void set(const std::string& name, const std::string& value);
    void unset(const std::string& name);

  private:
    void remember(const std::string& name);
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace vornu::test
