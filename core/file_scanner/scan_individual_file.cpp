/*
 * Reads the request record's three text fields and hands them to scan_file; only a missing or
 * non-text "file" stops the call, before scan_file runs.
 */
#include "core/file_scanner/scan_individual_file.h"

#include <fmt/format.h>

#include <utility>

#include "core/file_scanner/scan_file.h"

namespace vornu {

Result<std::string> file_field_text(const Json& record, std::string_view key) {
    if (record.is_object()) {
        auto found = record.find(key);
        if (found != record.end() && found->is_string()) return found->get<std::string>();
    }
    return make_error(fmt::format("file.{} is required", key));
}

Result<Json> scan_individual_file(Json record, ScanSettings settings, IscanTypes scan_types,
                                  const ScanContext& context) {
    auto file = file_field_text(record, "file");
    if (!file) return make_error(file.error());
    auto db = file_field_text(record, "DB");
    // A missing or non-text "DB" or "footprintId" becomes an empty text rather than an error, so a
    // record with only "file" still scans.
    auto footprint_id = file_field_text(record, "footprintId");
    return scan_file(*file, db ? *db : std::string(), footprint_id ? *footprint_id : std::string(),
                     std::move(settings), std::move(scan_types), context);
}

}  // namespace vornu
