// A 127.0.0.1 port that refuses connections: bound for the test's lifetime
// (so no other test can take it) but never listening.
#pragma once

#include <cstdint>
#include <string>

namespace vornu::test {

class ClosedPort {
  public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string base_url() const;

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

}  // namespace vornu::test
