// Checks that every source file under src/ includes headers only of its own
// layer and of the layers below it, never of one above, and that every file
// lies in a layer. Read from the sources themselves (an include's path made
// normal first, so "korvel/utils/../workflows/x.hpp" counts as workflows), so
// a new upward include fails here before it tangles the build.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

// Bottom to top; a path under src/ belongs to the first prefix it starts with.
struct Layer {
    const char* prefix;
    int rank;
};
constexpr Layer kLayers[] = {
    {"korvel/utils/", 0},
    {"korvel/posix/", 1},
    {"korvel/evidence/", 2},
    {"korvel/membership_hvt/", 3},
    {"korvel/archive/", 4},
    {"korvel/run/", 5},
    {"korvel/workflows/", 6},
    {"commands/", 7},
    {"app/", 8},
    {"window/", 9},
    {"main.cpp", 10},
};

std::optional<int> layer_of(const std::string& rel) {
    for (const Layer& layer : kLayers) {
        if (rel.starts_with(layer.prefix)) return layer.rank;
    }
    return std::nullopt;
}

// Every quoted include under `src` that leaves the layers or reaches upward,
// as "file: included".
std::vector<std::string> layering_faults(const fs::path& src) {
    static const std::regex include_line(R"re(^\s*#\s*include\s*"([^"]+)")re");
    std::vector<std::string> faults;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        if (!entry.is_regular_file()) continue;
        const std::string ext = entry.path().extension().string();
        if (ext != ".cpp" && ext != ".hpp") continue;
        const std::string rel = entry.path().lexically_relative(src).generic_string();
        const std::optional<int> own = layer_of(rel);
        if (!own) {
            faults.push_back(rel + ": in no layer");
            continue;
        }
        std::ifstream in(entry.path());
        std::string line;
        std::smatch match;
        while (std::getline(in, line)) {
            if (!std::regex_search(line, match, include_line)) continue;
            const std::string included = match[1];
            const std::optional<int> theirs = layer_of(fs::path(included).lexically_normal().generic_string());
            if (!theirs || *theirs > *own) faults.push_back(rel + ": " + included);
        }
    }
    std::sort(faults.begin(), faults.end());
    return faults;
}

TEST(Layering, NoFileIncludesALayerAboveItsOwn) {
    EXPECT_EQ(layering_faults(fs::path(OSTRAVAL_SOURCE_DIR) / "src"), std::vector<std::string>{});
}

TEST(Layering, APlantedUpwardIncludeIsFound) {
    ostraval::testing::TempDir dir;
    const fs::path src = dir / "src";
    ostraval::testing::write_text(src / "korvel/utils/a.hpp", "#include \"korvel/utils/b.hpp\"\n");
    ostraval::testing::write_text(src / "korvel/run/r.cpp",
               "#include \"korvel/run/r.hpp\"\n#include \"korvel/utils/a.hpp\"\n#include <vector>\n");
    ostraval::testing::write_text(src / "korvel/evidence/e.cpp", "  #  include \"korvel/workflows/compare.hpp\"\n");
    ostraval::testing::write_text(src / "korvel/posix/p.cpp", "#include \"window/window_gtk.hpp\"\n");
    ostraval::testing::write_text(src / "korvel/utils/u.cpp",
               "#include \"korvel/utils/./a.hpp\"\n#include \"korvel/utils/../workflows/compare.hpp\"\n"
               "#include \"korvel/../../outside.hpp\"\n");
    ostraval::testing::write_text(src / "app/x.cpp", "#include \"elsewhere/thing.hpp\"\n");
    ostraval::testing::write_text(src / "loose.cpp", "\n");
    EXPECT_EQ(layering_faults(src), (std::vector<std::string>{
                                        "app/x.cpp: elsewhere/thing.hpp",
                                        "korvel/evidence/e.cpp: korvel/workflows/compare.hpp",
                                        "korvel/posix/p.cpp: window/window_gtk.hpp",
                                        "korvel/utils/u.cpp: korvel/../../outside.hpp",
                                        "korvel/utils/u.cpp: korvel/utils/../workflows/compare.hpp",
                                        "loose.cpp: in no layer",
                                    }));
}

}  // namespace
