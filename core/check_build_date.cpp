/*
 * Compares the build date baked into the context with the BUILD_DATE environment value, logging
 * both values first.
 */
#include "core/check_build_date.h"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "core/auto_updates/dev_version_utils.h"
#include "core/env.h"
#include "core/utf8.h"

namespace vornu {

bool check_build_date(const AppContext& context, const Logger& logger) {
    std::optional<std::string> fromEnv = env_raw("BUILD_DATE");
    // A value that is not valid UTF-8 counts as unset and is logged as "undefined".
    if (fromEnv && !is_valid_utf8(*fromEnv)) fromEnv.reset();
    const std::string& buildDate = context.buildDate;

    write_log(logger, "INFO",
              fmt::format("process.env.BUILD_DATE: \"{}\"", fromEnv.value_or("undefined")));
    write_log(logger, "INFO", fmt::format("config.buildDate: \"{}\"", buildDate));

    bool failed = false;
    const auto fail = [&](std::string_view message) {
        write_log(logger, "ERROR", message);
        failed = true;
    };
    // Every check runs, so one bad value can log several ERROR lines; the result is true on any
    // failure.
    if (buildDate.empty()) fail("!buildDate");
    if (!fromEnv || fromEnv->empty()) fail("!process.env.BUILD_DATE");
    if (!fromEnv || *fromEnv != buildDate) fail("buildDate !== process.env.BUILD_DATE");
    if (!is_build_date(buildDate)) fail("buildDate is not valid");
    return failed;
}

}  // namespace vornu
