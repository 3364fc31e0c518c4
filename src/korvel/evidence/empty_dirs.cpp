/*
 * Gathers every folder below root in one walk, then removes the empty ones, longest path text
 * first; because each folder is listed anew just before its turn, a parent emptied by earlier
 * removals in the same pass is removed too.
 */
#include "korvel/evidence/empty_dirs.hpp"

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "korvel/utils/console.hpp"
#include "korvel/utils/path_text.hpp"
#include "korvel/utils/walker.hpp"

namespace ostraval {

Result<size_t> remove_empty_dirs(const fs::path& root, bool dry_run) {
    struct Folder {
        fs::path path;
        size_t text_length;
        bool is_root;
    };
    std::vector<Folder> folders;
    WalkOptions options;
    options.on_error = [](const fs::path&, const Error&) { return true; };
    TRY(walk_tree(root, [&](const WalkEntry& e) {
        if (e.kind == EntryKind::Directory)
            folders.push_back({e.path, path_display(e.path).size(), e.depth == 0});
        return WalkStep::Continue;
    }, options));

    // Longest path first: every folder comes after the folders below it.
    std::stable_sort(folders.begin(), folders.end(),
                     [](const Folder& a, const Folder& b) { return a.text_length < b.text_length; });
    // Reversing the ascending stable sort also puts folders of equal text length in reverse walk
    // order, e.g. lengths 5, 9a, 9b become 9b, 9a, 5.
    std::reverse(folders.begin(), folders.end());

    size_t count = 0;
    for (const Folder& folder : folders) {
        if (folder.is_root) continue;
        const auto entries = TRY(list_dir_sorted(folder.path));
        if (!entries.empty()) continue;
        if (dry_run) {
            out_line("[DRY-RUN] RMDIR {}", path_display(folder.path));
        } else if (::rmdir(folder.path.c_str()) != 0) {
            // The first failed removal ends the pass; folders already removed stay removed.
            return fail(Error::last_os());
        }
        ++count;
    }
    return count;
}

}  // namespace ostraval
