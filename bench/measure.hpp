#pragma once
// One measurement per forked child: the wall time from fork to reaping, and
// the child's peak resident set from wait4 (which covers the processes the
// child itself waited for, so a shell pipeline's largest step counts). Each
// figure therefore belongs to that one measurement, never to the harness or
// to an earlier one.

#include <functional>
#include <string>
#include <string_view>

#include "korvel/utils/error.hpp"

namespace ostraval::bench {

struct Measurement {
    double seconds = 0;      // wall time
    double cpu_seconds = 0;  // user + system time
    long peak_rss_kib = 0;   // ru_maxrss: the largest single process
};

// Runs `body` in a forked child whose standard output goes to /dev/null (the
// tools print their progress there); standard error stays. A failed body or a
// child that does not exit with 0 is an error naming `what`.
Result<Measurement> measure_in_child(std::string_view what, const std::function<Status()>& body);

// Runs the command through /bin/sh -c in a measured child.
Result<Measurement> measure_shell(std::string_view what, const std::string& command);

// The text as one single-quoted shell word.
std::string shell_quote(std::string_view text);

// Writes every dirty page to disk, so that writeback started by one step does
// not slow the next measurement down.
void settle_disk();

}  // namespace ostraval::bench
