// Version texts of the version store: release and development versions,
// build dates, and whether a target is the running build.
//
// A development build is named "dev_<version>_<build date>" (prefix in any
// letter case); any other text is a release version. A target version from
// the server is used in file names and addresses only after
// check_target_version_text accepted it. Pure functions; the two patterns are
// compiled once on first use, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vornu {

inline constexpr std::string_view DEV_VERSION_PATTERN = "(?i)^dev_([^_]+)_(.+)$";
inline constexpr std::string_view BUILD_DATE_PATTERN =
    R"(^\p{Nd}{4}_\p{Nd}{2}_\p{Nd}{2}T\p{Nd}{2}_\p{Nd}{2}_\p{Nd}{2}z$)";

struct ParsedVersion {
    std::string text;                       // the input trimmed
    std::string version;                    // development: the version part; release: `text`
    std::optional<std::string> build_date;  // development: the build date, trimmed
    bool is_dev = false;

    bool operator==(const ParsedVersion&) const = default;
};

ParsedVersion parse_dev_version(std::string_view text);

// The whole text is a build date such as "2026_06_26T06_35_40z".
bool is_build_date(std::string_view text);

// True when `target` is not the build given by version and build date.
bool version_differs(const ParsedVersion& target, std::string_view version,
                     const std::optional<std::string>& buildDate);

// A version text that may go into a path or an address: only ASCII letters,
// digits, ".", "_" and "-", not empty, and no "..".
Status check_target_version_text(std::string_view version);

}  // namespace vornu
