// Transcode settings read from a classic plugin's answer, and the answer kept
// in step with the settings the stack settled on.
//
// A plugin answers with a JSON object in the shape of ItranscodeSettingResult
// plus keys of its own (infoLog, updateDB, file, FFmpegMode, ...). The
// settings keep that answer (rawPluginResult), since the server is shown the
// plugin's own object with the decided values written into it. Pure
// functions of their arguments; any thread.
#pragma once

#include "core/json.h"
#include "node/interfaces/interfaces.h"

namespace vornu {

// The settings an answer stands for: its members read as
// ItranscodeSettingResult (mode flags first made booleans by their truth);
// an answer that does not read gives the default settings. The mode flags
// also take the capitalised keys FFmpegMode and handBrakeMode. The answer
// itself is kept as rawPluginResult.
ItranscodeSettingResult settings_from_plugin_answer(const Json& answer);

// Writes the decided values back into the kept answer (or into the settings'
// own JSON form when there is none): processFile always; the other keys only
// when they carry something or the answer already has them.
ItranscodeSettingResult sync_answer_json(ItranscodeSettingResult settings);

}  // namespace vornu
