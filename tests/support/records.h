// Small records that several tests build the same way.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "core/interfaces/iscan_types.h"
#include "core/interfaces/path_translator_record.h"

namespace vornu::test {

// Every optional scan read switched on.
IscanTypes all_scans();

// Path translators from (server, node) pairs.
std::vector<IpathTranslators> translators(
    std::initializer_list<std::pair<std::string, std::string>> list);

}  // namespace vornu::test
