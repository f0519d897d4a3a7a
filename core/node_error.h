// The node's own exception type for broken invariants.
//
// It records where it was thrown, so the fatal-error report of a thread that
// ends with it can name the throw site ("panicked at file:line:column").
// Plain value type, safe from any thread.
#pragma once

#include <source_location>
#include <stdexcept>
#include <string>

namespace vornu {

class NodeError : public std::runtime_error {
  public:
    explicit NodeError(const std::string& message,
                       std::source_location where = std::source_location::current())
        : std::runtime_error(message), where_(where) {}

    const std::source_location& where() const { return where_; }

  private:
    std::source_location where_;
};

}  // namespace vornu
