// The configuration loader: defaults, then the JSON configuration file, then
// environment variables named like the keys, merged into one JSON object,
// normalised, read into the record and written back to the file.
//
// Written once for any kind of configuration record; the kind supplies its
// defaults, writer, reader, key lists and its normalisation and finalisation
// rules. The merged object is read into the record before it is saved, so a
// value that does not read (a bad environment override, say) fails the load
// and is never written to the file. The write-back is atomic: a temporary file
// beside the target, flushed to the device, renamed over it, the folder
// flushed; no temporary file is left behind. Runs once on the start-up
// thread; takes no lock on the file.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace vornu {

template <class Record>
struct ConfigKind {
    Record defaults;
    std::function<Json(const Record&)> write;
    std::function<Result<Record>(const Json&)> read;
    std::vector<std::string> keys;  // every key of the record, in order
    std::vector<std::string>
        unsavedKeys;  // derived at run time: never read from nor written to the file
    std::function<void(Json&)> normalise;   // on the merged object; never fails
    std::function<void(Record&)> finalise;  // on the read record; never fails
};

template <class Record>
struct LoadedConfig {
    Record record;
    Json merged;
};

// The file read whole; an error for a read failure or text that is not UTF-8.
Result<std::string> read_config_text(const std::string& path);

// The defaults object with the file's members (unsaved keys skipped) and the
// environment overrides put over it. No file, or a file that is JSON but not
// an object, leaves the defaults.
Result<Json> merge_config_sources(const std::string& path, Json defaults,
                                  const std::vector<std::string>& keys,
                                  const std::vector<std::string>& unsavedKeys);

// Creates the file's folder and stores the object without the unsaved keys as
// pretty JSON.
Status write_config_file(const std::string& path, const Json& merged,
                         const std::vector<std::string>& unsavedKeys);

// Replaces the file at `path` with `bytes` atomically.
Status save_config_atomically(const std::string& path, std::string_view bytes);

template <class Record>
Result<LoadedConfig<Record>> load_config_file(const std::string& path,
                                              const ConfigKind<Record>& kind) {
    auto merged =
        merge_config_sources(path, kind.write(kind.defaults), kind.keys, kind.unsavedKeys);
    if (!merged) return make_error(merged.error());
    kind.normalise(*merged);
    auto record = kind.read(*merged);
    if (!record) return make_error(record.error());
    if (auto saved = write_config_file(path, *merged, kind.unsavedKeys); !saved)
        return make_error(saved.error());
    kind.finalise(*record);
    return LoadedConfig<Record>{std::move(*record), std::move(*merged)};
}

}  // namespace vornu
