// The verbose trace of one path translation: each change as a "PT: a -> b"
// line when it happens, then, when anything changed, a block showing the
// changed texts before and after as two JSON trees at their key paths
// ("outObj.job.file", "args.2").
//
// Lines go to the given Logger at INFO, or to standard output without one.
// One trace belongs to one translation call on one thread.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"
#include "core/logger.h"

namespace vornu {

// Sets `text` at the dotted key path of `tree`: digit pieces (a leading "+"
// allowed) address array elements (the array created or padded with nulls),
// other pieces object keys; missing levels are created and plain values on
// the way become objects. A key piece where an array stands, or an index too
// large to be a real array position, leaves the tree as it was. Returns
// whether the tree was changed.
bool set_trace_tree_value(Json& tree, std::string_view key_path, const std::string& text);

class PathTranslationTrace {
  public:
    explicit PathTranslationTrace(const Logger* logger) : logger_(logger) {}

    // Writes the "PT:" line and notes the change in both trees.
    void record(std::string_view key_path, const std::string& before, const std::string& after);

    // The six-line block, only when a change was recorded.
    void finish(std::string_view direction);

  private:
    void write_line(const std::string& line) const;

    const Logger* logger_;
    bool changed_ = false;
    // Null until the first change decides whether the root is an object or an array.
    Json from_;
    Json to_;
};

}  // namespace vornu
