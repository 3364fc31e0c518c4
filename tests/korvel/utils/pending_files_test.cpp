#include "korvel/utils/pending_files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "korvel/utils/fs_ops.hpp"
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
            // Exactly the one temporary file on disk is registered.
            const auto registered = pending_files();
            ASSERT_EQ(registered.size(), 1u);
            EXPECT_EQ(fs::path(registered[0]).parent_path(), dir / "case");
            EXPECT_EQ(names_in(dir / "case"), std::vector<std::string>{fs::path(registered[0]).filename()});
            c.finish(*writer, target);
        }
        EXPECT_TRUE(pending_files().empty());
        EXPECT_EQ(names_in(dir / "case"), c.left);
    }
}

// A child process that holds two writers open and then waits to be ended.
pid_t child_holding_writers(const fs::path& dir, int ready_fd) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    install_pending_file_sweep_on_signals();
    auto first = FileWriter::open(dir / "report.md", WriteMode::Replace);
    auto second = FileWriter::open(dir / "list.ndjson", WriteMode::CreateNew);
    if (!first || !second || !first->write(std::string(100000, 'x'))) _exit(3);
    const char ready = 'r';
    if (write(ready_fd, &ready, 1) != 1) _exit(4);
    for (;;) pause();
}

TEST(PendingFiles, ASignalDuringAWriteRemovesTheTemporaryFilesAndEndsTheProcessByThatSignal) {
    for (const int signal_number : {SIGTERM, SIGINT}) {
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

TEST(PendingFiles, AFolderTreeIsRemovedWithLinksAsLinks) {
    TempDir dir;
    const fs::path outside = dir / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "keep.txt") << "kept";
    build_tree(dir / "tree", outside);
    const int root = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(root, 0);
    EXPECT_TRUE(remove_folder_tree_at(root, "tree"));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"outside"});
    EXPECT_EQ(names_in(outside), std::vector<std::string>{"keep.txt"});
    // A link at the folder's own name is never followed.
    fs::create_directory_symlink(outside, dir / "link");
    EXPECT_FALSE(remove_folder_tree_at(root, "link"));
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
    EXPECT_EQ(names_in(outside), std::vector<std::string>{"keep.txt"});
    // Nothing there: nothing to do.
    EXPECT_TRUE(remove_folder_tree_at(root, "absent"));
    ::close(root);
}

// A child process in the middle of a run: a folder built under a temporary
// name, an evidence copy held up after its first bytes (its sink never
// returns), and a file of the one writer; it waits to be ended.
pid_t child_in_the_middle_of_a_run(const fs::path& dir, const fs::path& outside, int ready_fd) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    install_pending_file_sweep_on_signals();
    const fs::path building = dir / ".building";
    auto folder = register_pending_folder(building.c_str());
    if (!folder) _exit(3);
    build_tree(building, outside);
    pending_file_created(*folder);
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

}  // namespace
}  // namespace ostraval
