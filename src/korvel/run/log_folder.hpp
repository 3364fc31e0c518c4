#pragma once
// Where a run's log lives. The logs hold evidence paths, so they go to a
// folder private to the user inside the system temporary folder ($TMPDIR
// when set and absolute, else /tmp): "ostraval-logs-{uid}", mode 0700,
// refused when it is a link or not the user's own. Each log file is created
// new (mode 0600, never through a link); a name left from an earlier start of
// the program, or taken by a second instance running beside this one, is
// passed over for the next number.

#include <string>

#include "korvel/utils/error.hpp"
#include "korvel/utils/unique_fd.hpp"

namespace ostraval {

struct RunLogFile {
    std::string path;
    UniqueFd fd;  // open for appending, above the three standard descriptors
};

// Creates the next "ostraval-{n}.log" in the private log folder.
Result<RunLogFile> create_run_log_file();

}  // namespace ostraval
