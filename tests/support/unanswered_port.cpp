/*
 * Makes a loopback port that accepts no connections. The constructor binds a listener to a port
 * the kernel chooses, then fills its accept queue with non-blocking connects. It keeps those
 * connects open until the destructor closes them along with the listener.
 */
#include "tests/support/unanswered_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace vornu::test {

UnansweredPort::UnansweredPort() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Binding port 0 lets the kernel pick a free port, which getsockname reads back; a backlog of
    // 0 keeps the accept queue as short as possible.
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        listen(listener_, 0) != 0) {
        close(listener_);
        throw std::runtime_error("bind or listen failed");
    }
    port_ = ntohs(addr.sin_port);

    // Connect until one connection stays pending: from then on the queue is
    // full and further connection requests are dropped, never refused.
    for (int i = 0; i < 16; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        fillers_.push_back(fd);
        (void)connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        pollfd entry{fd, POLLOUT, 0};
        // A connect still unfinished after 300 ms shows the kernel dropped its request, so the
        // queue is full and the port is ready.
        if (poll(&entry, 1, 300) == 0) return;
    }
    for (int fd : fillers_)
        close(fd);
    close(listener_);
    throw std::runtime_error("the accept queue did not fill");
}

UnansweredPort::~UnansweredPort() {
    for (int fd : fillers_)
        close(fd);
    if (listener_ >= 0) close(listener_);
}

std::string UnansweredPort::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

}  // namespace vornu::test
