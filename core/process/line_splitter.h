// Turns a stream of output chunks into lines.
//
// Chunks arrive cut anywhere; each complete line is handed on without its
// "\n" (a "\r" before it is kept, the caller decides). finish() hands on a
// last line that had no "\n". One instance per stream, used by one thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vornu {

class LineSplitter {
  public:
    explicit LineSplitter(std::function<void(std::string_view)> on_line)
        : on_line_(std::move(on_line)) {}

    void feed(std::string_view chunk);
    void finish();

  private:
    std::function<void(std::string_view)> on_line_;
    std::string pending_;
};

}  // namespace vornu
