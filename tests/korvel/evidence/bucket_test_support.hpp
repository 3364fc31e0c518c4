#pragma once
// Small helpers for the bucket tools' tests: tree listings and JSON reading.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvel/utils/json.hpp"
#include "korvel/utils/walker.hpp"
#include "support/temp_dir.hpp"

namespace ostraval::testing {

// Every entry below root as its relative path, folders ending in "/", in the
// walker's order (the root itself left out).
inline std::vector<std::string> tree_of(const fs::path& root) {
    std::vector<std::string> out;
    auto st = walk_tree(root, [&](const WalkEntry& e) {
        if (e.depth > 0) out.push_back(e.rel.string() + (e.kind == EntryKind::Directory ? "/" : ""));
        return WalkStep::Continue;
    });
    EXPECT_TRUE(st) << st.error().full();
    return out;
}

inline Json read_json(const fs::path& path) {
    auto parsed = parse_json(read_text(path));
    EXPECT_TRUE(parsed) << parsed.error().full();
    return parsed ? *parsed : Json();
}

// The files in dir whose names begin with prefix.
inline std::vector<fs::path> files_starting(const fs::path& dir, const std::string& prefix) {
    std::vector<fs::path> out;
    auto listed = list_dir_sorted(dir);
    EXPECT_TRUE(listed);
    for (const auto& e : *listed)
        if (e.kind == EntryKind::File && e.name.starts_with(prefix)) out.push_back(e.path);
    return out;
}

}  // namespace ostraval::testing
