/*
 * Parses and compares version texts with two RE2 patterns held in function-local statics. These
 * are compiled on first use and never freed, so they remain usable until the process exits.
 * parse_dev_version trims its input and splits a development name into version and build date;
 * anything else stays a release version. version_differs applies stricter rules to development
 * targets than to releases.
 */
#include "core/auto_updates/dev_version_utils.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/trim_unicode.h"

namespace vornu {
namespace {

const RE2& dev_version_regex() {
    static const RE2* regex = new RE2(std::string(DEV_VERSION_PATTERN));
    return *regex;
}

const RE2& build_date_regex() {
    static const RE2* regex = new RE2(std::string(BUILD_DATE_PATTERN));
    return *regex;
}

bool is_safe_version_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

}  // namespace

ParsedVersion parse_dev_version(std::string_view text) {
    ParsedVersion parsed;
    parsed.text = trimmed_unicode(text);
    std::string version;
    std::string buildDate;
    // The pattern is case-insensitive and fully matched. Example: "dev_1.2_b" gives version "1.2"
    // and build date "b"; "1.2" alone does not match and stays a release version.
    if (RE2::FullMatch(parsed.text, dev_version_regex(), &version, &buildDate)) {
        parsed.version = std::move(version);
        parsed.build_date = trimmed_unicode(buildDate);
        parsed.is_dev = true;
    } else {
        parsed.version = parsed.text;
    }
    return parsed;
}

bool is_build_date(std::string_view text) {
    return RE2::FullMatch(text, build_date_regex());
}

bool version_differs(const ParsedVersion& target, std::string_view version,
                     const std::optional<std::string>& buildDate) {
    // An absent date becomes an empty text, so absent and blank dates compare the same.
    const std::string given = trimmed_unicode(buildDate.value_or(""));
    const std::string wanted = trimmed_unicode(target.build_date.value_or(""));
    if (target.is_dev) {
        if (target.version != version) return true;
        // For a development target, a missing or empty date on either side counts as different.
        // Example: target "dev_1.2_b" against version "1.2" with no build date gives true.
        if (!target.build_date || target.build_date->empty() || given.empty()) return true;
        return wanted != given;
    }
    // For a release target, a date is compared only when the target has one; after that the
    // versions decide.
    if (!wanted.empty() && wanted != given) return true;
    return target.version != version;
}

Status check_target_version_text(std::string_view version) {
    // "." is allowed but ".." is not, so "1.2" passes and "1..2" is refused.
    bool safe = !version.empty() && version.find("..") == std::string_view::npos;
    for (const char c : version)
        safe = safe && is_safe_version_char(c);
    if (safe) return {};
    return make_error(fmt::format(
        "Refusing target version \"{}\": only letters, digits, \".\", \"_\" and \"-\" are allowed, "
        "without \"..\"",
        version));
}

}  // namespace vornu
