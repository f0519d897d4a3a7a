// The library's basic video and audio filters: whether a scanned file needs
// a transcode, judged by its first stream's codec, its size and (for video)
// its height and width against the library's decisionMaker settings.
//
// Each test appends its line to the settings' transcodeSettingsLog (the user
// reads it on the server); a failed test leaves processFile false. Pure
// functions of the two records; any thread.
#pragma once

#include "core/json.h"
#include "node/interfaces/interfaces.h"

namespace vornu {

// The library's decisionMaker object; an empty object when it is missing or
// not an object.
Json library_decision_maker(const Json& library_settings);

ItranscodeSettingResult settings_video(const Json& file_record, const Json& library_settings);
ItranscodeSettingResult settings_audio(const Json& file_record, const Json& library_settings);

}  // namespace vornu
