// Which GPU encoder family a transcode preset asks for, and whether a GPU
// worker's selection can run it.
//
// The classic plugin stack uses these to hand a file to the other worker kind
// when the chosen encoder does not fit (a GPU preset on a CPU worker, or a CPU
// preset on a GPU worker). Pure functions over a constant table; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornu {

struct GpuEncoderFamily {
    std::string_view name;
    std::vector<std::string_view> keywords;
};

// The families in the order they are tested.
const std::vector<GpuEncoderFamily>& GPU_ENCODER_KEYWORDS();

// The last family, in table order, one of whose keywords the preset contains
// (case-sensitive); nothing when none does.
std::optional<std::string> find_gpu_encoder_family(std::string_view preset);

// True when the lower-cased preset contains a keyword of the selection: every
// family's for "-", the named family's for a family name, none otherwise.
bool preset_matches_gpu_select(std::string_view preset, std::string_view gpu_select);

}  // namespace vornu
