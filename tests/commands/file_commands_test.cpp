/*
 * Runs the file commands against real trees in a TempDir: folder checks, bounded text reads,
 * report lookup, removing and clearing folders without following links, evidence counts, and
 * opening a path through helper programs found on PATH. Most inputs are padded with ASCII or
 * Unicode whitespace, so each command is shown to trim its path before use. Tests that need a
 * permission failure hold a PermissionBitsBind for their whole body. The opening tests replace
 * PATH with a folder of recording shell scripts through FakePrograms, whose lifetime bounds that
 * change.
 */
#include "commands/file_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

#include <gtest/gtest.h>

#include "korvel/utils/fs_ops.hpp"
#include "korvel/utils/presence.hpp"
#include "korvel/posix/opener.hpp"
#include "support/fixtures.hpp"
#include "support/permission_bits.hpp"
#include "support/temp_dir.hpp"

namespace ostraval {
namespace {

using testing::TempDir;
using testing::read_text;
using testing::tree_of;
using testing::write_text;

// Both the access and the modification time get the same whole second, so the report lookup
// compares exact times. Flag 0 means a link at the path is followed. A failed ASSERT here returns
// only from this helper, not from the calling test.
void set_mtime(const fs::path& path, time_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(FileCommands, DirExistsAndIsEmpty) {
    TempDir tmp;
    const fs::path file = tmp.write("f.txt", "x");
    const fs::path empty = tmp.mkdir("empty");
    tmp.mkdir("holder/sub");
    fs::create_directory_symlink(empty, tmp / "link");

    // Blank input, including the ideographic space U+3000, a regular file and a missing path all
    // answer false rather than failing.
    EXPECT_FALSE(cmd_dir_exists(""));
    EXPECT_FALSE(cmd_dir_exists(" \t\u3000"));
    EXPECT_FALSE(cmd_dir_exists(file.string()));
    EXPECT_FALSE(cmd_dir_exists((tmp / "missing").string()));
    // A no-break space before the path and CRLF after it are trimmed away; a link to a folder
    // counts as a folder.
    EXPECT_TRUE(cmd_dir_exists("\u00a0 " + empty.string() + "\r\n"));
    EXPECT_TRUE(cmd_dir_exists((tmp / "link").string()));

    struct Case {
        std::string path;
        bool empty;
    };
    // A blank or missing path answers true, like a truly empty folder. Only "holder", which
    // contains "sub", answers false.
    const Case cases[] = {
        {"  ", true},
        {(tmp / "missing").string(), true},
        {empty.string(), true},
        {(tmp / "link").string(), true},
        {(tmp / "holder").string(), false},
    };
    for (const auto& c : cases) {
        auto answer = cmd_dir_is_empty(c.path);
        ASSERT_TRUE(answer) << c.path;
        EXPECT_EQ(*answer, c.empty) << c.path;
    }
    // A regular file is an error, not an answer of false.
    auto on_file = cmd_dir_is_empty(file.string());
    ASSERT_FALSE(on_file);
    EXPECT_EQ(on_file.error().message(), "path is not a directory");
}

TEST(FileCommands, ReadTextFileStopsAtTheLimit) {
    TempDir tmp;
    // The file is 11 bytes: 3 for the BOM, 2 for "hi", 2 for CRLF, 3 for the euro sign and 1 for
    // "!".
    const fs::path text = tmp.write("t.txt", "\xEF\xBB\xBFhi\r\n\xE2\x82\xAC!");  // BOM, CRLF, a euro sign
    const fs::path empty = tmp.write("e.txt", "");
    struct Case {
        fs::path path;
        std::optional<std::uint64_t> limit;
        std::string content;
        bool truncated;
    };
    // truncated means bytes were left unread, not that the limit was reached. Limit 0 on the
    // 11-byte file gives "" and true, but on the empty file "" and false; limit 11 reads
    // everything with false. With limit 8 the first 7 bytes are kept, and the lone euro-sign byte
    // comes back as a different three-byte sequence, so content is not a raw prefix of the file.
    const Case cases[] = {
        {text, 0, "", true},
        {empty, 0, "", false},
        {text, 11, "\xEF\xBB\xBFhi\r\n\xE2\x82\xAC!", false},  // exactly the file's size
        {text, 8, "\xEF\xBB\xBFhi\r\n\xEF\xBF\xBD", true},      // the euro sign cut after its first byte
        {text, std::nullopt, "\xEF\xBB\xBFhi\r\n\xE2\x82\xAC!", false},
        {text, UINT64_MAX, "\xEF\xBB\xBFhi\r\n\xE2\x82\xAC!", false},
    };
    for (const auto& c : cases) {
        // The whitespace around the path shows that the path is trimmed before it is opened.
        auto got = cmd_read_text_file(" " + c.path.string() + "\n", c.limit);
        ASSERT_TRUE(got) << got.error().full();
        EXPECT_EQ(got->content, c.content) << c.limit.value_or(0);
        EXPECT_EQ(got->truncated, c.truncated) << c.limit.value_or(0);
    }

    // One byte over kDefaultReadLimit shows that no limit means the default limit, not an
    // unlimited read.
    const fs::path big = tmp.write("big.txt", std::string(kDefaultReadLimit + 1, 'a'));
    auto defaulted = cmd_read_text_file(big.string(), std::nullopt);
    ASSERT_TRUE(defaulted);
    EXPECT_EQ(defaulted->content.size(), kDefaultReadLimit);
    EXPECT_TRUE(defaulted->truncated);
    // The quote, backslash and tab are escaped as JSON escapes, while é is written as raw UTF-8.
    EXPECT_EQ(serialize_read_text_file_result({"a\"\\\t\u00e9", false}), R"({"content":"a\"\\\t)"
                                                                        "\u00e9"
                                                                        R"(","truncated":false})");

    struct Failure {
        std::string path;
        std::string message;
    };
    // Failures carry "empty path" or the system message followed by "(os error N)". A folder fails
    // on read with error 21 instead of yielding empty content.
    const Failure failures[] = {
        {" \t", "empty path"},
        {(tmp / "missing").string(), "No such file or directory (os error 2)"},
        {tmp.path().string(), "Is a directory (os error 21)"},
    };
    for (const auto& f : failures) {
        auto got = cmd_read_text_file(f.path, 5);
        ASSERT_FALSE(got) << f.path;
        EXPECT_EQ(got.error().message(), f.message);
    }
}

TEST(FileCommands, FindHvtReportPrefersReportNamesThenTheNewest) {
    TempDir tmp;
    const fs::path dir = tmp.mkdir("cmp");
    // A report name wins over a newer name holding only "hvt".
    set_mtime(tmp.write("cmp/HVT_A_REPORT_KORVELv5___1.md", "r"), 1000);
    set_mtime(tmp.write("cmp/notes_hvt.md", "n"), 5000);
    // Not candidates: a further extension, a folder named like a report, a link to one.
    set_mtime(tmp.write("cmp/pre_hv_new.md.bak", "b"), 9000);
    tmp.mkdir("cmp/pre_hv_dir.md");
    fs::create_directory_symlink(dir / "pre_hv_dir.md", dir / "pre_hv_link.md");
    // The surrounding spaces are trimmed. The result is an optional path, so value_or("") turns
    // "none found" into a comparable string.
    auto first = cmd_find_hvt_report(" " + dir.string() + " ");
    ASSERT_TRUE(first) << first.error().full();
    EXPECT_EQ(first->value_or(""), (dir / "HVT_A_REPORT_KORVELv5___1.md").string());

    // Capitals compete too, and keep their case; a strictly later time wins.
    set_mtime(tmp.write("cmp/A_PRE_HV.MD", "p"), 2000);
    auto newer = cmd_find_hvt_report(dir.string());
    ASSERT_TRUE(newer);
    EXPECT_EQ(newer->value_or(""), (dir / "A_PRE_HV.MD").string());

    // Equal times: the first listed stays.
    set_mtime(tmp.write("cmp/0_pre_hv.md", "p"), 2000);
    auto tie = cmd_find_hvt_report(dir.string());
    ASSERT_TRUE(tie);
    EXPECT_EQ(tie->value_or(""), (dir / "0_pre_hv.md").string());

    // Only a fallback: it is the answer.
    const fs::path other = tmp.mkdir("other");
    set_mtime(tmp.write("other/x_HVT.md", "x"), 10);
    auto fallback = cmd_find_hvt_report(other.string());
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->value_or(""), (other / "x_HVT.md").string());

    // A blank path, a missing folder and a regular file each give success with no value, not an
    // error.
    for (const std::string& none : {std::string(" "), (tmp / "missing").string(), (dir / "0_pre_hv.md").string()}) {
        auto got = cmd_find_hvt_report(none);
        ASSERT_TRUE(got) << none;
        EXPECT_FALSE(got->has_value()) << none;
    }
}

// A folder that exists but cannot be listed is an error, unlike a missing one, which gives no
// value.
TEST(FileCommands, FindHvtReportFailsOnAnUnlistableFolder) {
    const testing::PermissionBitsBind bind;
    TempDir tmp;
    const fs::path dir = tmp.mkdir("locked");
    ::chmod(dir.c_str(), 0);
    auto got = cmd_find_hvt_report(dir.string());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "Permission denied (os error 13)");
}

TEST(FileCommands, FindHvtPacketSummary) {
    TempDir tmp;
    const fs::path dir = tmp.mkdir("cmp");
    // The whole tab-padded path resolves to the only file in the folder, and the answer is its
    // full path.
    tmp.write("cmp/HVT_A_PACKET_SUMMARY_KORVELv5___20240101T000000Z.json", "{}");
    auto found = cmd_find_hvt_packet_summary("\t" + dir.string());
    ASSERT_TRUE(found) << found.error().full();
    EXPECT_EQ(found->value_or(""), (dir / "HVT_A_PACKET_SUMMARY_KORVELv5___20240101T000000Z.json").string());
    auto blank = cmd_find_hvt_packet_summary("  ");
    ASSERT_TRUE(blank);
    EXPECT_FALSE(blank->has_value());
}

// A tree with a read-only file, a nested folder, and links out of the tree.
fs::path build_tree(const TempDir& tmp, const fs::path& outside) {
    const fs::path root = tmp.mkdir("tree");
    // The file's 0444 mode does not stop its removal, which depends on write permission on its
    // folder.
    const fs::path ro = tmp.write("tree/a_readonly.txt", "r");
    ::chmod(ro.c_str(), 0444);
    tmp.write("tree/b/c/deep.txt", "d");
    // Links to the outside folder sit inside a nested folder and at the top, next to a link to a
    // file there. Removal must take each link away without entering it.
    fs::create_directory_symlink(outside, root / "b/link_out");
    fs::create_directory_symlink(outside, root / "c_link_out");
    fs::create_symlink(outside / "kept.txt", root / "d_file_link");
    return root;
}

TEST(FileCommands, RemoveDirDeletesTheTreeButNothingALinkPointsAt) {
    TempDir tmp;
    const fs::path outside = tmp.mkdir("outside");
    tmp.write("outside/kept.txt", "k");
    const fs::path root = build_tree(tmp, outside);

    // The trailing slash and newline are trimmed, and the whole tree goes away while "outside"
    // keeps kept.txt.
    ASSERT_TRUE(cmd_remove_dir_task(" " + root.string() + "/\n"));
    EXPECT_FALSE(exists_no_follow(root));
    EXPECT_EQ(tree_of(outside), std::vector<std::string>{"kept.txt"});

    // Nothing there: success, nothing changes. A file: refused, and kept.
    EXPECT_TRUE(cmd_remove_dir_task(root.string()));
    const fs::path file = tmp.write("file.txt", "f");
    auto on_file = cmd_remove_dir_task(file.string());
    ASSERT_FALSE(on_file);
    EXPECT_EQ(on_file.error().message(), "path is not a directory");
    EXPECT_TRUE(fs::exists(file));
    auto blank = cmd_remove_dir_task("  ");
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().message(), "empty path");

    // The named path a link to a folder: the link goes, the folder stays.
    fs::create_directory_symlink(outside, tmp / "top_link");
    // The named path itself is a link: only the link is removed.
    ASSERT_TRUE(cmd_remove_dir_task((tmp / "top_link").string()));
    EXPECT_FALSE(exists_no_follow(tmp / "top_link"));
    EXPECT_EQ(tree_of(outside), std::vector<std::string>{"kept.txt"});
}

TEST(FileCommands, ClearDirEmptiesTheFolderAndKeepsIt) {
    TempDir tmp;
    const fs::path outside = tmp.mkdir("outside");
    tmp.write("outside/kept.txt", "k");
    const fs::path root = build_tree(tmp, outside);

    // The root stays as an empty folder; links inside it are removed, not followed.
    ASSERT_TRUE(cmd_clear_dir_task(root.string()));
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_TRUE(tree_of(root).empty());
    EXPECT_EQ(tree_of(outside), std::vector<std::string>{"kept.txt"});

    // A missing folder counts as already clear and succeeds.
    EXPECT_TRUE(cmd_clear_dir_task((tmp / "missing").string()));
    auto on_file = cmd_clear_dir_task((outside / "kept.txt").string());
    ASSERT_FALSE(on_file);
    EXPECT_EQ(on_file.error().message(), "path is not a directory");
}

TEST(FileCommands, ClearDirStopsAtTheFirstFailure) {
    const testing::PermissionBitsBind bind;
    TempDir tmp;
    const fs::path root = tmp.mkdir("tree");
    tmp.write("tree/a.txt", "a");
    tmp.write("tree/b_locked/inner.txt", "i");
    tmp.write("tree/c.txt", "c");
    ::chmod((root / "b_locked").c_str(), 0555);
    // Entries are handled in listing order: a.txt goes, inner.txt cannot be unlinked from the 0555
    // folder, and the run stops there. c.txt, listed after it, is left in place.
    auto got = cmd_clear_dir_task(root.string());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "Permission denied (os error 13)");
    EXPECT_EQ(tree_of(root), (std::vector<std::string>{"b_locked/", "b_locked/inner.txt", "c.txt"}));
}

// Turns either outcome into text, so one EXPECT_EQ can check a success and a failure alike.
template <class T>
std::string error_of(const Result<T>& result) {
    return result ? "(succeeded)" : result.error().message();
}

TEST(FileCommands, APathWithANulByteIsNeverCutShort) {
    TempDir tmp;
    const fs::path dir = tmp.mkdir("d");
    const fs::path file = tmp.write("d/HVT_A_REPORT_x.md", "x");
    tmp.write("d/HVT_A_PACKET_SUMMARY_KORVELv5___1.json", "{}");
    const std::string nul("\0", 1);
    // Cut at the NUL, each path would name the existing folder or file.
    EXPECT_FALSE(cmd_dir_exists(dir.string() + nul + "x"));
    // The NUL path is treated like a missing folder, which answers true.
    EXPECT_EQ(cmd_dir_is_empty(dir.string() + nul), Result<bool>(true));
    EXPECT_EQ(error_of(cmd_open_path(dir.string() + nul)), "path not found");
    // Reading is the one command that names the NUL byte in its error; the others answer as for a
    // missing path.
    EXPECT_EQ(error_of(cmd_read_text_file(file.string() + nul, 5)), "path contains a NUL byte");
    // A default-constructed result is success with no value, the same answer as for a missing
    // folder.
    EXPECT_EQ(cmd_find_hvt_report(dir.string() + nul), Result<std::optional<std::string>>());
    EXPECT_EQ(cmd_find_hvt_packet_summary(dir.string() + nul), Result<std::optional<std::string>>());
    // Clearing and removing succeed as on a missing path, and the real file below still exists, so
    // neither command reached the folder.
    EXPECT_TRUE(cmd_clear_dir_task(dir.string() + nul));
    EXPECT_TRUE(cmd_remove_dir_task(dir.string() + nul));
    EXPECT_TRUE(fs::exists(file));
}

TEST(FileCommands, EvidenceSignsNameTheFolderThatCannotBeListed) {
    const testing::PermissionBitsBind bind;
    TempDir tmp;
    const fs::path dir = tmp.mkdir("locked");
    ::chmod(dir.c_str(), 0);
    // The error message names the folder exactly as it appears after trimming, followed by the
    // system message.
    const auto got = cmd_evidence_signs(" " + dir.string() + "\n");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "Cannot list folder " + dir.string() + ": Permission denied (os error 13)");
}

TEST(FileCommands, EvidenceSignsCountBucketsAndManifestsAtTheFolderItself) {
    TempDir tmp;
    const fs::path run = tmp.mkdir("run");
    tmp.mkdir("run/hash_A");
    tmp.mkdir("run/2ha_A");
    tmp.mkdir("elsewhere/hash_B");
    // Three buckets count here: hash_A, 2ha_A, and hash_B, a link to a folder that lies elsewhere.
    // The one manifest is manifest_1.csv.
    fs::create_directory_symlink(tmp / "elsewhere/hash_B", run / "hash_B");
    tmp.write("run/manifest_1.csv", "sha256,ripemd160_sha256,rel_path\n");
    // Not signs: a file named like a bucket, a folder named like a manifest,
    // another letter case, and anything below the folder's own entries.
    tmp.write("run/hash_notes.txt", "x");
    tmp.mkdir("run/manifest_2.csv");
    tmp.write("run/Manifest_3.csv", "x");
    tmp.write("run/REGULATORY-RUN-001/manifest_4.csv", "x");
    tmp.mkdir("run/REGULATORY-RUN-001/hash_C");

    const auto signs = cmd_evidence_signs(" " + run.string() + " ");
    ASSERT_TRUE(signs) << signs.error().message();
    EXPECT_EQ(serialize_evidence_signs(*signs), R"({"buckets":3,"manifests":1})");
    // A blank path, a missing path, a file and a nested empty folder each succeed with zero
    // counts, not with an error.
    for (const std::string& none : {std::string(" "), (tmp / "missing").string(), (run / "manifest_1.csv").string(),
                                    (run / "REGULATORY-RUN-001/hash_C").string()}) {
        const auto counted = cmd_evidence_signs(none);
        ASSERT_TRUE(counted) << none;
        EXPECT_EQ(serialize_evidence_signs(*counted), R"({"buckets":0,"manifests":0})") << none;
    }
}

// Fake programs on PATH that record their arguments, one file per program.
class FakePrograms {
public:
    // PATH becomes the script folder, then the relative entry "relative/bin", then an empty entry
    // after the final colon. The last two would resolve from the current folder, and one test
    // checks that they are skipped.
    FakePrograms() {
        if (const char* old = std::getenv("PATH")) saved_ = old;
        ::setenv("PATH", (bin_.path().string() + ":relative/bin:").c_str(), 1);
    }
    // Restores the saved PATH before bin_ is destroyed, since members outlive the destructor body.
    ~FakePrograms() { ::setenv("PATH", saved_.c_str(), 1); }

    // The script writes each argument on its own line and then END into the record file, then
    // exits with exit_code. Doubled braces are fmt's escape for literal shell braces.
    void install(const std::string& name, int exit_code = 0) const {
        const fs::path script = bin_ / name;
        write_text(script, fmt::format("#!/bin/sh\n{{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; "
                                       "printf 'END\\n'; }} > '{}'\nexit {}\n",
                                       record(name).string(), exit_code));
        ::chmod(script.c_str(), 0755);
    }
    fs::path record(const std::string& name) const { return bin_ / (name + ".args"); }

    // The arguments the program was started with, once it has written them.
    std::vector<std::string> wait_for(const std::string& name) const {
        // Helpers start in the background, so this polls every 10 ms for up to 30 s. A record that
        // exists but lacks END is still being written and is read again on the next pass.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            std::error_code ec;
            if (fs::exists(record(name), ec)) {
                const std::string text = read_text(record(name));
                if (text.ends_with("END\n")) {
                    std::vector<std::string> args;
                    size_t pos = 0;
                    // The text ends with a newline, so every find succeeds and each line becomes
                    // one argument.
                    while (pos < text.size()) {
                        const size_t end = text.find('\n', pos);
                        args.push_back(text.substr(pos, end - pos));
                        pos = end + 1;
                    }
                    // Drops the END marker, leaving only the real arguments.
                    args.pop_back();
                    return args;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << name << " was not started";
        return {};
    }
    // Checks only once, with no waiting; callers that assert absence sleep first.
    bool started(const std::string& name) const { return fs::exists(record(name)); }

private:
    TempDir bin_;
    std::string saved_;
};

TEST(FileCommands, OpenPathOpensFoldersAndShowsFilesSelected) {
    TempDir tmp;
    const fs::path folder = tmp.mkdir("my folder");
    // The comma and apostrophe in the file name, and the space in the folder name, show how
    // file_uri percent-encodes.
    const fs::path file = tmp.write("my folder/a,b'c.txt", "x");
    const std::string folder_uri = file_uri(folder);
    EXPECT_EQ(file_uri(file), folder_uri + "/a%2Cb%27c.txt");
    EXPECT_NE(folder_uri.find("/my%20folder"), std::string::npos);

    {
        FakePrograms fake;
        fake.install("xdg-open");
        fake.install("gdbus");
        // A missing path fails before any program is started.
        auto missing = cmd_open_path((tmp / "missing").string());
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().message(), "path not found");
        auto blank = cmd_open_path(" ");
        ASSERT_FALSE(blank);
        EXPECT_EQ(blank.error().message(), "empty path");

        // A folder goes straight to xdg-open as its URI; gdbus is not used for folders.
        ASSERT_TRUE(cmd_open_path(" " + folder.string() + "\n"));
        EXPECT_EQ(fake.wait_for("xdg-open"), std::vector<std::string>{folder_uri});
        EXPECT_FALSE(fake.started("gdbus"));
    }
    {
        // A file manager answers ShowItems: the file is shown, nothing else starts.
        FakePrograms fake;
        fake.install("xdg-open");
        fake.install("gdbus");
        ASSERT_TRUE(cmd_open_path(file.string()));
        // The gdbus call has 12 arguments; the method name is at index 9 and a one-element array
        // holding the file's URI is at index 10.
        const auto args = fake.wait_for("gdbus");
        ASSERT_EQ(args.size(), 12u);
        EXPECT_EQ(args[0], "call");
        EXPECT_EQ(args[9], "org.freedesktop.FileManager1.ShowItems");
        EXPECT_EQ(args[10], "['" + file_uri(file) + "']");
        // started() does not wait, so a pause gives a wrongly started xdg-open time to leave its
        // record.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(fake.started("xdg-open"));
    }
    {
        // None answers: the file's folder is opened instead, never the file.
        FakePrograms fake;
        fake.install("xdg-open");
        // Without gdbus, dbus-send is tried; its exit status 1 counts as no answer, so the folder
        // is opened.
        fake.install("dbus-send", 1);
        ASSERT_TRUE(cmd_open_path(file.string()));
        const auto args = fake.wait_for("dbus-send");
        ASSERT_FALSE(args.empty());
        EXPECT_EQ(args.back(), "string:");
        EXPECT_EQ(fake.wait_for("xdg-open"), std::vector<std::string>{folder_uri});
    }
    {
        FakePrograms fake;
        fake.install("xdg-open");
        // With no D-Bus client at all, the file's folder goes to xdg-open.
        ASSERT_TRUE(cmd_open_path(file.string()));
        EXPECT_EQ(fake.wait_for("xdg-open"), std::vector<std::string>{folder_uri});
    }
    {
        // Programs reachable only through empty or relative PATH entries,
        // that is from the current folder, are never run.
        FakePrograms fake;
        const fs::path cwd = tmp.mkdir("cwd");
        for (const fs::path& planted : {cwd / "xdg-open", cwd / "relative/bin/xdg-open"}) {
            write_text(planted, "#!/bin/sh\nexit 0\n");
            ::chmod(planted.c_str(), 0755);
        }
        // The working folder is restored before any assertion, so a failure cannot leave later
        // tests running in "cwd".
        const fs::path saved = fs::current_path();
        fs::current_path(cwd);
        auto none = cmd_open_path(folder.string());
        fs::current_path(saved);
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error().message(), "program not found");
    }
}

TEST(FileCommands, OpenPathSaysWhenTheFileManagerCouldNotBeStarted) {
    TempDir tmp;
    const fs::path folder = tmp.mkdir("my folder");
    const fs::path file = tmp.write("my folder/a.txt", "x");
    const auto failed = [](const fs::path& path, const std::string& program) {
        return fmt::format("the file manager could not be started for {}: {} exited with status 4", path.string(),
                           program);
    };
    {
        FakePrograms fake;
        fake.install("xdg-open", 4);
        // When xdg-open exits 4, the error names the path as given and the program with its
        // status.
        EXPECT_EQ(error_of(cmd_open_path(folder.string())), failed(folder, "xdg-open"));
        // No D-Bus client: the file's folder fails to open the same way.
        EXPECT_EQ(error_of(cmd_open_path(file.string())), failed(file, "xdg-open"));
    }
    {
        // No file manager answers ShowItems, and the folder cannot be opened.
        FakePrograms fake;
        fake.install("xdg-open", 4);
        fake.install("gdbus", 4);
        // When both helpers fail, the message names xdg-open and the file, although xdg-open was
        // given the folder's URI.
        EXPECT_EQ(error_of(cmd_open_path(file.string())), failed(file, "xdg-open"));
        EXPECT_EQ(fake.wait_for("xdg-open"), std::vector<std::string>{file_uri(folder)});
    }
    {
        // ShowItems fails and there is nothing to open the folder with.
        FakePrograms fake;
        fake.install("gdbus", 4);
        // With gdbus failing and no xdg-open to fall back on, the error names gdbus.
        EXPECT_EQ(error_of(cmd_open_path(file.string())), failed(file, "gdbus"));
    }
    {
        // A helper that runs on is taken to have started the file manager.
        FakePrograms fake;
        // The slow script is placed beside the records but writes none, so wait_for cannot be used
        // with it. The call returns success before the script's status 4 arrives three seconds
        // later.
        const fs::path slow = fake.record("xdg-open").parent_path() / "xdg-open";
        write_text(slow, "#!/bin/sh\n/bin/sleep 3\nexit 4\n");
        ::chmod(slow.c_str(), 0755);
        EXPECT_TRUE(cmd_open_path(folder.string()));
    }
}

// What the follow-up of a started program throws ends only the background
// wait that runs it, never the program.
TEST(FileCommands, AFollowUpThatThrowsEndsOnlyItsWait) {
    // Any small program works here; the test passes only if the process survives the exception
    // thrown from the callback.
    const auto program = find_program("true");
    ASSERT_TRUE(program);
    std::atomic<bool> called{false};
    ASSERT_TRUE(spawn_detached(*program, {}, [&](int) {
        called = true;
        throw std::bad_alloc();
    }));
    // Polls for up to about 5 s until the background wait runs the callback.
    for (int i = 0; i < 5000 && !called; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(called);
    // Time for the fault to reach the end of the thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

}  // namespace
}  // namespace ostraval
