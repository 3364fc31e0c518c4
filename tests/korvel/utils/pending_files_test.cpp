#include "korvel/utils/file_copy.hpp"
#include "korvel/utils/pending_files.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "korvel/utils/fs_ops.hpp"
#include "korvel/utils/remove_tree.hpp"
#include "support/failing_alloc.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace ostraval {
namespace {

using testing::TempDir;

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(PendingFiles, AWriterIsRegisteredWhileItsTemporaryFileExistsAndOnlyThen) {
    TempDir dir;
    struct Case {
        const char* name;
        void (*finish)(FileWriter&, const fs::path& target);
        std::vector<std::string> left;  // the folder's names afterwards
    };
    const std::vector<Case> cases = {
        {"closed", [](FileWriter& w, const fs::path&) { ASSERT_TRUE(w.close()); }, {"out"}},
        {"dropped without close", [](FileWriter&, const fs::path&) {}, {}},
        {"refused at close",
         [](FileWriter& w, const fs::path& target) {
             ASSERT_TRUE(write_file(target, "taken meanwhile", WriteMode::Replace));
             ASSERT_FALSE(w.close());
         },
         {"out"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "case");
        fs::create_directory(dir / "case");
        const fs::path target = dir / "case" / "out";
        {
            auto writer = FileWriter::open(target, WriteMode::CreateNew);
            ASSERT_TRUE(writer);
            ASSERT_TRUE(writer->write("partial"));
            // Exactly the one temporary file on disk is registered, by its
            // name in the folder the writer holds.
            const auto registered = pending_files();
            ASSERT_EQ(registered.size(), 1u);
            EXPECT_EQ(names_in(dir / "case"), std::vector<std::string>{fs::path(registered[0]).filename()});
            c.finish(*writer, target);
        }
        EXPECT_TRUE(pending_files().empty());
        EXPECT_EQ(names_in(dir / "case"), c.left);
    }
}

// A writer whose work throws on its way (a failed allocation, a sink that
// throws) leaves no file behind and no name registered.
TEST(PendingFiles, AWriterThatThrowsLeavesNoFileAndNoName) {
    TempDir dir;
    testing::write_text(dir / "source.bin", "evidence");
    const fs::path out = dir / "out";
    fs::create_directories(out);
    // Every allocation of opening the one writer, each failing in turn.
    long count = 0;
    {
        testing::FailingAllocation counting(testing::kNeverFail, testing::Counted::ThisThread);
        [[maybe_unused]] auto writer = FileWriter::open(out / "a_name_longer_than_any_short_string.ndjson",
                                                        WriteMode::CreateNew);
        count = counting.counted();
    }
    ASSERT_GT(count, 0);
    for (long n = 0; n < count; ++n) {
        SCOPED_TRACE(fmt::format("allocation {} of {}", n, count));
        {
            testing::FailingAllocation failing(n, testing::Counted::ThisThread);
            try {
                [[maybe_unused]] auto writer = FileWriter::open(out / "a_name_longer_than_any_short_string.ndjson",
                                                                WriteMode::CreateNew);
            } catch (const std::bad_alloc&) {
            }
        }
        EXPECT_EQ(names_in(out), std::vector<std::string>{});
        EXPECT_EQ(pending_files(), std::vector<std::string>{});
    }
    // An evidence copy whose sink throws midway.
    EXPECT_THROW((void)copy_file_keep_mtime_at({AT_FDCWD, (dir / "source.bin").c_str()},
                                               {AT_FDCWD, (out / "copy.bin").c_str()}, WriteMode::CreateNew,
                                               [](std::string_view) { throw std::runtime_error("sink"); }),
                 std::runtime_error);
    EXPECT_EQ(names_in(out), std::vector<std::string>{});
    EXPECT_EQ(pending_files(), std::vector<std::string>{});
}

// A child process that holds two writers open and then waits to be ended.
pid_t child_holding_writers(const fs::path& dir, int ready_fd) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    if (!install_quit_signal_thread()) _exit(2);
    auto first = FileWriter::open(dir / "report.md", WriteMode::Replace);
    auto second = FileWriter::open(dir / "list.ndjson", WriteMode::CreateNew);
    if (!first || !second || !first->write(std::string(100000, 'x'))) _exit(3);
    const char ready = 'r';
    if (write(ready_fd, &ready, 1) != 1) _exit(4);
    for (;;) pause();
}

TEST(PendingFiles, ASignalDuringAWriteRemovesTheTemporaryFilesAndEndsTheProcessByThatSignal) {
    // SIGHUP: a closing terminal or desktop.
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        TempDir dir;
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = child_holding_writers(dir.path(), ready[1]);
        close(ready[1]);
        char c = 0;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        close(ready[0]);
        EXPECT_EQ(names_in(dir.path()).size(), 2u);  // both temporary files exist

        kill(child, signal_number);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << status;
        EXPECT_EQ(WTERMSIG(status), signal_number);
        EXPECT_TRUE(names_in(dir.path()).empty());
    }
}

TEST(PendingFiles, AfterASweepNoTemporaryFileIsCreated) {
    TempDir dir;
    const pid_t child = fork();
    if (child == 0) {
        auto writer = FileWriter::open(dir / "a", WriteMode::Replace);
        if (!writer) _exit(3);
        sweep_pending_files();
        if (!pending_files().empty()) _exit(4);
        // A writer that finishes after the sweep fails: its file is gone.
        if (writer->close()) _exit(5);
        auto late = write_file(dir / "b", "late", WriteMode::Replace);
        if (late || late.error().message() != "the program is quitting") _exit(6);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(names_in(dir.path()).empty());
}

// A folder tree as a run builds it: files, nested folders, more entries than
// one reading of a folder returns, and links to a folder and a file outside.
void build_tree(const fs::path& root, const fs::path& outside) {
    fs::create_directories(root / "a/b/c/d/e");
    std::ofstream(root / "a/b/c/d/e/deep.txt") << "deep";
    for (int i = 0; i < 300; ++i) {
        const fs::path bucket = root / "ZC" / fmt::format("bucket_with_a_long_name_{:04}", i);
        fs::create_directories(bucket);
        std::ofstream(bucket / "KORVELv5_0001__FILE_000001.hash") << i;
    }
    fs::create_directory_symlink(outside, root / "a/linked_folder");
    fs::create_symlink(outside / "keep.txt", root / "a/b/linked_file");
}

// A folder made as a run makes the one it builds in.
struct RegisteredFolder {
    int parent;  // stays open, as it must while the name is registered
    PendingFile pending;
    FolderIdentity identity;
};

// Makes the folder `name` in `dir`: registered first, then created and marked
// created. None when a step failed.
std::optional<RegisteredFolder> made_registered_folder(const fs::path& dir, const char* name) {
    const int parent = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) return std::nullopt;
    auto pending = register_pending_folder_at(parent, name);
    if (!pending || ::mkdirat(parent, name, 0777) != 0) return std::nullopt;
    const int folder = ::openat(parent, name, O_RDONLY | O_DIRECTORY);
    struct stat st{};
    if (folder < 0 || ::fstat(folder, &st) != 0) return std::nullopt;
    pending_folder_created(*pending, folder);
    ::close(folder);
    return RegisteredFolder{parent, *pending, FolderIdentity{st.st_dev, st.st_ino}};
}

// A child process in the middle of a run: a folder built under a temporary
// name, an evidence copy held up after its first bytes (its sink never
// returns), and a file of the one writer; it waits to be ended.
pid_t child_in_the_middle_of_a_run(const fs::path& dir, const fs::path& outside, int ready_fd) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    if (!install_quit_signal_thread()) _exit(2);
    if (!made_registered_folder(dir, ".building")) _exit(3);
    build_tree(dir / ".building", outside);
    auto writer = FileWriter::open(dir / "list.ndjson", WriteMode::CreateNew);
    if (!writer || !writer->write("partial")) _exit(4);
    std::thread([&dir] {
        // Held up for good once the first bytes are copied.
        const fs::path from = dir / "source.bin";
        const fs::path to = dir / "copy.bin";
        [[maybe_unused]] auto copied =
            copy_file_keep_mtime_at({AT_FDCWD, from.c_str()}, {AT_FDCWD, to.c_str()}, WriteMode::CreateNew,
                                    [](std::string_view) {
                                        for (;;) pause();
                                    });
    }).detach();
    while (!fs::exists(dir / "copy.bin")) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const char ready = 'r';
    if (write(ready_fd, &ready, 1) != 1) _exit(5);
    for (;;) pause();
}

TEST(PendingFiles, ASignalRemovesTheFoldersAndEvidenceCopiesInFlight) {
    TempDir dir;
    const fs::path outside = dir / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "keep.txt") << "kept";
    const fs::path run = dir / "run";
    fs::create_directories(run);
    std::ofstream(run / "source.bin") << "evidence";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = child_in_the_middle_of_a_run(run, outside, ready[1]);
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    EXPECT_EQ(names_in(run).size(), 4u);  // the source, the folder, the copy, the writer's file

    kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_EQ(names_in(run), std::vector<std::string>{"source.bin"});
    EXPECT_EQ(names_in(outside), std::vector<std::string>{"keep.txt"});
}

std::string ending_in(int status) {
    if (WIFSIGNALED(status)) return fmt::format("signal {}", WTERMSIG(status));
    return fmt::format("exit {}", WEXITSTATUS(status));
}

// How a forked child ended: "signal N", "exit N".
std::string ending_of(pid_t child) {
    int status = 0;
    if (waitpid(child, &status, 0) != child) return "not reaped";
    return ending_in(status);
}

// The same for a child that may hang: one still running after `limit` is
// killed, and "still running" is its ending.
std::string ending_within(pid_t child, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        const pid_t reaped = waitpid(child, &status, WNOHANG);
        if (reaped == child) return ending_in(status);
        if (reaped < 0) return "not reaped";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return "still running";
}

std::string ended_by(int signal_number) { return fmt::format("signal {}", signal_number); }

// A child that quits right away ends by the quit's deadline and a moment
// more: its start, and its end after the deadline.
constexpr std::chrono::milliseconds kQuitEndsWithin = kQuitCleanupTime + std::chrono::seconds(1);

// What a share that no longer answers does to the thread it holds.
[[noreturn]] void held_for_good() {
    for (;;) pause();
}

// The file a test plants under the name being registered, as another program
// would have it; empty: none.
fs::path g_plant_in;

// Between registering a name and creating it: SIGTERM to the process, once,
// after planting a file of someone else's under the name.
void plant_then_signal(const char* name) {
    set_pending_file_hooks({});
    if (!g_plant_in.empty()) {
        const fs::path planted = g_plant_in / fs::path(name).filename();
        std::ofstream(planted) << "someone else's";
    }
    kill(getpid(), SIGTERM);
}

// A quit signal that comes between registering a name and creating it never
// removes what stood under the name: not a file that took the temporary
// file's name, not the target an evidence copy finds taken. A file the
// writer did create is removed.
TEST(PendingFiles, ASignalBetweenRegisteringAndCreatingRemovesOnlyWhatTheWriterMade) {
    struct Case {
        const char* name;
        bool plant;  // a file of someone else's takes the registered name first
        void (*write)(const fs::path& dir);
    };
    const std::vector<Case> cases = {
        {"the one writer's temporary file, its name taken", true,
         [](const fs::path& dir) { [[maybe_unused]] auto w = FileWriter::open(dir / "out", WriteMode::Replace); }},
        {"the one writer's temporary file, created", false,
         [](const fs::path& dir) { [[maybe_unused]] auto w = FileWriter::open(dir / "out", WriteMode::Replace); }},
        {"an evidence copy onto a taken name", false,
         [](const fs::path& dir) {
             [[maybe_unused]] auto copied =
                 copy_file_keep_mtime(dir / "../source.bin", dir / "taken.bin", WriteMode::CreateNew);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        testing::write_text(dir / "source.bin", "evidence");
        const fs::path out = dir / "out";
        testing::write_text(out / "taken.bin", "someone else's");
        const pid_t child = fork();
        if (child == 0) {
            if (!install_quit_signal_thread()) _exit(2);
            g_plant_in = c.plant ? out : fs::path();
            set_pending_file_hooks({.registered = plant_then_signal});
            c.write(out);
            // The signal's clean-up ends the process.
            held_for_good();
        }
        EXPECT_EQ(ending_of(child), ended_by(SIGTERM));
        // What stood there stays, and nothing the writer made.
        const std::vector<std::string> names = names_in(out);
        EXPECT_EQ(names.size(), c.plant ? 2u : 1u) << fmt::format("{}", fmt::join(names, " "));
        EXPECT_TRUE(std::ranges::count(names, "taken.bin"));
        for (const auto& name : names) EXPECT_EQ(testing::read_text(out / name), "someone else's") << name;
    }
}

// A folder is removed only while it is the folder the run made, in the folder
// it was made in: one moved away and another made under its name, or its
// parent swapped for a link to a folder that holds one of that name, leaves
// the other folder alone.
TEST(PendingFiles, ASweepRemovesOnlyTheFolderItsRunMade) {
    struct Case {
        const char* name;
        // Between the folder's making and the sweep, in `dir` (which holds
        // "run", the folder's parent).
        void (*meddle)(const fs::path& dir);
        std::vector<std::string> left;  // in dir, as paths
    };
    const std::vector<Case> cases = {
        {"moved away, another made under its name",
         [](const fs::path& dir) {
             fs::rename(dir / "run/.building", dir / "moved");
             testing::write_text(dir / "run/.building/precious.txt", "precious");
         },
         {"moved", "moved/a", "moved/a/deep.txt", "run", "run/.building", "run/.building/precious.txt"}},
        {"its parent swapped for a link",
         [](const fs::path& dir) {
             fs::rename(dir / "run", dir / "run_moved");
             testing::write_text(dir / "other/.building/precious.txt", "precious");
             fs::create_directory_symlink(dir / "other", dir / "run");
         },
         {"other", "other/.building", "other/.building/precious.txt", "run", "run_moved"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::create_directories(dir / "run");
        int ready[2];
        int go[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(go), 0);
        const pid_t child = fork();
        if (child == 0) {
            if (!made_registered_folder(dir / "run", ".building")) _exit(3);
            testing::write_text(dir / "run/.building/a/deep.txt", "ours");
            char byte = 'r';
            if (write(ready[1], &byte, 1) != 1 || read(go[0], &byte, 1) != 1) _exit(4);
            sweep_pending_files();
            _exit(0);
        }
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        c.meddle(dir.path());
        ASSERT_EQ(write(go[1], &byte, 1), 1);
        EXPECT_EQ(ending_of(child), "exit 0");
        for (const int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
        std::vector<std::string> found;
        for (const auto& e : fs::recursive_directory_iterator(dir.path()))
            found.push_back(e.path().lexically_relative(dir.path()).string());
        std::ranges::sort(found);
        EXPECT_EQ(found, c.left);
    }
}

std::atomic<bool> g_last_words_said{false};

void say_last_words(int) { g_last_words_said = true; }

// As a folder's removal begins: SIGTERM to the process, whose clean-up is
// let begin before the removal goes on.
void signal_while_removing(const char*) {
    set_pending_file_hooks({});
    kill(getpid(), SIGTERM);
    while (!g_last_words_said) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// In a child that takes the quit signals, a registered folder ".building"
// (holding a link to a folder outside it) is removed by `remove`, with
// `hooks` set: the process must end by SIGTERM with the folder gone, all of
// it, and nothing outside touched.
void expect_the_quit_ends_with_the_folder_gone(PendingFileHooks hooks,
                                               void (*remove)(const RegisteredFolder& made)) {
    TempDir dir;
    const fs::path outside = dir / "outside";
    testing::write_text(outside / "keep.txt", "kept");
    fs::create_directories(dir / "run");
    const pid_t child = fork();
    if (child == 0) {
        if (!install_quit_signal_thread(say_last_words)) _exit(2);
        const auto made = made_registered_folder(dir / "run", ".building");
        if (!made) _exit(3);
        build_tree(dir / "run/.building", outside);
        set_pending_file_hooks(hooks);
        remove(*made);
        // The signal's clean-up ends the process now.
        held_for_good();
    }
    EXPECT_EQ(ending_of(child), ended_by(SIGTERM));
    EXPECT_EQ(names_in(dir / "run"), std::vector<std::string>{});
    EXPECT_EQ(names_in(outside), std::vector<std::string>{"keep.txt"});
}

// Quit sweeps the registered files. A SIGTERM that comes while that sweep
// removes a folder ends the process only once the folder is gone, wholly: the
// signal's own sweep waits for the other one, never walking beside it.
TEST(PendingFiles, ASignalDuringASweepEndsTheProcessOnlyOnceTheFolderIsGone) {
    expect_the_quit_ends_with_the_folder_gone({.removing_folder = signal_while_removing},
                                              [](const RegisteredFolder&) { sweep_pending_files(); });
}

// Where the test plants a file of someone else's, as a writer registers it.
fs::path g_plant_at;

// Between registering a name and creating it (a writer held up on a hung
// share): a file of someone else's takes the name, and a sweep runs to its
// end on another thread meanwhile.
void plant_then_sweep_elsewhere(const char*) {
    set_pending_file_hooks({});
    testing::write_text(g_plant_at, "someone else's");
    std::thread([] { sweep_pending_files(); }).join();
}

// A sweep waits a moment for a name that is registered and not yet created,
// then leaves whatever stands under it: not known to be the writer's. The
// copy then finds its name taken, as it would have without the sweep.
TEST(PendingFiles, ASweepLeavesANameItsWriterHasNotCreated) {
    TempDir dir;
    testing::write_text(dir / "source.bin", "evidence");
    const pid_t child = fork();
    if (child == 0) {
        g_plant_at = dir / "copy.hash";
        set_pending_file_hooks({.registered = plant_then_sweep_elsewhere});
        const Status copied = copy_file_keep_mtime(dir / "source.bin", dir / "copy.hash", WriteMode::CreateNew);
        _exit(copied ? 3 : 0);
    }
    EXPECT_EQ(ending_of(child), "exit 0");
    EXPECT_EQ(testing::read_text(dir / "copy.hash"), "someone else's");
}

// The owner removes its registered folder through the registration: a sweep
// that a signal starts meanwhile waits for that removal and never walks the
// same tree beside it; the process ends with the tree gone, all of it.
TEST(PendingFiles, ASweepWaitsForTheOwnerRemovingItsFolder) {
    expect_the_quit_ends_with_the_folder_gone(
        {.owner_removing_folder = signal_while_removing}, [](const RegisteredFolder& made) {
            PendingFile pending = made.pending;
            [[maybe_unused]] const Status removed =
                remove_pending_folder_at(pending, made.parent, ".building", made.identity);
        });
}

// Held for good at once: an owner's removal, a sweep as it begins on a folder.
void signal_the_process_then_hold(const char*) {
    set_pending_file_hooks({});
    kill(getpid(), SIGTERM);
    held_for_good();
}
void hold(const char*) { held_for_good(); }

// Set by the test once the moment it waits for has come.
std::atomic<bool> g_let_go{false};

// As the removal opens the folder "b", after "a" is gone: held until the test
// lets it go; for good when it never does.
void hold_at_b(const char* name) {
    if (std::string_view(name) != "b") return;
    while (!g_let_go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The folder the quits below find being built: two folders of one file each.
constexpr const char* kBuilt[] = {".building/", ".building/a/", ".building/a/deep.txt", ".building/b/",
                                   ".building/b/deep.txt"};

// A quit signal ends the process within a few seconds, whatever it would wait
// for or remove: an owner's removal of its folder or a window's quit sweep
// held up for good, its own removal held up for good as it begins or midway
// (a share that no longer answers), all within one deadline. The sweep never
// walks a folder beside its remover, and what it has not removed by then is
// left as it is, for the next export to remove.
TEST(PendingFiles, AQuitSignalEndsTheProcessWhateverHoldsWhatItWaitsFor) {
    enum class Then { OwnerRemoves, Sweep, Signal };
    struct Case {
        const char* name;
        PendingFileHooks hooks;
        void (*removal_step)(const char* name);  // the remover's hook
        Then then;
        std::vector<std::string> left;  // in the run folder
    };
    const std::vector<std::string> built(std::begin(kBuilt), std::end(kBuilt));
    const std::vector<Case> cases = {
        {"the owner's removal held, a signal to the process",
         {.owner_removing_folder = signal_the_process_then_hold}, nullptr, Then::OwnerRemoves, built},
        {"a quit's sweep held as it begins on the folder, then a signal",
         {.removing_folder = signal_the_process_then_hold}, nullptr, Then::Sweep, built},
        {"the signal's own sweep held as it begins on the folder", {.removing_folder = hold}, nullptr,
         Then::Signal, built},
        {"the signal's own removal held midway", {}, hold_at_b, Then::Signal,
         {".building/", ".building/b/", ".building/b/deep.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::create_directories(dir / "run");
        const pid_t child = fork();
        if (child == 0) {
            if (!install_quit_signal_thread()) _exit(2);
            auto made = made_registered_folder(dir / "run", ".building");
            if (!made) _exit(3);
            testing::write_text(dir / "run/.building/a/deep.txt", "ours");
            testing::write_text(dir / "run/.building/b/deep.txt", "ours");
            set_pending_file_hooks(c.hooks);
            set_remove_tree_hook(c.removal_step);
            switch (c.then) {
                case Then::OwnerRemoves:
                    (void)remove_pending_folder_at(made->pending, made->parent, ".building", made->identity);
                    break;
                case Then::Sweep:
                    sweep_pending_files();
                    break;
                case Then::Signal:
                    kill(getpid(), SIGTERM);
                    break;
            }
            held_for_good();
        }
        EXPECT_EQ(ending_within(child, kQuitEndsWithin), ended_by(SIGTERM));
        EXPECT_EQ(testing::tree_of(dir / "run"), c.left);
    }
}

void hold_last_words(int) { held_for_good(); }

// A window's quit says its last words and sweeps within the quit's one
// deadline: last words held for good (a log whose disk no longer answers)
// hold it no longer, and a quit signal that comes after it, whose own last
// words are held as well, ends the process by that same deadline, not by
// one of its own.
TEST(PendingFiles, AWindowsQuitSaysItsLastWordsWithinTheQuitsDeadline) {
    struct Case {
        const char* name;
        bool signal_after;  // a SIGTERM once the quit has gone on
        std::string ending;
    };
    const Case cases[] = {
        {"its last words held for good", false, "exit 0"},
        {"its last words held for good, then a quit signal", true, ended_by(SIGTERM)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t child = fork();
        if (child == 0) {
            if (c.signal_after && !install_quit_signal_thread(hold_last_words)) _exit(2);
            sweep_pending_files(hold_last_words);
            if (c.signal_after) {
                kill(getpid(), SIGTERM);
                held_for_good();
            }
            _exit(0);
        }
        EXPECT_EQ(ending_within(child, kQuitEndsWithin), c.ending);
    }
}

// A window's quit sweeps on its own thread and goes on at the deadline; the
// sweep begins no removal step after it, and the folder it was removing is
// left with what it still holds, for the next export to remove.
TEST(PendingFiles, ASweepBeginsNoRemovalStepAfterItsDeadline) {
    TempDir dir;
    fs::create_directories(dir / "run");
    const pid_t child = fork();
    if (child == 0) {
        auto made = made_registered_folder(dir / "run", ".building");
        if (!made) _exit(3);
        testing::write_text(dir / "run/.building/a/deep.txt", "ours");
        testing::write_text(dir / "run/.building/b/deep.txt", "ours");
        set_remove_tree_hook(hold_at_b);
        // Back at the deadline, with the sweep's step still held: the step
        // ends only now, after it.
        sweep_pending_files();
        g_let_go = true;
        // Returns once the sweep is done with the folder.
        release_pending_file(made->pending);
        _exit(0);
    }
    EXPECT_EQ(ending_within(child, kQuitEndsWithin), "exit 0");
    EXPECT_EQ(testing::tree_of(dir / "run"),
              (std::vector<std::string>{".building/", ".building/b/", ".building/b/deep.txt"}));
}

// A quit signal given to a thread that does not block them, as a library's
// thread begun before main does not, is passed on to the thread that takes
// them: the files still go, and the process ends by that signal.
TEST(PendingFiles, AQuitSignalOnAThreadThatLetsItThroughStillCleansUp) {
    TempDir dir;
    fs::create_directories(dir / "run");
    const pid_t child = fork();
    if (child == 0) {
        // Begun before the signals are blocked: it keeps them let through.
        std::atomic<bool> started{false};
        std::thread stray([&started] {
            started = true;
            held_for_good();
        });
        while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!install_quit_signal_thread()) _exit(2);
        if (!made_registered_folder(dir / "run", ".building")) _exit(3);
        testing::write_text(dir / "run/.building/a/deep.txt", "ours");
        auto writer = FileWriter::open(dir / "run/list.ndjson", WriteMode::CreateNew);
        if (!writer || !writer->write("partial")) _exit(4);
        pthread_kill(stray.native_handle(), SIGTERM);
        held_for_good();
    }
    EXPECT_EQ(ending_within(child, kQuitEndsWithin), ended_by(SIGTERM));
    EXPECT_EQ(names_in(dir / "run"), std::vector<std::string>{});
}

void raise_another_quit_signal(int) { kill(getpid(), SIGINT); }

// Another quit signal that comes while the first one's clean-up runs waits
// for it: it never cuts the sweep short, and the process ends by the first
// signal with the folder gone.
TEST(PendingFiles, ASecondSignalWaitsForTheFirstOnesCleanUp) {
    TempDir dir;
    fs::create_directories(dir / "run");
    const pid_t child = fork();
    if (child == 0) {
        if (!install_quit_signal_thread(raise_another_quit_signal)) _exit(2);
        if (!made_registered_folder(dir / "run", ".building")) _exit(3);
        testing::write_text(dir / "run/.building/a/deep.txt", "ours");
        kill(getpid(), SIGTERM);
        held_for_good();
    }
    EXPECT_EQ(ending_within(child, kQuitEndsWithin), ended_by(SIGTERM));
    EXPECT_EQ(names_in(dir / "run"), std::vector<std::string>{});
}

}  // namespace
}  // namespace ostraval
