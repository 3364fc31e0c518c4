#pragma once
// A mount table of the kernel's mountinfo form that the look queue reads
// instead of the kernel's own: tests stand network shares up as file systems
// of their own wherever they please, without mounting anything.

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "commands/look_place.hpp"
#include "support/temp_dir.hpp"

namespace ostraval::testing {

// A mount point as the kernel writes it into the table.
inline std::string mountinfo_escaped(std::string_view point) {
    std::string out;
    for (const char c : point) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\')
            out += fmt::format("\\{:03o}", static_cast<unsigned char>(c));
        else
            out += c;
    }
    return out;
}

// For its lifetime the root file system and one file system at each of
// `points` (absolute paths) are all that is mounted.
class MountTable {
public:
    explicit MountTable(const std::vector<std::string>& points) {
        std::string text = "1 0 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
        for (size_t i = 0; i < points.size(); ++i)
            text += fmt::format("{} 1 0:{} / {} rw,nosuid - fuse.sshfs share{}: rw\n", 100 + i, 50 + i,
                                mountinfo_escaped(points[i]), i);
        ostraval::set_mount_table_path(dir_.write("mountinfo", text).string());
    }
    ~MountTable() { ostraval::set_mount_table_path({}); }
    MountTable(const MountTable&) = delete;
    MountTable& operator=(const MountTable&) = delete;

private:
    TempDir dir_;
};

}  // namespace ostraval::testing
