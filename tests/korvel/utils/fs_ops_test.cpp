#include "korvel/utils/file_copy.hpp"
#include "korvel/utils/fs_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <climits>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "korvel/utils/ndjson.hpp"
#include "korvel/utils/path_text.hpp"
#include "korvel/utils/presence.hpp"
#include "support/fixtures.hpp"
#include "support/permission_bits.hpp"
#include "support/temp_dir.hpp"

namespace ostraval {
namespace {

using testing::read_text;
using testing::write_text;
using testing::TempDir;

TEST(FsOps, WriteModes) {
    TempDir dir;
    const auto p = dir / "f";
    ASSERT_TRUE(write_file(p, "long content", WriteMode::CreateNew));
    auto again = write_file(p, "x", WriteMode::CreateNew);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "File exists (os error 17)");
    EXPECT_EQ(read_text(p), "long content");
    ASSERT_TRUE(write_file(p, "short", WriteMode::Replace));
    EXPECT_EQ(read_text(p), "short");
    EXPECT_FALSE(write_file(dir / "no/such/dir/f", "x", WriteMode::Replace));
}

TEST(FsOps, WritesAreWholeOrNothing) {
    TempDir dir;
    const auto p = dir.write("list.ndjson", "earlier run\n");
    const std::string big(200000, 'x');

    // A full disk: the earlier file stays, no temporary file is left.
    {
        testing::FileSizeLimit full(1000);
        auto written = write_file(p, big, WriteMode::Replace);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().message(), "File too large (os error 27)");
    }
    EXPECT_EQ(read_text(p), "earlier run\n");
    {
        testing::FileSizeLimit full(1000);
        EXPECT_FALSE(write_file(dir / "new.ndjson", big, WriteMode::CreateNew));
    }
    EXPECT_FALSE(exists_no_follow(dir / "new.ndjson"));  // a record name stays free for a rerun

    // A writer that never reaches close(), as in a crash: nothing under the name.
    {
        auto w = FileWriter::open(p, WriteMode::Replace);
        ASSERT_TRUE(w);
        ASSERT_TRUE(w->write(big));
        EXPECT_EQ(read_text(p), "earlier run\n");
    }
    EXPECT_EQ(read_text(p), "earlier run\n");
    EXPECT_TRUE(testing::hidden_names(dir.path()).empty());
}

TEST(FsOps, LinksAtOutputNamesAreReplacedNeverWrittenThrough) {
    TempDir dir;
    const auto victim = dir.write("victim", "not ours");
    fs::create_symlink(victim, dir / "out.json");
    fs::create_symlink(dir / "nowhere", dir / "dangling.json");
    ASSERT_TRUE(write_file(dir / "out.json", "ours", WriteMode::Replace));
    ASSERT_TRUE(write_file(dir / "dangling.json", "ours", WriteMode::Replace));
    EXPECT_EQ(read_text(victim), "not ours");
    EXPECT_FALSE(exists_no_follow(dir / "nowhere"));
    for (const char* name : {"out.json", "dangling.json"}) {
        EXPECT_EQ(*entry_kind(dir / name), EntryKind::File) << name;
        EXPECT_EQ(read_text(dir / name), "ours");
    }

    // A record never replaces: a link at its name is a taken name.
    fs::create_symlink(victim, dir / "record.json");
    auto record = create_record_file(dir / "record.json", "ours");
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().message(), "refusing to replace an existing record: " + (dir / "record.json").string());
    EXPECT_EQ(read_text(victim), "not ours");
    EXPECT_EQ(*entry_kind(dir / "record.json"), EntryKind::Symlink);
}

TEST(FsOps, OutputFoldersBelowTheRootMustNotBeLinks) {
    TempDir dir;
    const auto elsewhere = dir.mkdir("elsewhere");
    dir.mkdir("root/a");
    fs::create_directory_symlink(elsewhere, dir / "root/a/b");
    auto made = create_output_dir(dir / "root", "a/b/c");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), "Output folder is a link (fail closed): " + (dir / "root/a/b").string());
    EXPECT_FALSE(refuse_linked_output_dirs(dir / "root", "a/b/c"));
    EXPECT_TRUE(fs::is_empty(elsewhere));

    // Links above the root are the caller's; missing folders are made.
    fs::create_directory_symlink(dir / "root", dir / "linked_root");
    auto made_below_link = create_output_dir(dir / "linked_root", "a/x/y");
    ASSERT_TRUE(made_below_link) << made_below_link.error().full();
    EXPECT_EQ(*made_below_link, dir / "linked_root/a/x/y");
    EXPECT_TRUE(fs::is_directory(dir / "root/a/x/y"));
    EXPECT_TRUE(refuse_linked_output_dirs(dir / "root", "a/x/nothing/yet"));
}

// A writer's failure replies with the system's message and names the file it
// was writing innermost, for the run's log.
TEST(FsOps, WriterFailuresNameTheFileInnermost) {
    TempDir dir;
    const auto taken = dir.write("taken.json", "{}");
    struct Case {
        fs::path path;
        WriteMode mode;
        int code;
    };
    const Case cases[] = {
        {taken, WriteMode::CreateNew, EEXIST},
        {dir / "no-such-folder" / "out.json", WriteMode::Replace, ENOENT},
        {dir / "no-such-folder" / "out.json", WriteMode::CreateNew, ENOENT},
    };
    for (const auto& c : cases) {
        const Status written = write_file(c.path, "{}", c.mode);
        ASSERT_FALSE(written) << c.path;
        EXPECT_EQ(written.error().message(), Error::os(c.code).message()) << c.path;
        EXPECT_TRUE(written.error().is_os(c.code)) << c.path;
        EXPECT_EQ(written.error().full(), Error::os(c.code).message() + ": " + c.path.string()) << c.path;
    }
    EXPECT_EQ(read_text(taken), "{}");
}

// A copy's failure replies with the system's message and names innermost the
// file it is about, the source or the target, for the run's log: by the path
// given, or through a held folder by that folder's path.
TEST(FsOps, CopyFailuresNameTheirFileInnermost) {
    const testing::PermissionBitsBind bind;
    TempDir dir;
    const fs::path src = dir.write("in/a.hash", "x");
    const fs::path locked = dir.write("in/locked.hash", "x");
    ::chmod(locked.c_str(), 0);
    dir.mkdir("out");
    const fs::path real = fs::canonical(dir.path());
    HeldFolder from;
    HeldFolder to;
    from.hold((dir / "in").native());
    to.hold((dir / "out").native());
    struct Case {
        std::string what;
        std::function<Status()> copy;
        int code;
        fs::path named;
    };
    const Case cases[] = {
        {"a missing source", [&] { return copy_file_keep_mtime(dir / "in/gone.hash", dir / "out/b.hash"); }, ENOENT,
         dir / "in/gone.hash"},
        {"a source that may not be read", [&] { return copy_file_keep_mtime(locked, dir / "out/c.hash"); }, EACCES,
         locked},
        {"a target in a missing folder", [&] { return copy_file_keep_mtime(src, dir / "gone/d.hash"); }, ENOENT,
         dir / "gone/d.hash"},
        {"a missing source in a held folder",
         [&] {
             return copy_file_keep_mtime_at(from.at((dir / "in/gone.hash").native(), "gone.hash"),
                                            to.at((dir / "out/e.hash").native(), "e.hash"), WriteMode::CreateNew);
         },
         ENOENT, real / "in/gone.hash"},
        {"a taken target in a held folder",
         [&] {
             dir.write("out/taken.hash", "t");
             return copy_file_keep_mtime_at(from.at(src.native(), "a.hash"),
                                            to.at((dir / "out/taken.hash").native(), "taken.hash"),
                                            WriteMode::CreateNew);
         },
         EEXIST, real / "out/taken.hash"},
    };
    for (const auto& c : cases) {
        const Status copied = c.copy();
        ASSERT_FALSE(copied) << c.what;
        EXPECT_EQ(copied.error().message(), Error::os(c.code).message()) << c.what;
        EXPECT_EQ(copied.error().full(), Error::os(c.code).message() + ": " + c.named.string()) << c.what;
    }
    ::chmod(locked.c_str(), 0644);
}

// Every other read is interrupted, as a signal arriving during it would
// interrupt it (EINTR).
std::atomic<int> g_reads{0};
std::atomic<int> g_interrupted{0};
bool interrupt_every_other_read(int) {
    if (g_reads.fetch_add(1) % 2 != 0) return false;
    g_interrupted.fetch_add(1);
    return true;
}

// A reader whose read a signal interrupts reads again, and loses or doubles
// nothing; none fails with "Interrupted system call".
TEST(FsOps, EveryReaderReadsAgainAfterAnInterruptedRead) {
    TempDir dir;
    const std::string rows = "{\"a\":1}\n\n{\"a\":2}\n";
    const fs::path ndjson = dir.write("rows.ndjson", rows);
    const fs::path digest = dir.write("x.hash", "  abc\n");
    struct Case {
        std::string what;
        std::function<Result<std::string>()> read;
        std::string want;
    };
    const Case cases[] = {
        {"the NDJSON line reader",
         [&]() -> Result<std::string> {
             std::string seen;
             TRY(for_each_ndjson_line(ndjson, [&](size_t n, std::string_view line) -> Status {
                 seen += fmt::format("{}:{}\n", n, line);
                 return {};
             }));
             return seen;
         },
         "1:{\"a\":1}\n3:{\"a\":2}\n"},
        {"a digest file in a held folder",
         [&]() -> Result<std::string> {
             HeldFolder folder;
             folder.hold(dir.path().native());
             std::string buffer;
             return std::string(TRY(read_text_trimmed_into(folder, digest, "x.hash", buffer)));
         },
         "abc"},
        {"a whole file", [&] { return read_file_bytes(ndjson); }, rows},
    };
    struct Unhook {
        ~Unhook() { set_read_interruption_hook(nullptr); }
    } unhook;
    set_read_interruption_hook(&interrupt_every_other_read);
    for (const auto& c : cases) {
        g_reads = 0;
        g_interrupted = 0;
        const auto got = c.read();
        ASSERT_TRUE(got) << c.what << ": " << got.error().full();
        EXPECT_EQ(*got, c.want) << c.what;
        EXPECT_GT(g_interrupted.load(), 0) << c.what << ": no read of it was interrupted";
    }
}

TEST(FsOps, WriterBuffersLargeAndSmallWrites) {
    TempDir dir;
    auto w = FileWriter::open(dir / "big", WriteMode::Replace);
    ASSERT_TRUE(w);
    std::string expected;
    for (int i = 0; i < 5000; ++i) {
        const std::string piece = std::string(static_cast<size_t>(i % 97), 'x') + "\n";
        ASSERT_TRUE(w->write(piece));
        expected += piece;
    }
    const std::string huge(300000, 'y');
    ASSERT_TRUE(w->write(huge));
    expected += huge;
    ASSERT_TRUE(w->close());
    EXPECT_EQ(read_text(dir / "big"), expected);
}

TEST(FsOps, CopyKeepsModificationTime) {
    TempDir dir;
    const auto src = dir.write("src", "evidence");
    const struct timespec times[2] = {{1000000000, 0}, {1234567890, 500}};
    ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
    ASSERT_TRUE(copy_file_keep_mtime(src, dir / "dst"));
    struct stat st{};
    ASSERT_EQ(::stat((dir / "dst").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
    EXPECT_EQ(st.st_mtim.tv_nsec, 500);
    EXPECT_EQ(read_text(dir / "dst"), "evidence");

    auto taken = copy_file_keep_mtime(src, dir / "dst");
    ASSERT_FALSE(taken);
    EXPECT_EQ(read_text(dir / "dst"), "evidence");
    EXPECT_FALSE(copy_file_keep_mtime(dir / "missing", dir / "dst2"));
    EXPECT_FALSE(exists_no_follow(dir / "dst2"));
}

// A copy that fails midway (here: a full disk) leaves no file under the
// target's name in either mode, even where an earlier file stood there.
TEST(FsOps, FailedCopyLeavesNothingUnderItsName) {
    struct Case {
        const char* what;
        WriteMode mode;
        bool target_exists;
    };
    const Case cases[] = {
        {"new copy", WriteMode::CreateNew, false},
        {"replacing copy onto a free name", WriteMode::Replace, false},
        {"replacing copy onto an earlier file", WriteMode::Replace, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const auto src = dir.write("src.hash", std::string(200000, 'x'));
        const auto dst = dir / "copy.hash";
        if (c.target_exists) write_text(dst, "an earlier copy");
        {
            testing::FileSizeLimit full(1000);
            auto copied = copy_file_keep_mtime(src, dst, c.mode);
            ASSERT_FALSE(copied);
            EXPECT_EQ(copied.error().message(), "File too large (os error 27)");
        }
        EXPECT_FALSE(exists_no_follow(dst));
        {
            HeldFolder from;
            HeldFolder to;
            testing::FileSizeLimit full(1000);
            EXPECT_FALSE(copy_file_keep_mtime_at(from.at(src.native(), from.hold_folder_of(src.native())),
                                                 to.at(dst.native(), to.hold_folder_of(dst.native())), c.mode));
        }
        EXPECT_FALSE(exists_no_follow(dst));
    }
}

// The copy through held folders must give what the copy by whole paths gives:
// every byte (a read that ends exactly at a buffer's end included), the times,
// the bytes handed to the sink, and the errors.
TEST(FsOps, CopyThroughHeldFoldersMatchesCopyByPath) {
    TempDir dir;
    const struct timespec times[2] = {{1000000000, 7}, {1234567890, 500}};
    for (const size_t size : {size_t{0}, size_t{1}, size_t{41}, size_t{65535}, size_t{65536}, size_t{65537},
                              size_t{200000}}) {
        SCOPED_TRACE(size);
        std::string content(size, '\0');
        for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 23);
        const auto src = dir.write(fmt::format("in/{}.hash", size), content);
        ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
        const fs::path by_path = dir / fmt::format("by_path_{}", size);
        const fs::path held = dir / "out" / fmt::format("held_{}", size);
        std::filesystem::create_directories(held.parent_path());

        std::string copied;
        ASSERT_TRUE(copy_file_keep_mtime(src, by_path, WriteMode::CreateNew, &copied));
        // The first copy's read may have moved the source's access time on;
        // both copies start from the same source.
        ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
        HeldFolder from;
        HeldFolder to;
        from.hold((dir / "in/").native());
        to.hold((dir / "out/").native());
        const std::string held_name = held.filename().native();
        std::string sunk;
        ASSERT_TRUE(copy_file_keep_mtime_at(from.at(src.native(), src.filename().c_str()),
                                            to.at(held.native(), held_name.c_str()), WriteMode::CreateNew,
                                            [&](std::string_view bytes) { sunk.append(bytes); }));
        // The times first: reading a copy moves its access time on.
        struct stat a{};
        struct stat b{};
        ASSERT_EQ(::stat(by_path.c_str(), &a), 0);
        ASSERT_EQ(::stat(held.c_str(), &b), 0);
        EXPECT_EQ(b.st_mtim.tv_sec, a.st_mtim.tv_sec);
        EXPECT_EQ(b.st_mtim.tv_nsec, a.st_mtim.tv_nsec);
        EXPECT_EQ(b.st_atim.tv_sec, a.st_atim.tv_sec);
        EXPECT_EQ(read_text(by_path), content);
        EXPECT_EQ(read_text(held), content);
        EXPECT_EQ(copied, content);
        EXPECT_EQ(sunk, content);

        // A taken name: CreateNew fails and leaves it, Replace overwrites it.
        auto taken = copy_file_keep_mtime_at(from.at(src.native(), src.filename().c_str()),
                                             to.at(held.native(), held_name.c_str()), WriteMode::CreateNew);
        ASSERT_FALSE(taken);
        EXPECT_EQ(taken.error().message(), "File exists (os error 17)");
        write_text(held, "older and longer than some of the copies");
        ASSERT_TRUE(copy_file_keep_mtime_at(from.at(src.native(), src.filename().c_str()),
                                            to.at(held.native(), held_name.c_str()), WriteMode::Replace));
        EXPECT_EQ(read_text(held), content);
    }
}

// A link planted at a copy's name, here to a file and dangling, is never
// written through, by path or through a held folder: a new copy finds the
// name taken, a replacing one is refused with the path.
TEST(FsOps, ALinkAtACopysNameIsNotWrittenThrough) {
    struct Case {
        const char* what;
        WriteMode mode;
        bool held;
        bool dangling;
    };
    const Case cases[] = {
        {"replacing by path", WriteMode::Replace, false, false},
        {"replacing through a held folder", WriteMode::Replace, true, false},
        {"replacing onto a dangling link", WriteMode::Replace, true, true},
        {"new copy by path", WriteMode::CreateNew, false, false},
        {"new copy through a held folder", WriteMode::CreateNew, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path root = fs::canonical(dir.path());
        const auto src = dir.write("in/a.hash", "evidence");
        const auto victim = dir.write("victim.txt", "not yours");
        const fs::path dst = root / "out/a.hash";
        fs::create_directories(dst.parent_path());
        fs::create_symlink(c.dangling ? root / "nowhere" : victim, dst);
        Status copied;
        if (c.held) {
            HeldFolder from;
            HeldFolder to;
            copied = copy_file_keep_mtime_at(from.at(src.native(), from.hold_folder_of(src.native())),
                                             to.at(dst.native(), to.hold_folder_of(dst.native())), c.mode);
        } else {
            copied = copy_file_keep_mtime(src, dst, c.mode);
        }
        ASSERT_FALSE(copied);
        EXPECT_EQ(copied.error().message(), c.mode == WriteMode::Replace
                                                ? "Copy target is a symbolic link (refused): " + dst.string()
                                                : std::string("File exists (os error 17)"));
        EXPECT_EQ(read_text(victim), "not yours");
        EXPECT_FALSE(fs::exists(root / "nowhere"));
        EXPECT_TRUE(fs::is_symlink(dst));
    }
}

// A copy reads only a regular file and never waits: a link put at the
// source's name is refused, not followed, a pipe there or at a replacing
// copy's name is refused, not opened to wait for its other end, and nothing
// of the file behind the link reaches the target. By path and through held
// folders, in both modes, the tools' own texts where they give them.
// The copies of a run work beneath the roots it holds (run_roots.hpp), as
// every copy of evidence does.
TEST(FsOps, ACopyReadsOnlyARegularFileAndNeverWaits) {
    enum class Plant { LinkedSource, PipeSource, PipeTarget, PipeTargetWithReader };
    struct Case {
        const char* what;
        Plant plant;
        WriteMode mode;
        bool held;
        bool own_texts;
        std::string message;  // "{src}" and "{dst}" stand for the paths
    };
    const std::vector<Case> cases = {
        {"link as source, new copy", Plant::LinkedSource, WriteMode::CreateNew, false, false,
         "Symlink detected (fail closed): {src}"},
        {"link as source, replacing through held folders", Plant::LinkedSource, WriteMode::Replace, true, false,
         "Symlink detected (fail closed): {src}"},
        {"link as source, the caller's text", Plant::LinkedSource, WriteMode::Replace, false, true,
         "link refused: {src}"},
        {"pipe as source", Plant::PipeSource, WriteMode::CreateNew, false, false,
         "Not a regular file (fail closed): {src}"},
        {"pipe as source through held folders", Plant::PipeSource, WriteMode::Replace, true, false,
         "Not a regular file (fail closed): {src}"},
        {"pipe as source, the caller's text", Plant::PipeSource, WriteMode::Replace, true, true,
         "special file refused: {src}"},
        {"pipe at a replacing copy's name", Plant::PipeTarget, WriteMode::Replace, false, false,
         "Copy target is not a regular file (refused): {dst}"},
        {"pipe at a replacing copy's name through held folders", Plant::PipeTarget, WriteMode::Replace, true, false,
         "Copy target is not a regular file (refused): {dst}"},
        {"pipe with a reader at a replacing copy's name", Plant::PipeTargetWithReader, WriteMode::Replace, true, false,
         "Copy target is not a regular file (refused): {dst}"},
        {"pipe at a new copy's name", Plant::PipeTarget, WriteMode::CreateNew, true, false,
         "File exists (os error 17)"},
    };
    const std::string secret = "outside every root";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path root = fs::canonical(dir.path());
        const fs::path outside = root / "outside.txt";
        write_text(outside, secret);
        const auto held_root = hold_root(root, Reach::Read);
        ASSERT_TRUE(held_root);
        const fs::path src = root / "in/a.hash";
        const fs::path dst = root / "out/a.hash";
        fs::create_directories(src.parent_path());
        fs::create_directories(dst.parent_path());
        if (c.plant == Plant::LinkedSource) {
            fs::create_symlink(outside, src);
        } else if (c.plant == Plant::PipeSource) {
            ASSERT_EQ(::mkfifo(src.c_str(), 0600), 0);
        } else {
            write_text(src, "evidence");
        }
        const bool pipe_target = c.plant == Plant::PipeTarget || c.plant == Plant::PipeTargetWithReader;
        if (pipe_target) {
            ASSERT_EQ(::mkfifo(dst.c_str(), 0600), 0);
        }

        const std::string outcome = testing::outcome_in_child([&]() -> Status {
            // A reader at the pipe's other end: an open for writing would
            // succeed at once, and the bytes would flow into it.
            UniqueFd reader;
            if (c.plant == Plant::PipeTargetWithReader) {
                reader.reset(::open(dst.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
                if (!reader.valid()) return fail("no reader");
            }
            SourceRefusal refuse;
            if (c.own_texts)
                refuse = [&](RefusedSource kind) {
                    return Error(fmt::format("{} refused: {}", kind == RefusedSource::Link ? "link" : "special file",
                                             src.string()));
                };
            Status copied;
            if (c.held) {
                HeldFolder from;
                HeldFolder to;
                copied = copy_file_keep_mtime_at(from.at(src.native(), from.hold_folder_of(src.native())),
                                                 to.at(dst.native(), to.hold_folder_of(dst.native())), c.mode, {},
                                                 refuse);
            } else {
                copied = copy_file_keep_mtime(src, dst, c.mode, nullptr, refuse);
            }
            if (reader.valid()) {
                char byte = 0;
                if (::read(reader.get(), &byte, 1) > 0) return fail("bytes reached the pipe");
            }
            return copied;
        });
        std::string message = c.message;
        if (const size_t at = message.find("{src}"); at != std::string::npos) message.replace(at, 5, src.string());
        if (const size_t at = message.find("{dst}"); at != std::string::npos) message.replace(at, 5, dst.string());
        EXPECT_EQ(outcome, message);
        if (pipe_target) {
            EXPECT_EQ(fs::symlink_status(dst).type(), fs::file_type::fifo);  // left as it stood
        } else {
            EXPECT_FALSE(exists_no_follow(dst));
        }
        EXPECT_EQ(read_text(outside), secret);
    }
}

TEST(FsOps, HeldFolderKeepsTheErrorsOfWholePaths) {
    TempDir dir;
    dir.write("in/a.hash", "x");
    HeldFolder from;
    HeldFolder to;
    from.hold((dir / "in").native());
    to.hold((dir / "out").native());  // does not exist: nothing is held
    const fs::path src = dir / "in/a.hash";
    const fs::path dst = dir / "out/a.hash";
    auto missing_folder = copy_file_keep_mtime_at(from.at(src.native(), "a.hash"), to.at(dst.native(), "a.hash"),
                                                  WriteMode::CreateNew);
    ASSERT_FALSE(missing_folder);
    EXPECT_EQ(missing_folder.error().message(), "No such file or directory (os error 2)");

    // A path the system would refuse as too long fails so, although the
    // name alone would be found in the held folder.
    const std::string long_path = dir.path().native() + "/in/" + std::string(PATH_MAX, '/') + "a.hash";
    to.hold(dir.path().native());
    auto too_long = copy_file_keep_mtime_at(from.at(long_path, "a.hash"), to.at((dir / "b").native(), "b"),
                                            WriteMode::CreateNew);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().message(), "File name too long (os error 36)");
    EXPECT_FALSE(exists_no_follow(dir / "b"));
}

TEST(FsOps, RenameNeverReplaces) {
    TempDir dir;
    dir.write("a", "A");
    dir.write("b", "B");
    auto st = rename_no_replace(dir / "a", dir / "b");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "File exists (os error 17)");
    EXPECT_EQ(read_text(dir / "b"), "B");
    ASSERT_TRUE(rename_no_replace(dir / "a", dir / "c"));
    EXPECT_EQ(read_text(dir / "c"), "A");
    EXPECT_FALSE(exists_no_follow(dir / "a"));
}

}  // namespace
}  // namespace ostraval
