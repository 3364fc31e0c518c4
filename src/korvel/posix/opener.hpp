#pragma once
// Showing a path in the desktop's file manager, and starting helper programs
// that run on their own.
//
// A folder is opened with xdg-open. A file is shown selected in its folder
// through the file manager's D-Bus interface (org.freedesktop.FileManager1,
// ShowItems) where a file manager answers it; when none does, or no D-Bus
// client program is installed, the file's folder is opened instead. A file is
// never opened with the program that its type is associated with: that would
// run it.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/utils/error.hpp"

namespace ostraval {

// The program's absolute path, searched on PATH (the system's default search
// path when PATH is unset). Empty and relative PATH entries are passed over,
// so a program is never picked up from whatever the current folder is.
std::optional<std::filesystem::path> find_program(std::string_view name);

// Starts the program (an absolute path) with the arguments, in a session of
// its own, its standard input and output on /dev/null, no other descriptor
// inherited; returns without waiting. A background thread reaps it, then hands
// its wait status to `on_exit` when one is given. Errors: the start's system
// error text.
Status spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                      std::function<void(int wait_status)> on_exit = {});

// Starts the program as spawn_detached does, then waits up to `wait` for it
// to end. Answers its wait status when it ended in time, none while it runs
// on; it is reaped in the background then, and `on_late_exit`, when given,
// receives its status when it ends.
Result<std::optional<int>> spawn_awaiting(const std::filesystem::path& program, const std::vector<std::string>& args,
                                          std::chrono::milliseconds wait,
                                          std::function<void(int wait_status)> on_late_exit = {});

// The "file://" URI of an absolute path: every byte other than unreserved
// characters and "/" percent-encoded, so the URI survives any argument syntax.
std::string file_uri(const std::filesystem::path& absolute);

// Shows the path (an existing folder when `is_folder`, else a file or other
// entry) in the file manager, as the header comment says. A relative path is
// taken from the current folder. It waits up to a second for the programs it
// starts: one that fails in that time fails the call, unless the folder of a
// file could still be opened. Errors: "program not found" when no program
// that can do it is installed, the start's system error text, or "the file
// manager could not be started for {path}: {program} exited with status
// {n}" (or "was ended by signal {n}").
Status reveal_in_file_manager(const std::filesystem::path& path, bool is_folder);

}  // namespace ostraval
