/*
 * Walks the node's cache depth-first, one listing per folder, giving every entry that is neither
 * entered nor guarded one strike per pass unless its job is still live. Counts carry from the
 * previous table into the next one, and an entry that reaches kStrikesToDelete is deleted and left
 * out of both. FolderMarkers finds a file's job through its marker in the same listing, reading
 * each marker at most once, and Walk decides which entries are entered, skipped or struck.
 */
#include "core/cache_clean_utils/check_node_cache.h"

#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/cache_clean_utils/job_marker.h"
#include "core/fs_utils.h"
#include "core/get_all_files_in_dir.h"
#include "core/set_imm.h"

namespace vornu {
namespace {

using Kind = ListedEntry::Kind;

// The job ids of one folder's markers, each marker read once.
class FolderMarkers {
  public:
    FolderMarkers(const std::string& dir, const std::vector<ListedEntry>& entries,
                  const Logger& logger)
        : dir_(dir), logger_(logger) {
        // Marker names are collected up front; their texts are read only when a job is first asked
        // for.
        for (const auto& entry : entries)
            if (entry.name.ends_with(kJobMarkerSuffix)) ids_.emplace(entry.name, std::nullopt);
    }

    // The job of `name`: its own text for a marker, else its marker's.
    const std::string& job_of(const std::string& name) {
        // The empty string stands for "no job"; job_of's callers test for emptiness.
        static const std::string none;
        auto found = name.ends_with(kJobMarkerSuffix) ? ids_.find(name) : find_marker_of(name);
        if (found == ids_.end()) return none;
        // The read text is cached, an empty one too, so no marker is read twice.
        if (!found->second) found->second = read_job_id_marker(dir_ + "/" + found->first, logger_);
        return *found->second;
    }

  private:
    using Ids = std::unordered_map<std::string, std::optional<std::string>>;

    Ids::iterator find_marker_of(const std::string& name) {
        if (ids_.empty()) return ids_.end();
        // One buffer is reused for every "name + suffix" lookup.
        scratch_.assign(name);
        scratch_ += kJobMarkerSuffix;
        return ids_.find(scratch_);
    }

    // Held by reference, so a FolderMarkers must not outlive the folder path it was built with.
    const std::string& dir_;
    const Logger& logger_;
    Ids ids_;
    std::string scratch_;
};

bool is_work_folder(const ListedEntry& entry) {
    return entry.kind == Kind::Directory && entry.name.find(kWorkDirMark) != std::string::npos;
}

std::string joined(const std::string& dir, std::string_view name) {
    std::string path = dir;
    // Avoids a doubled separator: "/cache/" and "a" give "/cache/a".
    if (!path.ends_with('/')) path += '/';
    path += name;
    return path;
}

bool changed_after(const std::string& path, std::chrono::system_clock::time_point instant) {
    const auto itself = fs_symlink_metadata(path);
    // Either time being newer is enough; an entry whose metadata cannot be read counts as
    // unchanged.
    return itself && (itself->modified > instant || itself->changed > instant);
}

class Walk {
  public:
    explicit Walk(NodeCacheCheck& check) : check_(check) {}

    void folder(const std::string& dir, const std::string& comparable_dir) {
        auto entries = list_dir_entries(dir, check_.logger);
        if (!entries) return;
        FolderMarkers markers(dir, *entries, check_.logger);
        std::vector<const ListedEntry*> subfolders;
        // Markers after the files they name, so a file's deletion takes its
        // marker first, as the marker's own check would have.
        for (const bool marker_round : {false, true}) {
            for (const auto& entry : *entries) {
                if (entry.name.ends_with(kJobMarkerSuffix) != marker_round) continue;
                // The counter runs over the whole walk, not per folder.
                if (visited_++ % 100 == 0) set_imm();
                // Plain subfolders are queued before the guard check, so the guard applies only to
                // files, markers and work folders.
                if (entry.kind == Kind::Directory && !is_work_folder(entry)) {
                    subfolders.push_back(&entry);
                    continue;
                }
                if (check_.library_folders.guards_entry(dir, entry.name)) continue;
                // A library cache named like a work folder is entered like a plain folder instead
                // of being struck whole.
                if (is_work_folder(entry) &&
                    check_.library_caches.contains(joined(comparable_dir, entry.name))) {
                    subfolders.push_back(&entry);
                    continue;
                }
                std::optional<std::string> job;
                if (is_work_folder(entry)) {
                    job = work_folder_job_id(entry.name);
                } else if (const std::string& id = markers.job_of(entry.name); !id.empty()) {
                    job = id;
                }
                strike(dir + "/" + entry.name, job);
            }
        }
        // Subfolders are entered only after both rounds over this folder are done.
        for (const ListedEntry* sub : subfolders)
            folder(joined(dir, sub->name), joined(comparable_dir, sub->name));
    }

  private:
    void strike(std::string path, const std::optional<std::string>& job) {
        // Takes the entry's node out of the previous table; an empty node means it was not seen
        // last pass.
        auto node = check_.previous.extract(path);
        uint32_t strikes = node ? node.mapped() + 1 : 1;
        // With a job, only a live job clears the count; without one, only a recent change while a
        // job runs clears it.
        if (job ? check_.job_ids.contains(*job)
                : check_.keep_changed_after && changed_after(path, *check_.keep_changed_after)) {
            strikes = 0;
        }
        // For example 2 strikes last pass plus 1 reaches 3 and deletes; the deleted path goes into
        // neither table, so if it survives it starts again at 1.
        if (strikes >= kStrikesToDelete) {
            delete_cache_entry(path, check_.logger);
        } else if (node) {
            // The extracted node is reused, so the key is moved rather than copied.
            node.mapped() = strikes;
            check_.next.insert(std::move(node));
        } else {
            check_.next.emplace(std::move(path), strikes);
        }
    }

    NodeCacheCheck& check_;
    size_t visited_ = 0;
};

}  // namespace

void check_node_cache(const std::string& root, NodeCacheCheck& check) {
    // The comparable form of each folder is carried alongside it for the library-cache lookups.
    Walk(check).folder(root, comparable_path(root));
}

}  // namespace vornu
