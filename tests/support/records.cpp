/*
 * Builders for records that tests share: a scan set with all three reads on, and path translator
 * lists.
 */
#include "tests/support/records.h"

namespace vornu::test {

IscanTypes all_scans() {
    IscanTypes types;
    types.mediaInfoScan = true;
    types.exifToolScan = true;
    types.closedCaptionScan = true;
    return types;
}

std::vector<IpathTranslators> translators(
    std::initializer_list<std::pair<std::string, std::string>> list) {
    std::vector<IpathTranslators> out;
    // Each pair becomes one translator, server path first, in list order.
    for (const auto& [server, node] : list)
        out.push_back(IpathTranslators{server, node});
    return out;
}

}  // namespace vornu::test
