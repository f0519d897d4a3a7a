// A 127.0.0.1 port whose connects never complete: it listens, but its accept
// queue is kept full, so the kernel drops every new connection request and a
// client waits in connect until its own connect time-out ends the wait.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vornu::test {

class UnansweredPort {
  public:
    UnansweredPort();
    ~UnansweredPort();
    UnansweredPort(const UnansweredPort&) = delete;
    UnansweredPort& operator=(const UnansweredPort&) = delete;

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string base_url() const;

  private:
    int listener_ = -1;
    std::vector<int> fillers_;  // connections that fill the accept queue
    uint16_t port_ = 0;
};

}  // namespace vornu::test
