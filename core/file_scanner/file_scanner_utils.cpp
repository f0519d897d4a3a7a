/*
 * Tests whether a path matches the automation placeholder pattern using RE2, compiled once into a
 * static that is never freed.
 */
#include "core/file_scanner/file_scanner_utils.h"

#include <re2/re2.h>

#include "core/node_error.h"

namespace vornu {
namespace {

const RE2& automation_dummy_pattern() {
    static const RE2* pattern = [] {
        RE2::Options options;
        options.set_log_errors(false);
        auto* compiled = new RE2("/.vornu/automation-.+-.+\\.txt$", options);
        // A failed compile throws `NodeError` on first use; with error logging off, RE2 prints
        // nothing itself.
        if (!compiled->ok()) throw NodeError("valid automation dummy file regex");
        return compiled;
    }();
    return *pattern;
}

}  // namespace

bool is_automation_dummy_file(std::string_view path) {
    return RE2::PartialMatch(path, automation_dummy_pattern());
}

}  // namespace vornu
