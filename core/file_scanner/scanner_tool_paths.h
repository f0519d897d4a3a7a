// Which program files the scanner starts: ffprobe and ccextractor.
//
// The node configuration as the environment carries it (`vornuConfig`) may
// name each tool; a named path is used exactly as written. Otherwise the copy
// shipped under <app root>/assets/app/<folder>/linux_x64/<tool> is meant, and
// when that copy is missing the tool found on PATH. Nothing is cached: every
// call reads the environment afresh. Safe from any thread.
#pragma once

#include <string>

#include "core/file_scanner/scan_context.h"

namespace vornu {

std::string resolve_ffprobe_path(const ScanContext& context);
std::string resolve_ccextractor_path(const ScanContext& context);

// The key's value in `vornuConfig` when it is a JSON text, else "".
std::string get_env_config_text(const std::string& key);

// "linux_x64": the folder of this platform's tools under the assets.
std::string platform_arch_folder();

}  // namespace vornu
