#include "core/os_error.h"

#include <string.h>

namespace vornu {

std::string os_error_text(int err) {
    // strerror_r's GNU form returns a pointer that may or may not be the buffer.
    char buffer[256];
    return std::string(strerror_r(err, buffer, sizeof buffer));
}

}  // namespace vornu
