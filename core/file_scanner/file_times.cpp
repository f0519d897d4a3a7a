/*
 * Converts file metadata into the doubles a record stores: size in MiB and times in epoch
 * milliseconds.
 */
#include "core/file_scanner/file_times.h"

#include "core/clock.h"

namespace vornu {

double file_size_mib(const std::string& path) {
    const auto metadata = fs_metadata(path);
    if (!metadata) return 0.0;
    // For example, 3145728 bytes times 2^-20 gives 3.0.
    return static_cast<double>(metadata->size) * 9.5367431640625e-07;  // 2^-20
}

double modified_time_ms(std::optional<std::chrono::system_clock::time_point> modified) {
    if (!modified) return 0.0;
    return static_cast<double>(epoch_ms_u128_at(*modified));
}

double creation_time_ms(const FileMetadata& metadata) {
    return static_cast<double>(epoch_ms_u128_at(metadata.created.value_or(metadata.changed)));
}

}  // namespace vornu
