#include "core/fd_write.h"

#include <errno.h>
#include <unistd.h>

#include "core/os_error.h"

namespace vornu {

Status write_all_to_fd(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return make_error(os_error_text(errno));
        }
        data.remove_prefix(static_cast<size_t>(written));
    }
    return {};
}

}  // namespace vornu
