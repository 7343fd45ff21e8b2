// The tracklore tool as a user runs it: output, exit status and messages.
#include "support/disc_image.h"
#include "support/loopback_client.h"
#include "support/scripted_server.h"
#include "support/soft_limit.h"

#include "protocol/bounds.h"

#include <cddb/cddb.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>


// Starts the built tool as a child process and compares its exit status, output and messages with
// the text a user should see. Commands that end go through RunTool, which turns the cache off
// unless a test names one, and on to RunProgram, which waits and reads both streams back. Servers
// run beside the test: Server starts the real one and learns its port from its first line, while
// scripted ones answer from inside the test process. The manual page is checked against the help
// texts by the same means, so an option, setting or exit code has to change in both. Resource
// limits are held around a launch, because the child inherits them.
extern char** environ;

namespace {

using tracklore::testing::DiscImage;
using tracklore::testing::ReadWholeFile;
using tracklore::testing::IgnoredSignal;
using tracklore::testing::SoftLimit;
using tracklore::testing::TempDir;
using tracklore::testing::WriteSparse;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// What a finished run left behind. The default status of -1 survives only when the program could
// not be started at all, so it can't be mistaken for an exit code. The text in out is filled only
// when standard output was captured; for a path of the caller's or a closed output it stays empty,
// and the test looks at its own file instead.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Where a program's standard output goes: a file the outcome reads back (the default), a
// path of the caller's (/dev/full, a file of its own), or nowhere (closed).
struct StandardOutput {
    // Captured is the default, so a plain StandardOutput{} reads the output back. Path uses the
    // path field; the other two kinds ignore it.
    enum class Kind { Captured, Path, Closed } kind = Kind::Captured;
    std::string path;
    static StandardOutput To(std::string path) { return {Kind::Path, std::move(path)}; }
    static StandardOutput Closed() { return {Kind::Closed, {}}; }
};

// Runs `program` (found on PATH unless it names a path) with `args`; `env` entries
// ("NAME=value") are added to the environment, and it runs in `cwd` when one is given.
// Standard input is empty; the environment holds no TRACKLORE_ settings but these.
Outcome RunProgram(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
                   const std::filesystem::path& cwd = {}, const StandardOutput& output = {}) {
    // The streams go to files rather than pipes, so the child can write any amount while the
    // parent sits in waitpid: with a pipe nobody drains, a long output would fill it and both
    // would wait for ever. The folder lives until the function returns, after both files have been
    // read.
    TempDir dir;
    const std::string out = (dir.path() / "out").string(), err = (dir.path() / "err").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A child that reads standard input meets the end of file at once, so it cannot wait for the
    // terminal or eat the test runner's input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The child starts with no descriptor 1 at all, so its first write there fails with EBADF,
    // which differs from an output that accepts and discards. The file opened afterwards for
    // standard error is moved onto number 2, so 1 stays closed.
    if (output.kind == StandardOutput::Kind::Closed)
        posix_spawn_file_actions_addclose(&actions, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, output.kind == StandardOutput::Kind::Path ? output.path.c_str() : out.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // File actions run in the order they were added. With the change of directory last, a relative
    // output path is resolved in the test's own directory and not in cwd, while the program itself
    // starts in cwd and resolves its relative arguments there.
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

    // All strings are in place before a pointer to one is taken. Adding to argStrings after the
    // loop could move the strings and leave argv pointing at freed memory; the same order is kept
    // for the environment below. The list starts with the program's name, as argv[0], and ends
    // with the null pointer exec requires.
    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // Dropping inherited TRACKLORE_ settings keeps a developer's own server, drive or cache out of
    // the results; those a test wants come in through env afterwards.
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).rfind("TRACKLORE_", 0) != 0) envStrings.emplace_back(*e);
    envStrings.insert(envStrings.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (std::string& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    Outcome outcome;
    pid_t pid = 0;
    // posix_spawnp returns an error number and does not set errno, so 0 is success. On failure
    // there is no child to wait for, and the outcome keeps status -1 with both texts empty or
    // unread, which fails a comparison with a real exit code.
    if (posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        // There is no time limit here: a program that never ends holds the test for ever. That is
        // why the test that runs serve through RunProgram wraps it in timeout(1).
        waitpid(pid, &status, 0);
        // A child killed by a signal is given 128 plus its number, as shells do: a segmentation
        // fault, signal 11, becomes 139. The tool's own codes end at 6, so a crash never passes
        // for one of them.
        outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    if (output.kind == StandardOutput::Kind::Captured) outcome.out = ReadWholeFile(out);
    outcome.err = ReadWholeFile(err);
    return outcome;
}

// Runs the tool with `args`; `env` entries ("NAME=value") are added to the environment.
Outcome RunTool(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                const std::filesystem::path& cwd = {}, const StandardOutput& output = {}) {
    // No test reads or fills the user's own cache: each names its cache, or has none.
    std::vector<std::string> withCache = env;
    // Only the name and '=' are compared, so an empty TRACKLORE_CACHE= counts as a choice too and
    // is passed on as given. Without an entry of its own a test gets "off", so a result can't come
    // from what an earlier run stored.
    const bool cacheGiven = std::any_of(env.begin(), env.end(), [](const std::string& e) {
        return e.rfind("TRACKLORE_CACHE=", 0) == 0;
    });
    if (!cacheGiven) withCache.insert(withCache.begin(), "TRACKLORE_CACHE=off");
    return RunProgram(TRACKLORE_TOOL, args, withCache, cwd, output);
}

// `tracklore serve` in the background for one test, on a port of its own choosing.
class Server {
public:
    // `env` entries ("NAME=value") replace or add to the environment.
    // `database` a file or folder; the sample folder when empty.
    explicit Server(std::vector<std::string> options = {}, const std::vector<std::string>& env = {},
                    const std::string& database = "") {
        // Builds the child as RunProgram does, but does not wait for its end: it returns once the
        // first line has come or cannot come. Any failure on the way leaves address empty and does
        // not throw, so a test that depends on the server should assert that address is not empty.
        int out[2];
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        // The server's messages are thrown away, so a start that fails shows up only as an empty
        // address. Only standard output carries something the test needs, the line that names the
        // port.
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // Port 0 lets the kernel choose a free port, so tests running at the same time do not
        // collide. The number chosen is known only from the line the server prints.
        std::vector<std::string> args{TRACKLORE_TOOL, "serve",
                                      database.empty() ? std::string(TRACKLORE_SOURCE_DIR) + "/examples/cddb" : database,
                                      "--port", "0"};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envStrings;
        for (char** e = environ; *e; ++e) {
            const std::string_view entry(*e);
            // Both sides are cut just after '=', so ASAN_OPTIONS=a is replaced by ASAN_OPTIONS=b,
            // while ASAN= would leave it alone. An inherited entry is dropped when env names it,
            // which leaves one value for the child to find. Unlike RunProgram, inherited
            // TRACKLORE_ settings stay unless env replaces them.
            if (std::none_of(env.begin(), env.end(), [&](const std::string& mine) {
                    return entry.substr(0, entry.find('=') + 1) == mine.substr(0, mine.find('=') + 1);
                }))
                envStrings.emplace_back(entry);
        }
        envStrings.insert(envStrings.end(), env.begin(), env.end());
        std::vector<char*> envp;
        for (std::string& e : envStrings) envp.push_back(e.data());
        envp.push_back(nullptr);
        // On failure the value of pid_ is unspecified, so it is put back to 0. The destructor
        // signals only a positive pid: kill with 0 would send SIGTERM to the test's whole process
        // group.
        if (posix_spawn(&pid_, TRACKLORE_TOOL, &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
        // The parent must give up its copy of the write end. While it is open, a server that dies
        // before printing would never make read report the end of the file, and the loop below
        // would wait out its poll instead of ending at once.
        close(out[1]);
        // The first line says where it listens; wait for it at most ten seconds.
        std::string line;
        pollfd p{out[0], POLLIN, 0};
        // The line may come in pieces, so reading goes on until a newline is there. The loop also
        // ends when the server closes its output, on a read error, or when a poll passes ten
        // seconds without anything to read; the check below then finds no usable line.
        while (line.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0) {
            char c[64];
            const ssize_t n = read(out[0], c, sizeof c);
            if (n <= 0) break;
            line.append(c, static_cast<std::size_t>(n));
        }
        close(out[0]);
        const std::size_t colon = line.rfind(':');
        if (line.rfind("listening on ", 0) == 0 && colon != std::string::npos)
            address = line.substr(13, line.find('\n') - 13);
    }
    // The wait after the signal matters as much as the signal: once the destructor returns, the
    // process is gone and its listening port closed. Tests that need an address where nobody
    // answers start a server, keep its address and let it go.
    ~Server() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    // The object owns a process. A copy would signal and wait for the same pid twice, and by the
    // second time the number might belong to another process.
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::string address;  // HOST:PORT, empty when it did not start
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = 0;
};

// A CDDBP server of the test's own (support/scripted_server) that answers the query and
// the read with canned replies, for what the real one never sends: an entry cut short,
// text with terminal escapes. It closes after the read's reply.
class ScriptedServer {
public:
    // The initializers run in the order the members are declared, so read_ has to stay above
    // server_: Script copies read_ into the callback, and with the two swapped it would copy a
    // pointer not yet constructed. The address stays empty when the server could not listen.
    explicit ScriptedServer(std::string entryReply,
                            std::string queryReply = "200 rock 6809320a Someone / Something\r\n")
        : read_(std::make_shared<Read>()), server_(Script(std::move(entryReply), std::move(queryReply), read_)) {
        if (server_.listening()) address = server_.Address();
    }

    std::string address;
    std::string readLine;  // the read command received, once Join has returned

    // What the server was sent by now: the tool that asked has ended.
    void Join() {
        // Nothing is joined here. The line is copied out under the lock, so it is complete only if
        // the tool has already ended; call this after RunTool and before looking at readLine,
        // which is empty until then.
        const std::lock_guard<std::mutex> lock(read_->mutex);
        readLine = read_->line;
    }

private:
    // Shared by the test and the server's callback. The callback must run on another thread, since
    // the test itself is blocked waiting for the tool, hence the mutex. Both hold it by
    // shared_ptr, so neither can outlive it.
    struct Read {
        std::mutex mutex;
        std::string line;
    };
    // Static because it runs while the object is still being built and server_ does not exist yet.
    // The callback takes copies of both replies, so it does not refer to the constructor's
    // arguments after they are gone.
    static tracklore::testing::ScriptedServer::Options Script(std::string entry, std::string query,
                                                             std::shared_ptr<Read> read) {
        using tracklore::testing::Answer;
        using tracklore::testing::Asked;
        tracklore::testing::ScriptedServer::Options options;
        options.greeting = "201 scripted ready\r\n";
        options.script = [entry, query, read](Asked asked, const std::string& command) {
            // Only the query and the read get the canned replies. The other stages go to Behaving,
            // so the exchange gets as far as the part under test. The read's command is recorded
            // before its reply is returned, so it is there by the time the tool has the reply and
            // ends.
            if (asked == Asked::Query) return Answer{query};
            if (asked != Asked::Read) return tracklore::testing::Behaving(asked);
            const std::lock_guard<std::mutex> lock(read->mutex);
            read->line = command;
            return Answer{entry, false, Answer::Then::Close};  // the entry's reply is the last thing it says
        };
        return options;
    }

    std::shared_ptr<Read> read_;
    tracklore::testing::ScriptedServer server_;
};

// GoogleTest builds a new fixture for each test, so a test may delete or add files in the image's
// folder without touching the next one. The path is taken from image, so image must stay declared
// first.
class Discid : public ::testing::Test {
protected:
    DiscImage image{"two.cue"};
    std::string path = image.path().string();
};

// The id can be worked out by hand. Offsets 150 and 16142 are 2 s and 215 s at 75 frames a second;
// their digits sum to 2 + (2+1+5) = 10, or 0a. The disc runs from 2 s to 465 s, 463 s or 01cf, and
// has 02 tracks: 0a01cf02. The last number of the line is the whole length, 465.
TEST_F(Discid, PrintsTheDiscidLine) {
    const Outcome r = RunTool({"discid", "--image", path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "0a01cf02 2 150 16142 465\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(Discid, PrintsTheQueryCommand) {
    const Outcome r = RunTool({"discid", "--query", "--image", path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "cddb query 0a01cf02 2 150 16142 465\n");
}

// The lead-out is in frames and the seconds are rounded down from it: 34933 / 75 is 465.77, so
// 465. The object is compared as one string, so the order of the keys is fixed as well as their
// values.
TEST_F(Discid, PrintsJson) {
    const Outcome r = RunTool({"discid", "--image", path, "--json"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "{\"disc\":\"0a01cf02\",\"discid\":\"0a01cf02\",\"tracks\":2,\"offsets\":[150,16142],\"leadout\":34933,"
                     "\"seconds\":465,\"query\":\"cddb query 0a01cf02 2 150 16142 465\",\"musicbrainz\":\"JXX9PXJ9j6knUJnuZrWpejsDapA-\"}\n");
}

// Tracks 3 to 8, as the second disc of a set may number them: the MusicBrainz TOC line
// names them so; the CDDB line counts six tracks.
TEST(Cli, MusicBrainzTocOfADiscWhoseTracksBeginAtThree) {
    // Track t starts at minute t - 3, so the offsets are 150 + 4500 (t - 3): 150, 4650 and on to
    // 22650. Six minutes of sectors put the lead-out at 27000 + 150 = 27150. The MusicBrainz line
    // starts with tracks 3 and 8 and the lead-out, while the CDDB line starts its list with the
    // count, 6.
    TempDir dir;
    std::string cue = "FILE \"disc.bin\" BINARY\n";
    for (int t = 3; t <= 8; ++t)
        cue += "  TRACK 0" + std::to_string(t) + " AUDIO\n    INDEX 01 0" + std::to_string(t - 3) + ":00:00\n";
    std::ofstream(dir.path() / "disc.cue") << cue;
    WriteSparse(dir.path() / "disc.bin", 6u * 60 * 75 * 2352);
    const std::string path = (dir.path() / "disc.cue").string();
    const Outcome toc = RunTool({"discid", "--musicbrainz", path});
    EXPECT_EQ(toc.status, 0) << toc.err;
    EXPECT_EQ(toc.out, "3 8 27150 150 4650 9150 13650 18150 22650\n");
    // The start times are 2, 62, 122, 182, 242 and 302 s, with digit sums 2, 8, 5, 11, 8 and 5:
    // 39, or hex 27. The length is 362 - 2 = 360 s, or 0168, with 06 tracks. The number of the
    // first track has no part in the id.
    const Outcome line = RunTool({"discid", path});
    EXPECT_EQ(line.out, "27016806 6 150 4650 9150 13650 18150 22650 362\n");
}

// With no disc named, discid reads drive D, and its setting points at the image here. The second
// run shows that a lower-case letter finds the upper-case setting's name.
TEST_F(Discid, DefaultDriveFollowsItsSetting) {
    const Outcome r = RunTool({"discid"}, {"TRACKLORE_DRIVE_D=" + path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "0a01cf02 2 150 16142 465\n");
    const Outcome letter = RunTool({"discid", "--device", "e:"}, {"TRACKLORE_DRIVE_E=" + path});
    EXPECT_EQ(letter.out, "0a01cf02 2 150 16142 465\n");
}

// Every row must exit with 3, keep standard output empty and say why. The first two rows give the
// whole message line and the other two only a part of it. The letter Z: is set to the missing cue
// sheet, so a drive letter that leads nowhere counts as an unreadable disc and not as a misused
// argument.
TEST_F(Discid, UnreadableDiscsNameThePathAndTheReason) {
    struct Row {
        std::vector<std::string> args;
        std::string message;
    };
    // Only the data file goes; the cue sheet stays. That makes the second row fail inside a sheet
    // that can be read, so its message must name the line of the sheet and the missing file, not
    // the sheet itself.
    std::filesystem::remove(image.dir() / "two.bin");
    const std::string missing = (image.dir() / "none.cue").string();
    for (const Row& row : {
             Row{{"--image", missing}, "tracklore: cannot read '" + missing + "': No such file or directory\n"},
             Row{{"--image", path}, "tracklore: cannot read '" + path +
                                        "': line 3: two.bin: no such data file beside the cue sheet\n"},
             Row{{"--image", image.dir().string()}, "is not an image file"},
             Row{{"--device", "Z:"}, "tracklore: cannot read '"},
         }) {
        std::vector<std::string> args{"discid"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const Outcome r = RunTool(args, {"TRACKLORE_DRIVE_Z=" + missing});
        EXPECT_EQ(r.status, 3) << row.args.back();
        EXPECT_EQ(r.out, "") << "nothing on standard output for a failure";
        EXPECT_THAT(r.err, HasSubstr(row.message));
    }
}

// The a.cue named here is not created by the test, yet the status wanted is 2 and not the 3 of an
// unreadable disc. The arguments therefore have to be judged as a whole before a disc is opened.
// The empty row checks that no command at all is a usage error too.
TEST(Cli, BadArgumentsAreUsageErrors) {
    const std::vector<std::vector<std::string>> cases{
        {},
        {"frobnicate"},
        {"discid", "--bogus"},
        {"discid", "--image"},
        {"discid", "--image", ""},
        {"discid", "--image", "a.cue", "--device", "/dev/sr0"},
        {"discid", "--json", "--query", "--image", "a.cue"},
    };
    for (const auto& args : cases) {
        const Outcome r = RunTool(args);
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        EXPECT_EQ(r.status, 2) << shown;
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_THAT(r.err, HasSubstr("usage")) << shown;
    }
}

// Help that was asked for is output, not an error: it goes to standard output with status 0, while
// a usage error keeps standard output empty. The version is spelled out, so raising it means
// changing this expectation.
TEST(Cli, HelpAndVersion) {
    const Outcome help = RunTool({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, StartsWith("usage: tracklore COMMAND"));
    const Outcome discidHelp = RunTool({"discid", "--help"});
    EXPECT_EQ(discidHelp.status, 0);
    EXPECT_THAT(discidHelp.out, HasSubstr("TRACKLORE_DRIVE_D"));
    const Outcome version = RunTool({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "tracklore 1.0.0\n");
}

// The disc as one operand, as cd-discid takes it, or as --device=PATH / --image=FILE.
TEST_F(Discid, TakesItsDiscAsCdDiscidDoes) {
    struct Row {
        std::vector<std::string> args;
        std::string out;
    };
    const std::string line = "0a01cf02 2 150 16142 465\n";
    // Both copies stay beside two.bin, because the sheet names its data file without a folder. One
    // name starts with a dash, so it can be reached only after "--"; the other checks that the
    // extension is recognised in capitals.
    std::filesystem::copy_file(path, image.dir() / "-two.cue");
    std::filesystem::copy_file(path, image.dir() / "TWO.CUE");
    const std::string upper = (image.dir() / "TWO.CUE").string();
    // However the disc is named, the answer has to be the same line. The tool runs inside the
    // image's folder, so the relative name -two.cue is found, and drive E is set to the same
    // sheet. In the MusicBrainz rows the numbers are first track, last track, lead-out and then
    // the offsets.
    for (const Row& row : {
             Row{{path}, line},
             Row{{"--image=" + path}, line},
             Row{{"--", path}, line},
             Row{{upper}, line},
             Row{{"e:"}, line},
             Row{{"E:"}, line},
             Row{{"--device=E:"}, line},
             Row{{"--", "-two.cue"}, line},
             Row{{path, "--query"}, "cddb query " + line},
             Row{{"--musicbrainz", path}, "1 2 34933 150 16142\n"},
             Row{{"--musicbrainz", "--", "-two.cue"}, "1 2 34933 150 16142\n"},
             Row{{"--musicbrainz", "E:"}, "1 2 34933 150 16142\n"},
         }) {
        std::vector<std::string> args{"discid"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const Outcome r = RunTool(args, {"TRACKLORE_DRIVE_E=" + path}, image.dir());
        EXPECT_EQ(r.status, 0) << row.args.back() << ": " << r.err;
        EXPECT_EQ(r.out, row.out) << row.args.back();
    }
}

// A disc over the 90 minutes MusicBrainz takes has a CDDB id, but no MusicBrainz table.
TEST(Cli, DiscOverNinetyMinutesHasNoMusicBrainzId) {
    // 91 minutes are 91 x 60 x 75 = 409500 sectors, and with the 150 before the first track the
    // lead-out is 409650, or 5462 s. The id follows: digit sum 2, length 5460 s or 1554, one
    // track, 02155401. The size in bytes, 963144000, still fits the unsigned arithmetic.
    TempDir dir;
    std::ofstream(dir.path() / "long.cue") << "FILE \"long.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n";
    WriteSparse(dir.path() / "long.bin", 91u * 60 * 75 * 2352);
    const std::string path = (dir.path() / "long.cue").string();
    const Outcome line = RunTool({"discid", path});
    EXPECT_EQ(line.status, 0) << line.err;
    EXPECT_EQ(line.out, "02155401 1 150 5462\n");
    // The same lack is treated in two ways. In JSON the disc still has all its other values, so
    // the missing one is null and the status 0. With --musicbrainz it is the only thing asked for,
    // so nothing is printed and the status is 3.
    const Outcome json = RunTool({"discid", "--json", path});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_THAT(json.out, ::testing::EndsWith(",\"musicbrainz\":null}\n"));
    const Outcome toc = RunTool({"discid", "--musicbrainz", path});
    EXPECT_EQ(toc.status, 3);
    EXPECT_EQ(toc.out, "");
    EXPECT_EQ(toc.err, "tracklore: '" + path + "': the disc is longer than the 90 minutes MusicBrainz takes\n");
}

// An operand is told apart as --device and --image would be: the message shows which.
TEST_F(Discid, AnOperandIsADriveLetterAnImageOrADevice) {
    struct Row {
        std::string operand;
        std::string message;
    };
    // Folders stand in for discs because they are refused whichever way the operand is taken, and
    // the words of the refusal show the way. An image extension, in any case, sends a folder to
    // the image check, which mentions --device; a folder without one is treated as a device.
    std::filesystem::create_directory(image.dir() / "folder.cue");
    std::filesystem::create_directory(image.dir() / "Folder.NRG");
    std::filesystem::create_directory(image.dir() / "folder");
    std::ofstream(image.dir() / "notes.txt") << "not a disc\n";
    std::ofstream(image.dir() / "disc.bin") << "sectors\n";
    const std::string dir = image.dir().string();
    // All rows exit with 3, so only the message tells the routes apart. The last row's message has
    // to name the file that Z: is set to: the path behind the letter is what failed, not the
    // letter.
    for (const Row& row : {
             Row{dir + "/folder.cue", "is not an image file (use --device for a drive)"},
             Row{dir + "/Folder.NRG", "is not an image file (use --device for a drive)"},
             Row{dir + "/folder", ": a directory, not a drive or image"},
             Row{dir + "/notes.txt", "not a CD drive, cue sheet (.cue), cdrdao toc (.toc) or nrg image (.nrg)"},
             Row{dir + "/disc.bin", "name the .cue or .toc file instead"},
             Row{dir + "/none.nrg", ": No such file or directory"},
             Row{"/dev/null", "tracklore: cannot read '/dev/null'"},
             Row{"Z:", dir + "/none.cue: No such file or directory"},
         }) {
        const Outcome r = RunTool({"discid", row.operand}, {"TRACKLORE_DRIVE_Z=" + dir + "/none.cue"});
        EXPECT_EQ(r.status, 3) << row.operand;
        EXPECT_EQ(r.out, "") << row.operand;
        EXPECT_THAT(r.err, HasSubstr(row.message)) << row.operand;
    }
}

// Misused arguments: exit 2, nothing on standard output, a message that says what is
// wrong and which argument it is.
TEST(Cli, ArgumentErrorsSayWhatAndWhere) {
    struct Row {
        std::vector<std::string> args;
        std::string message;
    };
    // Arguments are counted from 1 after the command, and every word counts, "--" and option
    // values included. In "--image a.cue /dev/sr0" the second disc is therefore argument 3. An
    // option without its value is reported at the option's own place, while an empty value is
    // reported at the place of the empty word, one further on.
    for (const Row& row : {
             Row{{"discid", "a.cue", "b.cue"}, "two discs: 'a.cue' (argument 1) and 'b.cue' (argument 2); give one"},
             Row{{"discid", "--image", "a.cue", "/dev/sr0"},
                 "two discs: '--image a.cue' (argument 1) and '/dev/sr0' (argument 3)"},
             Row{{"discid", "E:", "--device=/dev/sr0"}, "two discs: 'E:' (argument 1) and '--device /dev/sr0' (argument 2)"},
             Row{{"discid", "--", "--image", "a.cue"}, "two discs: '--image' (argument 2) and 'a.cue' (argument 3)"},
             Row{{"discid", "--image"}, "--image needs FILE (argument 1)"},
             Row{{"discid", "--image="}, "--image needs FILE after '=' (argument 1)"},
             Row{{"discid", "--image", "--json"}, "--image needs FILE (argument 1)"},
             Row{{"discid", "--image", "--"}, "--image needs FILE (argument 1)"},
             Row{{"discid", "--image", ""}, "--image needs FILE, not an empty word (argument 2)"},
             Row{{"discid", "--json=yes"}, "--json takes no value: '--json=yes' (argument 1)"},
             Row{{"discid", "a.cue", "--bogus"}, "unknown option '--bogus' (argument 2)"},
             Row{{"discid", "-x"}, "unknown option '-x' (argument 1)"},
             Row{{"discid", "--imag", "a.cue"}, "unknown option '--imag' (argument 1); did you mean --image?"},
             Row{{"discid", "--musicbrainz", "--query"},
                 "'--musicbrainz' (argument 1) and '--query' (argument 2) print different things"},
             Row{{"lookup", "a.cue", "/dev/sr0"}, "two discs: 'a.cue' (argument 1) and '/dev/sr0' (argument 2)"},
             Row{{"lookup", "--server="}, "--server needs SERVER after '=' (argument 1)"},
             Row{{"lookup", "--timeout=0"}, "--timeout takes whole seconds from 1 to 86400, not '0'"},
             Row{{"lookup", "--match=x"}, "--match takes a number from 1, not 'x'"},
             Row{{"lookup", "--verbose=2"}, "--verbose takes no value"},
             Row{{"serve", ".", "--port=x"}, "--port takes 0 to 65535"},
             Row{{"serve", ".", "examples"}, "one database only: '.' and 'examples' (argument 2)"},
             Row{{"serve", "--bogus", "."}, "unknown option '--bogus' (argument 1)"},
             Row{{"serve", "--", "-dir"}, "tracklore serve: -dir: no such file"},
             Row{{"help", "bogus"}, "no command 'bogus' to help with"},
         }) {
        const Outcome r = RunTool(row.args);
        EXPECT_EQ(r.status, 2) << row.message;
        EXPECT_EQ(r.out, "") << row.message;
        EXPECT_THAT(r.err, HasSubstr(row.message));
    }
}

// Each help teaches: how to call it, an example, what the exit status means, and where
// the manual is; --help wins over anything else on the line.
TEST(Cli, HelpTeaches) {
    // The pattern for an example asks for an indented line that runs the command with something
    // after it. The usage line can't satisfy it, since it opens the text without a line break and
    // two spaces before it. The general help may show any one of three commands.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"discid", "--help"}, {"lookup", "-h"}, {"serve", "--help"}}) {
        const Outcome r = RunTool(args);
        const std::string command = args.size() > 1 ? args.front() : "(discid|lookup|serve)";
        EXPECT_EQ(r.status, 0) << args.front();
        EXPECT_THAT(r.out, StartsWith("usage: tracklore ")) << args.front();
        EXPECT_THAT(r.out, ::testing::ContainsRegex("\n  [^\n]*tracklore " + command + " [^\n]*[a-z]"))
            << args.front() << ": an example";
        EXPECT_THAT(r.out, HasSubstr("Exit status: 0 ")) << args.front();
        EXPECT_THAT(r.out, HasSubstr("man tracklore")) << args.front();
    }
    // Whole texts are compared, so the two ways of asking cannot drift apart. An unknown option
    // earlier on the line does not win over --help. After "--" the word is a disc's name, no such
    // disc exists, and the status is 3.
    EXPECT_EQ(RunTool({"help", "discid"}).out, RunTool({"discid", "--help"}).out);
    EXPECT_EQ(RunTool({"discid", "--bogus", "--help"}).out, RunTool({"discid", "--help"}).out);
    EXPECT_EQ(RunTool({"discid", "--", "--help"}).status, 3) << "after --, a disc named --help";
}

// --- The manual page, held to the tool ------------------------------------------------------

const std::filesystem::path kManPage = std::filesystem::path(TRACKLORE_SOURCE_DIR) / "cli" / "tracklore.1";

// The source lines from ".SH HEADING" up to the next ".SH".
std::vector<std::string> RoffSection(const std::string& heading) {
    // Lines are collected from the heading until another .SH switches inside off again; the
    // heading line itself is left out. Quotes are removed from the name, so .SH "EXIT STATUS"
    // answers to EXIT STATUS. An unknown heading gives an empty list and no error, so callers need
    // a check that something was found.
    std::istringstream page(ReadWholeFile(kManPage));
    std::vector<std::string> lines;
    bool inside = false;
    for (std::string line; std::getline(page, line);) {
        if (line.rfind(".SH", 0) == 0) {
            // A bare ".SH" has only three characters, and substr(4) on it would throw, hence the
            // length test.
            std::string name = line.size() > 4 ? line.substr(4) : "";
            name.erase(std::remove(name.begin(), name.end(), '"'), name.end());
            inside = name == heading;
        } else if (inside) {
            lines.push_back(line);
        }
    }
    return lines;
}

// A roff line as text: "\-" a dash, font changes gone.
std::string RoffText(std::string line) {
    // For example, \fB\-\-image\fR FILE becomes "--image FILE". Font changes must go before
    // options are looked for, as otherwise the dash would follow a letter and not a space or the
    // start of the line. Other roff escapes are left as they are.
    line = std::regex_replace(line, std::regex(R"(\\f[BIRP])"), "");
    return std::regex_replace(line, std::regex(R"(\\-)"), "-");
}

// The options named in `text`: words that start with '-' after a space, a quote or nothing.
std::set<std::string> OptionsIn(const std::string& text) {
    // The dash has to follow a space, a quote or the start of the text, so the hyphen in cd-discid
    // is not taken for an option. The match stops at '=' or a comma: "-v, --image=FILE" gives -v
    // and --image. A lone "-" or "--" is no option, since a letter or digit must come next.
    static const std::regex option(R"((?:^|[\s"])(--?[A-Za-z0-9][A-Za-z0-9-]*))");
    std::set<std::string> found;
    for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it) found.insert((*it)[1]);
    return found;
}

// The tags of the .TP paragraphs of OPTIONS, subsection by subsection (".SS discid").
std::map<std::string, std::set<std::string>> ManOptions() {
    // Only the line right after .TP is a tag, so options mentioned in the describing text do not
    // count. The flag is set at the end of each round, which makes it apply to the next line and
    // to that one alone. A tag before the first .SS would be filed under an empty name.
    std::map<std::string, std::set<std::string>> options;
    std::string subsection;
    bool tag = false;
    for (const std::string& line : RoffSection("OPTIONS")) {
        if (line.rfind(".SS ", 0) == 0) subsection = line.substr(4);
        else if (tag) {
            const std::set<std::string> found = OptionsIn(RoffText(line));
            options[subsection].insert(found.begin(), found.end());
        }
        tag = line == ".TP";
    }
    return options;
}

// What --help lists: the first column of each line that starts with two spaces and '-'.
std::set<std::string> HelpOptions(const std::string& help) {
    std::istringstream lines(help);
    std::set<std::string> options;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("  -", 0) != 0) continue;
        // The search for two spaces starts after the indent, so the cut falls where the first
        // column ends: "  -v, --verbose  show it" is cut to "  -v, --verbose". Options mentioned
        // in the description are thus left out. When there is no second column, the whole line is
        // used.
        const std::set<std::string> found = OptionsIn(line.substr(0, line.find("  ", 2)));
        options.insert(found.begin(), found.end());
    }
    return options;
}

// The name "tracklore" stands for the tool itself and gives the general help, which lets the tests
// go through one list for the general options and those of the commands.
std::string HelpOf(const std::string& command) {
    return command == "tracklore" ? RunTool({"--help"}).out : RunTool({command, "--help"}).out;
}

// A new command has to be added here as well as to the manual page. The tests below go through
// this list, and one of them compares its length with the number of subsections.
const std::vector<std::string> kCommands{"tracklore", "discid", "lookup", "serve", "import"};

// The sets are compared for equality, so an option missing on either side fails. The minimum of
// two guards against a change in the layout of the help that would leave nothing to compare. As
// each command must have a subsection, equal counts at the end mean that there is no subsection
// beyond them.
TEST(ManPage, ListsTheOptionsEachHelpLists) {
    const auto man = ManOptions();
    for (const std::string& command : kCommands) {
        const std::set<std::string> help = HelpOptions(HelpOf(command));
        EXPECT_GE(help.size(), 2u) << command << ": no options found in its --help";
        const auto it = man.find(command);
        ASSERT_NE(it, man.end()) << "no .SS " << command << " under OPTIONS";
        EXPECT_EQ(it->second, help) << command << ": the man page's OPTIONS (left) and --help (right)";
    }
    EXPECT_EQ(man.size(), kCommands.size()) << "a subsection of OPTIONS that is no command";
}

// The tool prints "tracklore 1.0.0" and a line end; without the line end and put in quotes, that
// must stand in the page's .TH line. The search starts with a line break, so .TH has to follow at
// least one earlier line, and at + 1 skips that break when the line is cut out.
TEST(ManPage, CarriesTheToolsVersion) {
    const Outcome version = RunTool({"--version"});
    ASSERT_THAT(version.out, StartsWith("tracklore "));
    const std::string th = ReadWholeFile(kManPage);
    const std::size_t at = th.find("\n.TH ");
    ASSERT_NE(at, std::string::npos);
    const std::string line = th.substr(at + 1, th.find('\n', at + 1) - at - 1);
    EXPECT_THAT(line, HasSubstr("\"" + version.out.substr(0, version.out.size() - 1) + "\"")) << line;
}

// Every setting a --help names is under ENVIRONMENT, and nothing else is there.
TEST(ManPage, ListsTheSettingsTheHelpsName) {
    // The class has no underscore, so TRACKLORE_DRIVE_D and TRACKLORE_DRIVE_E both count as DRIVE.
    // The page may then describe a whole family of settings in one paragraph, however its last
    // part is written.
    static const std::regex setting(R"(TRACKLORE_([A-Z]+))");
    const auto settingsIn = [](const std::string& text) {
        std::set<std::string> found;
        for (std::sregex_iterator it(text.begin(), text.end(), setting), end; it != end; ++it)
            if ((*it)[1] != "FREEWARE") found.insert((*it)[1]);  // the default client's name, no setting
        return found;
    };
    std::set<std::string> helps;
    for (const std::string& command : kCommands) {
        const std::set<std::string> found = settingsIn(HelpOf(command));
        helps.insert(found.begin(), found.end());
    }
    std::set<std::string> man;
    bool tag = false;
    for (const std::string& line : RoffSection("ENVIRONMENT")) {
        if (tag) {
            const std::set<std::string> found = settingsIn(RoffText(line));
            man.insert(found.begin(), found.end());
        }
        tag = line == ".TP";
    }
    EXPECT_EQ(man, helps) << "the man page's ENVIRONMENT (left) and the helps (right)";
    // Two empty sets would be equal too. The minimum makes sure that the pattern and the section's
    // layout still find settings at all.
    EXPECT_GE(man.size(), 6u);
}

// The exit codes the helps give are those of EXIT STATUS.
TEST(ManPage, ListsTheExitCodesTheHelpsGive) {
    // A code is a single digit followed by a space and a lower-case word, with a space, a bracket,
    // a comma or the start before it. In "0 found, 1 not found" it finds 0 and 1; in "10 s" it
    // finds nothing, since the 0 follows another digit.
    static const std::regex code(R"((?:^|[\s(,])([0-9]) [a-z])");
    std::set<std::string> helps;
    for (const std::string& command : kCommands) {
        const std::string help = HelpOf(command);
        const std::size_t at = help.find("Exit status:");
        ASSERT_NE(at, std::string::npos) << command;
        // Only the paragraph about exit status is searched, up to the next blank line. Numbers
        // elsewhere in a help, such as those in descriptions of options, would otherwise be taken
        // for codes.
        const std::string paragraph = help.substr(at, help.find("\n\n", at) - at);
        for (std::sregex_iterator it(paragraph.begin(), paragraph.end(), code), end; it != end; ++it)
            helps.insert((*it)[1]);
    }
    std::set<std::string> man;
    bool tag = false;
    for (const std::string& line : RoffSection("EXIT STATUS")) {
        if (tag && line.rfind(".B ", 0) == 0) man.insert(line.substr(3));
        tag = line == ".TP";
    }
    EXPECT_EQ(man, helps);
    // The agreement above would also hold if a code were dropped from both sides, so the full list
    // is given here. The tests of the commands show their use: 0 done, 1 nothing found, 2 misused
    // arguments, 3 unreadable disc, 4 network trouble, 5 a server's refusal or bad reply, 6 output
    // that could not be written.
    EXPECT_EQ(man, (std::set<std::string>{"0", "1", "2", "3", "4", "5", "6"}));
}

// It renders without a warning from groff, and man -l shows it.
TEST(ManPage, Renders) {
    // With -z groff formats the page but prints nothing, and -ww turns on all warnings. A warning
    // need not change the exit status, so the check that standard error is empty is the one that
    // catches it.
    const Outcome groff = RunProgram("groff", {"-man", "-Tutf8", "-ww", "-z", kManPage.string()}, {});
    EXPECT_EQ(groff.status, 0) << groff.err;
    EXPECT_EQ(groff.err, "");
    // The fixed width keeps lines from breaking differently on another terminal, and cat in place
    // of a pager lets the command end by itself. Both groff and man are looked up on PATH; without
    // one of them the status is -1 and the test fails.
    const Outcome man = RunProgram("man", {"-l", kManPage.string()}, {"MANWIDTH=80", "MANPAGER=cat", "PAGER=cat"});
    EXPECT_EQ(man.status, 0) << man.err;
    EXPECT_THAT(man.out, StartsWith("TRACKLORE(1)"));
    for (const char* heading : {"\nSYNOPSIS\n", "\nOPTIONS\n", "\nENVIRONMENT\n", "\nEXIT STATUS\n", "\nFILES\n",
                                "\nEXAMPLES\n", "\n       --musicbrainz\n"})
        EXPECT_THAT(man.out, HasSubstr(heading));
}

// The disc here has ten tracks and one entry among the samples, under rock with the id 6809320a.
// Tests built on this fixture can therefore expect one exact match from the sample server.
class Lookup : public ::testing::Test {
protected:
    DiscImage image{"examples/discs/harbour-lights.cue"};
    std::string path = image.path().string();
};

TEST_F(Lookup, PrintsTheEntry) {
    const Server server;
    ASSERT_NE(server.address, "");
    const Outcome r = RunTool({"lookup", "--image", path, "--server", server.address});
    EXPECT_EQ(r.status, 0) << r.err;
    // The text form is meant for reading: the sixth title holds a tab and a line break, and they
    // appear here as spaces, which keeps one title to one line. The JSON test shows the same title
    // with both characters kept. The bytes written in hex are UTF-8.
    EXPECT_EQ(r.out, "Artist: The Tracklore Ensemble\n"
                     "Album:  Harbour Lights\n"
                     "Year:   2026\n"
                     "Genre:  Rock\n"
                     "Disc:   rock 6809320a\n"
                     "  1. Lanterns at Low Tide\n"
                     "  2. Caf\xC3\xA9 M\xC3\xBCller\n"
                     "  3. Rope and Anchor\n"
                     "  4. \xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC Nights\n"
                     "  5. A Very Long Title That Goes On and On Across Two Lines\n"
                     "  6. Tab and Newline Escapes\n"
                     "  7. Salt\n"
                     "  8. Foghorn Waltz\n"
                     "  9. Breakwater\n"
                     " 10. Last Ferry Home\n");
}

// The disc as an operand and values after '=', on both sides: the lookup is the same.
TEST_F(Lookup, TakesTheDiscAsAnOperandAndValuesAfterEquals) {
    const Server server({"--max-clients=4", "--idle=5"});
    ASSERT_NE(server.address, "");
    // The form with spaces is run first and must succeed, as its output is the measure for the
    // others. Comparing with that and not with fixed text keeps the test on the arguments: the
    // operand, "=" and "--" must change nothing.
    const Outcome spaced = RunTool({"lookup", "--image", path, "--server", server.address});
    ASSERT_EQ(spaced.status, 0) << spaced.err;
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"lookup", path, "--server=" + server.address},
             {"lookup", "--server=" + server.address, "--timeout=10", "--", path},
             {"lookup", "--image=" + path, "--choice=1", "--server", server.address}}) {
        const Outcome r = RunTool(args);
        EXPECT_EQ(r.status, 0) << args.back() << ": " << r.err;
        EXPECT_EQ(r.out, spaced.out) << args.back();
    }
}

TEST_F(Lookup, PrintsJson) {
    const Server server;
    // No --server is given, so this also shows that the setting alone chooses the server. The year
    // is a number and not a string, and the tab and line break in the sixth title come out as JSON
    // escapes.
    const Outcome r = RunTool({"lookup", "--json", "--image", path}, {"TRACKLORE_SERVER=" + server.address});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, StartsWith("{\"disc\":\"6809320a\",\"discid\":\"6809320a\",\"category\":\"rock\",\"exact\":true,"
                                  "\"offered\":1,\"artist\":\"The Tracklore Ensemble\",\"album\":\"Harbour Lights\","
                                  "\"year\":2026,\"genre\":\"Rock\",\"tracks\":10,"
                                  "\"titles\":[{\"number\":1,\"title\":\"Lanterns at Low Tide\"},"));
    EXPECT_THAT(r.out, HasSubstr("{\"number\":6,\"title\":\"Tab\\tand Newline\\nEscapes\"}"));
    EXPECT_THAT(r.out, HasSubstr("{\"number\":10,\"title\":\"Last Ferry Home\"}]}\n"));
}

TEST_F(Lookup, VerboseShowsTheExchange) {
    const Server server;
    // The address is split at '@' into the two words the hello command takes, and the client's
    // setting supplies its name and version. In the output "> " marks what was sent and "< " what
    // came back. The protocol level is set before the query, which the joined expectation of two
    // lines pins.
    const Outcome r = RunTool({"lookup", "-v", "--image", path, "--server", server.address},
                              {"TRACKLORE_EMAIL=me@example.org", "TRACKLORE_CLIENT=jukebox 2.0"});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.err, HasSubstr("> cddb hello me example.org jukebox 2.0\n"));
    EXPECT_THAT(r.err, HasSubstr("< 200 Hello and welcome me@example.org running jukebox 2.0"));
    EXPECT_THAT(r.err, HasSubstr("> proto 6\n> cddb query 6809320a"));
    EXPECT_THAT(r.err, HasSubstr("> quit\n"));
}

// Each row gets a server of its own, as the options that make it misbehave are fixed when it
// starts. The statuses keep the causes apart: 1 for a disc the server does not know, 5 when the
// server breaks off, 4 when it stays silent, and 3 for the disc, although a server is ready. The
// timeout of 1 s keeps the silent row short.
TEST_F(Lookup, ExitStatusSaysHowItEnded) {
    struct Row {
        const char* name;
        std::vector<std::string> serverOptions;
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    const DiscImage other("one.cue");
    const std::vector<Row> rows{
        {"NotFound", {}, {"--image", other.path().string()}, 1, "has no entry for disc 0209a301"},
        {"ServerClosesOnRead", {"--close-after", "read"}, {"--image", path}, 5, "closed the connection"},
        {"ServerSilent", {"--silent-after", "query"}, {"--image", path, "--timeout", "1"}, 4, "no reply within 1 s"},
        {"UnreadableDisc", {}, {"--image", (image.dir() / "none.cue").string()}, 3, "No such file"},
    };
    for (const Row& row : rows) {
        const Server server(row.serverOptions);
        std::vector<std::string> args{"lookup", "--server", server.address};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const Outcome r = RunTool(args);
        EXPECT_EQ(r.status, row.status) << row.name << ": " << r.err;
        EXPECT_THAT(r.err, HasSubstr(row.message)) << row.name;
        EXPECT_EQ(r.out, "") << row.name;
    }
}

TEST_F(Lookup, NoServerIsANetworkFailure) {
    // A port that was free a moment ago: nobody listens there.
    std::string address;
    {
        // The inner block ends the server before the lookup starts, and its destructor waits for
        // the process to go. Connecting to the port is then refused at once, so the test does not
        // depend on a timeout.
        const Server server;
        address = server.address;
    }
    const Outcome r = RunTool({"lookup", "--image", path, "--server", address});
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_THAT(r.err, HasSubstr("refused"));
}

TEST_F(Lookup, OverHttpPrintsTheSameEntry) {
    const Server cddbp;
    const Server http({"--http"});
    ASSERT_EQ(http.address.rfind("http://127.0.0.1:", 0), 0u) << http.address;
    const Outcome overCddbp = RunTool({"lookup", "--image", path, "--server", cddbp.address});
    const Outcome overHttp = RunTool({"lookup", "--image", path, "--server", http.address});
    EXPECT_EQ(overHttp.status, 0) << overHttp.err;
    // Both servers serve the same samples, so comparing the two outputs shows that the way of
    // transport leaves no trace in what is printed. The verbose run then checks what is particular
    // to HTTP: spaces become '+', and the hello and protocol level travel in the query string of
    // each request.
    EXPECT_EQ(overHttp.out, overCddbp.out);
    EXPECT_THAT(overHttp.out, StartsWith("Artist: The Tracklore Ensemble\n"));
    const Outcome verbose = RunTool({"lookup", "-v", "--image", path, "--server", http.address},
                                    {"TRACKLORE_EMAIL=me@example.org"});
    EXPECT_THAT(verbose.err, HasSubstr("> GET /~cddb/cddb.cgi?cmd=cddb+query+6809320a+10+150+"));
    EXPECT_THAT(verbose.err, HasSubstr("&hello=me+example.org+TRACKLORE_FREEWARE+1.0.0&proto=6 HTTP/1.1\n"));
    EXPECT_THAT(verbose.err, ::testing::Not(HasSubstr("< HTTP/"))) << "the exchange shows replies, not HTTP's lines";
    EXPECT_THAT(verbose.err, HasSubstr("* disconnected: found, on the reply to 'cddb read'\n"));
}

// The public server refuses client names it has not registered; the tool says so, with
// the server's words and what to set.
TEST_F(Lookup, UnregisteredClientIsRefusedOverBothProtocols) {
    for (const std::vector<std::string>& mode : {std::vector<std::string>{}, std::vector<std::string>{"--http"}}) {
        std::vector<std::string> options{"--clients", "jukebox"};
        options.insert(options.end(), mode.begin(), mode.end());
        const Server server(options);
        const Outcome refused = RunTool({"lookup", "--image", path, "--server", server.address, "--timeout", "20"});
        EXPECT_EQ(refused.status, 5) << server.address << ": " << refused.err;
        EXPECT_THAT(refused.err, HasSubstr("500 Unknown developer email"));
        EXPECT_THAT(refused.err, HasSubstr("set TRACKLORE_EMAIL to your e-mail address"));
        EXPECT_THAT(refused.err, HasSubstr("TRACKLORE_CLIENT to a client name and version it has registered"));
        EXPECT_EQ(refused.out, "");
        // The same server welcomes a client whose name is on its list, so the refusal above was
        // about the name and not about the disc or the connection. This run names no e-mail
        // address and succeeds, so the address is not what decides here.
        const Outcome welcome =
            RunTool({"lookup", "--image", path, "--server", server.address}, {"TRACKLORE_CLIENT=jukebox 3.1"});
        EXPECT_EQ(welcome.status, 0) << server.address << ": " << welcome.err;
    }
}

// The server as the user named it is shown with its control characters as spaces, as the
// server's words are: a C1 CSI in its path must not reach the terminal.
TEST_F(Lookup, TheServerNamedInAFailureIsPrintable) {
    const Server http({"--http"});
    // The literal is split after \x9B because a hex escape takes as many hex digits as follow:
    // "\x9B2" would be read as one number too large for a char. The two bytes C2 9B form one
    // character, so one space stands in their place in the message, before 2J.
    const Outcome r = RunTool({"lookup", "--image", path, "--server", http.address + "\xC2\x9B" "2J"});
    EXPECT_EQ(r.status, 5) << r.err;
    EXPECT_THAT(r.err, HasSubstr("cddb.cgi 2J: ")) << r.err;
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("\xC2\x9B")));
}

// The advice after a refusal starts from what is set: never to set what is set already.
TEST_F(Lookup, RefusalHintSaysWhatIsSetAndWhatElseToDo) {
    const Server server({"--clients", "jukebox"});
    // Besides what must be said, a row lists what must not be. The forbidden words are "set
    // TRACKLORE_EMAIL", in that order, so the sentence "TRACKLORE_EMAIL is set, to ..." does not
    // trip the check. New wording of the hint has to keep the two apart.
    struct Row {
        std::vector<std::string> env;
        std::vector<std::string> says;
        std::vector<std::string> never;
    };
    for (const Row& row : {
             Row{{}, {"set TRACKLORE_EMAIL to your e-mail address", "and TRACKLORE_CLIENT to a client name"}, {}},
             Row{{"TRACKLORE_EMAIL=me@example.org"},
                 {"TRACKLORE_EMAIL is set, to 'me@example.org'", "set TRACKLORE_CLIENT to a client name",
                  "TRACKLORE_FREEWARE 1.0.0"},
                 {"set TRACKLORE_EMAIL"}},
             Row{{"TRACKLORE_CLIENT=player 1.0"},
                 {"TRACKLORE_CLIENT is set, to 'player 1.0'", "set TRACKLORE_EMAIL to your e-mail address",
                  "ask the server's operators"},
                 {"set TRACKLORE_CLIENT"}},
             Row{{"TRACKLORE_EMAIL=me@example.org", "TRACKLORE_CLIENT=player 1.0"},
                 {"'me@example.org'", "'player 1.0'", "ask the server's operators to register"},
                 {"set TRACKLORE_EMAIL", "set TRACKLORE_CLIENT"}},
         }) {
        const Outcome r = RunTool({"lookup", "--image", path, "--server", server.address}, row.env);
        const std::string shown = ::testing::PrintToString(row.env);
        EXPECT_EQ(r.status, 5) << shown << ": " << r.err;
        EXPECT_THAT(r.err, HasSubstr("the server refused this client")) << shown;
        for (const std::string& said : row.says) EXPECT_THAT(r.err, HasSubstr(said)) << shown;
        for (const std::string& wrong : row.never) EXPECT_THAT(r.err, ::testing::Not(HasSubstr(wrong))) << shown;
    }
}

// An entry the connection cut is lost data: no output, exit 5, and a message that says so.
TEST_F(Lookup, EntryCutShortIsNotPrinted) {
    // The first reply stops after a whole line and the second in the middle of one. Neither has
    // the closing ".", and that alone marks the end of an entry, so a cut at a line break, which
    // looks tidy, must be refused as well.
    for (const char* cut : {"210 rock 6809320a CD database entry follows (until terminating `.')\r\nDTITLE=A / B\r\n"
                            "TTITLE0=One\r\n",
                            "210 rock 6809320a CD database entry follows (until terminating `.')\r\nDTITLE=A / B\r\n"
                            "TTITLE0=Half a ti"}) {
        ScriptedServer server(cut);
        ASSERT_NE(server.address, "");
        const Outcome r = RunTool({"lookup", "--image", path, "--server", server.address});
        EXPECT_EQ(r.status, 5) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_THAT(r.err, HasSubstr("the server closed the connection before the entry ended"));
    }
}

// A server that answers what it was not asked, or cannot answer now, is told apart from one
// that has no such disc: each message names what was asked and what came, and a lookup
// sends one query and one read at most whatever the server does.
TEST_F(Lookup, MisbehavingServersSayWhatHappened) {
    using tracklore::testing::Answer;
    using tracklore::testing::Asked;
    const std::string entry = tracklore::testing::EntryReply();
    // Keeps the entry up to its fifth title line, TTITLE4, as the numbering starts at 0. The row
    // EntryNotWhole puts the closing "." there and sends the rest after it, so the reply ends
    // properly but the response goes on with TTITLE5. Printing it would show a disc with half its
    // titles.
    const std::string cut = entry.substr(0, entry.find("TTITLE5="));
    // The field asked picks the stage that gets the odd answer; the other stages are left to the
    // scripted server. The greeting comes last and has a default, so only the row that sends an
    // entry unasked has to spell it out.
    struct Row {
        const char* name;
        bool http;
        Asked asked;
        Answer answer;
        std::vector<std::string> args;
        int status;
        std::vector<std::string> messages;
        std::string greeting = "201 scripted CDDBP server ready\r\n";
    };
    const std::vector<Row> rows{
        {"ReadAnsweredWithAMatch", false, Asked::Read, {tracklore::testing::MatchReply()}, {}, 5,
         {"the server answered 'cddb read' with \"200 rock 6809320a The Tracklore Ensemble / Harbour Lights\""}},
        {"ReadAnsweredWithAMatchOverHttp", true, Asked::Read, {tracklore::testing::MatchReply()}, {}, 5,
         {"the server answered 'cddb read' with \"200 rock 6809320a"}},
        {"HelloAnsweredWithAList", false, Asked::Hello,
         {"211 Found inexact matches, list follows (until terminating `.')\r\nrock 6809320a A / B\r\n.\r\n"}, {}, 5,
         {"the server answered 'cddb hello' with \"211 Found inexact matches"}},
        {"EntryUnaskedAfterTheGreeting", false, Asked::Other, {""}, {}, 5,
         {"the server answered 'cddb hello' with \"210 rock 6809320a CD database entry follows"},
         "201 ready\r\n" + entry},
        {"GoodbyeToTheRead", false, Asked::Read, {"230 Bye.\r\n"}, {"--timeout", "20"}, 5,
         {"the server answered 'cddb read' with \"230 Bye.\""}},
        {"TooManyRequests", true, Asked::Query,
         {"HTTP/1.1 429 Too Many Requests\r\nRetry-After: 60\r\nContent-Length: 0\r\n\r\n", true}, {}, 5,
         {"HTTP/1.1 429 Too Many Requests: try again in 60 s"}},
        {"Moved", true, Asked::Query,
         {"HTTP/1.1 301 Moved Permanently\r\nLocation: http://cddb.example.org/~cddb/cddb.cgi\r\n\r\n", true}, {}, 5,
         {"301 Moved Permanently, to \"http://cddb.example.org/~cddb/cddb.cgi\""}},
        {"NoMatchAfterABlankLine", true, Asked::Query, {"\r\n202 No match found.\r\n"}, {}, 1,
         {"has no entry for disc 6809320a (202 No match found.)"}},
        {"EntryNotWhole", true, Asked::Read, {cut + ".\r\n" + entry.substr(cut.size())}, {}, 5,
         {"the response to 'cddb read' went on after its reply, with \"TTITLE5="}},
        {"SilentRead", false, Asked::Read, {""}, {"--timeout", "1", "-v"}, 4,
         {"no reply within 1 s to 'cddb read'\n", "* disconnected: timed out, awaiting the reply to 'cddb read'\n"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        tracklore::testing::ScriptedServer::Options options;
        options.http = row.http;
        options.greeting = row.greeting;
        options.script = tracklore::testing::Answering(row.asked, row.answer);
        tracklore::testing::ScriptedServer server(options);
        ASSERT_TRUE(server.listening());
        // Every row starts with an empty cache of its own. A wrong reply must leave it empty, and
        // the offline lookup at the end must not find the disc; otherwise one bad answer from a
        // server would be given again later without asking.
        const TempDir cache;
        std::vector<std::string> args{"lookup", "--image", path, "--server", server.Address()};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const Outcome r = RunTool(args, {"TRACKLORE_CACHE=" + cache.path().string()});
        EXPECT_EQ(r.status, row.status) << r.err;
        for (const std::string& message : row.messages) EXPECT_THAT(r.err, HasSubstr(message));
        EXPECT_EQ(r.out, "");
        // The counts are upper bounds, since some rows end before a query or a read is sent. They
        // rule out a tool that asks again after an odd answer, which matters most for the server
        // that replied with too many requests.
        EXPECT_LE(server.Count(Asked::Query), 1u);
        EXPECT_LE(server.Count(Asked::Read), 1u);
        std::error_code ec;
        EXPECT_TRUE(std::filesystem::is_empty(cache.path(), ec)) << "nothing is stored of what is not the disc";
        EXPECT_EQ(RunTool({"lookup", "--offline", "--image", path}, {"TRACKLORE_CACHE=" + cache.path().string()}).status, 1);
    }
    EXPECT_THAT(RunTool({"lookup", "--help"}).out, HasSubstr("the whole lookup may take four times as long"));
}

// The advice after a refusal follows the server's refusal of this client, not its words:
// a 500 to the hello gets it; an HTTP 500, an entry refused and a reply that cannot be read
// (500 among its words) do not. Each exits 5, and -v says how it ended.
TEST_F(Lookup, RefusalHintOnlyWhenTheServerRefusedTheClient) {
    using tracklore::testing::Answer;
    using tracklore::testing::Asked;
    struct Row {
        const char* name;
        bool http;
        Asked asked;
        Answer answer;
        // Whether the advice must appear, not only whether it may: it is compared for equality
        // below. The row CorruptEntry shows why the verbose ending cannot decide it, as it says
        // "refused" too, but the refusal is of one entry and not of the client.
        bool hint;
        std::string words;
        std::string end;  // -v's last word on it
    };
    const std::vector<Row> rows{
        {"UnknownClient", false, Asked::Hello, {"500 Unknown developer email\r\n"}, true, ": 500 Unknown developer email\n",
         "* disconnected: refused, on the reply to 'cddb hello'\n"},
        {"HttpServerError", true, Asked::Query, {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n", true},
         false, ": HTTP: HTTP/1.1 500 Internal Server Error\n", "* disconnected: refused, awaiting the reply to 'cddb query'\n"},
        {"CorruptEntry", false, Asked::Read, {"403 Database entry is corrupt.\r\n"}, false,
         ": 403 Database entry is corrupt.\n", "* disconnected: refused, on the reply to 'cddb read'\n"},
        {"Garbage", false, Asked::Hello, {"hello 500 there\r\n"}, false,
         ": the server answered 'cddb hello' with \"hello 500 there\"\n",
         "* disconnected: server error, on the reply to 'cddb hello'\n"},
        {"HttpGarbage", true, Asked::Query, {"<html>500 Internal Server Error</html>\r\n\r\n", true}, false,
         ": HTTP: the response does not start with an HTTP status line\n",
         "* disconnected: server error, awaiting the reply to 'cddb query'\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        tracklore::testing::ScriptedServer::Options options;
        options.http = row.http;
        options.script = tracklore::testing::Answering(row.asked, row.answer);
        tracklore::testing::ScriptedServer server(options);
        ASSERT_TRUE(server.listening());
        const Outcome r = RunTool({"lookup", "-v", "--image", path, "--server", server.Address()});
        EXPECT_EQ(r.status, 5) << r.err;
        EXPECT_EQ(r.out, "");
        // The leading line break requires the message to start a line of its own after the verbose
        // lines. The words follow the address directly, so nothing can have been put between the
        // server's name and its reply.
        EXPECT_THAT(r.err, HasSubstr("\ntracklore: " + server.Address() + row.words));
        EXPECT_THAT(r.err, HasSubstr(row.end));
        EXPECT_EQ(r.err.find("the server refused this client") != std::string::npos, row.hint) << r.err;
    }
}

// The first control character of `text` but line ends (C0, DEL or C1 as UTF-8), by its
// code; -1 when there is none.
int ControlIn(const std::string& text) {
    // The bytes are read as unsigned, since a plain char may be signed and would make everything
    // from 0x80 up negative. Line ends are let through because the output has lines.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto u = static_cast<unsigned char>(text[i]);
        if ((u < 0x20 && u != '\n') || u == 0x7F) return u;
        if (u == 0xC2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80)
            return static_cast<unsigned char>(text[i + 1]);
    }
    return -1;
}

// Server text never reaches the terminal raw: an escape sequence in a title could clear
// the screen or retitle the window, and U+009B (CSI, also Latin-1's 0x9B) starts one as
// ESC [ does. Not in the output, not in -v's lines.
TEST_F(Lookup, ControlCharactersOfTheServerAreNotPrinted) {
    // The literals are broken wherever the next character is also a hex digit, as after \x08
    // before "ck". One control character becomes one space and what follows it stays: ESC [ 2 J
    // turns into " [2J", which a terminal shows as plain text. That explains the double spaces in
    // the expected lines.
    const std::string entry = "210 rock 6809320a CD database entry follows (until terminating `.')\r\n"
                              "DTITLE=Evil\x1b]0;owned\x07 / \x1b[2JAlbum\xC2\x9B" "2J\r\nDYEAR=20\x1b[1m26\r\n"
                              "DGENRE=Ro\x08" "ck\xC2\x85\r\nTTITLE0=One\x1b[31m\r\nTTITLE1=Two\x9b" "31m\x7f\r\n.\r\n";
    ScriptedServer server(entry);
    const Outcome r = RunTool({"lookup", "--image", path, "--server", server.address});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ControlIn(r.out), -1) << r.out;
    EXPECT_THAT(r.out, HasSubstr("Artist: Evil ]0;owned \n"));
    EXPECT_THAT(r.out, HasSubstr("Album:   [2JAlbum 2J\n"));
    EXPECT_THAT(r.out, HasSubstr("Genre:  Ro ck \n"));
    EXPECT_THAT(r.out, HasSubstr("  2. Two 31m \n")) << "a Latin-1 0x9B is U+009B";
    // The verbose run is checked separately because it prints the server's lines as they came,
    // before they are split into fields. Cleaning only the fields of the entry would leave this
    // way open.
    ScriptedServer again(entry);
    const Outcome verbose = RunTool({"lookup", "-v", "--image", path, "--server", again.address});
    EXPECT_EQ(verbose.status, 0) << verbose.err;
    EXPECT_THAT(verbose.err, HasSubstr("< DTITLE=Evil ]0;owned  /  [2JAlbum 2J\n"));
    EXPECT_EQ(ControlIn(verbose.err), -1) << verbose.err;
}

// A server's words quoted in a message are shown the same way.
TEST_F(Lookup, ControlCharactersOfTheServerAreNotInMessages) {
    // The entry is empty because the read is never reached: the query itself is answered with a
    // refusal. The literal is split after \x9B for the same reason as above, and both escape
    // sequences must come out as a space and plain text.
    ScriptedServer server("", "403 Database entry is corrupt\xC2\x9B" "2J\x1b[1m\r\n");
    const Outcome r = RunTool({"lookup", "--image", path, "--server", server.address});
    EXPECT_NE(r.status, 0);
    EXPECT_THAT(r.err, HasSubstr("403 Database entry is corrupt 2J [1m"));
    EXPECT_EQ(ControlIn(r.err), -1) << r.err;
}

// --- Matches ---------------------------------------------------------------------------------

class Matches : public ::testing::Test {
protected:
    // The sample database has two exact matches for short-waves, under jazz and misc. For harbour
    // the canned entry carries the id 6a09320a where the disc has 6809320a, so it can only be a
    // near match, and the two ids can be told apart in the output.
    DiscImage shortWaves{"examples/discs/short-waves.cue"};
    DiscImage harbour{"examples/discs/harbour-lights.cue"};
    static constexpr const char* kEntry = "210 misc 6a09320a CD database entry follows (until terminating `.')\r\n"
                                          "DTITLE=The Tracklore Ensemble / Harbour Lights (Other Pressing)\r\n"
                                          "TTITLE0=One\r\n.\r\n";
};

// The numbers in the list are those --match takes, so the order the server gave has to be kept.
// Without --match the first is read, and the line "1 of 2" tells the user that there was a choice.
// The listing reads no entry: its titles come from the server's list alone.
TEST_F(Matches, ExactMatchesAreListedAndTheNthRead) {
    const Server server;
    const Outcome list = RunTool({"lookup", "--matches", "--image", shortWaves.path().string(), "--server", server.address});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, "Exact matches for disc 3f029206:\n"
                        "  1. jazz 3f029206 Dial Tone Orchestra / Short Waves\n"
                        "  2. misc 3f029206 Dial Tone Orchestra / Short Waves (Remaster)\n");
    const Outcome json =
        RunTool({"lookup", "--matches", "--json", "--image", shortWaves.path().string(), "--server", server.address});
    EXPECT_EQ(json.out, "{\"disc\":\"3f029206\",\"exact\":true,\"matches\":["
                        "{\"category\":\"jazz\",\"discid\":\"3f029206\",\"title\":\"Dial Tone Orchestra / Short Waves\"},"
                        "{\"category\":\"misc\",\"discid\":\"3f029206\",\"title\":\"Dial Tone Orchestra / Short Waves (Remaster)\"}]}\n");
    const Outcome second = RunTool({"lookup", "--match", "2", "--image", shortWaves.path().string(), "--server", server.address});
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_THAT(second.out, HasSubstr("Album:  Short Waves (Remaster)\n"));
    EXPECT_THAT(second.out, HasSubstr("Match:  2 of 2 (--matches lists them)\n"));
    const Outcome first = RunTool({"lookup", "--image", shortWaves.path().string(), "--server", server.address});
    EXPECT_THAT(first.out, HasSubstr("Disc:   jazz 3f029206\nMatch:  1 of 2"));
}

// How many matches there are is known only after the server has answered, yet a number too high is
// still a misused argument, so the status is 2 as for other usage errors.
TEST_F(Matches, MatchOutOfRangeSaysHowManyThereAre) {
    const Server server;
    const Outcome r = RunTool({"lookup", "--match", "3", "--image", shortWaves.path().string(), "--server", server.address});
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, HasSubstr("--match 3: " + server.address + " lists 2 matches"));
    EXPECT_EQ(r.out, "");
}

// An inexact match is no disc's own entry: the output says so, and the JSON tells the
// disc's id from the entry's.
TEST_F(Matches, InexactMatchesAreMarked) {
    // The list starts with an empty line and a row that has only a category. Both have to be
    // passed over, so the read must name the third row; taking the first as it stands would send a
    // read command without an id.
    ScriptedServer server(kEntry, "211 Found inexact matches, list follows (until terminating `.')\r\n"
                                  "\r\n"
                                  "rock\r\n"
                                  "misc 6a09320a The Tracklore Ensemble / Harbour Lights (Other Pressing)\r\n.\r\n");
    const Outcome r = RunTool({"lookup", "--json", "--image", harbour.path().string(), "--server", server.address});
    // Must come before readLine is looked at: it copies the recorded command, and without it the
    // string would be empty.
    server.Join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, StartsWith("{\"disc\":\"6809320a\",\"discid\":\"6a09320a\",\"category\":\"misc\",\"exact\":false,"));
    EXPECT_EQ(server.readLine, "cddb read misc 6a09320a") << "the first well-formed row";
    ScriptedServer again(kEntry, "211 Found inexact matches, list follows (until terminating `.')\r\n"
                                 "misc 6a09320a Other\r\n.\r\n");
    const Outcome text = RunTool({"lookup", "--image", harbour.path().string(), "--server", again.address});
    EXPECT_THAT(text.out, HasSubstr("Match:  inexact, the closest the server has to disc 6809320a\n"));
}

TEST_F(Matches, NotFoundWithJsonStillPrintsAnObject) {
    const Server server;
    const DiscImage other("one.cue");
    // A program that reads the JSON gets an object with all the usual keys even when the status is
    // 1. The values are null rather than left out, the number offered is 0, and the list of
    // matches is an empty array, not null.
    const Outcome r = RunTool({"lookup", "--json", "--image", other.path().string(), "--server", server.address});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "{\"disc\":\"0209a301\",\"discid\":null,\"category\":null,\"exact\":null,\"offered\":0,"
                     "\"artist\":null,\"album\":null,\"year\":null,\"genre\":null,\"tracks\":null,\"titles\":null}\n");
    const Outcome listed =
        RunTool({"lookup", "--matches", "--json", "--image", other.path().string(), "--server", server.address});
    EXPECT_EQ(listed.status, 1);
    EXPECT_EQ(listed.out, "{\"disc\":\"0209a301\",\"exact\":null,\"matches\":[]}\n");
}

// "offered" counts the matches the server listed, whichever was read.
TEST_F(Matches, JsonSaysHowManyMatchesTheServerOffered) {
    const Server server;
    const Outcome r =
        RunTool({"lookup", "--json", "--match", "2", "--image", shortWaves.path().string(), "--server", server.address});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, StartsWith("{\"disc\":\"3f029206\",\"discid\":\"3f029206\",\"category\":\"misc\",\"exact\":true,"
                                  "\"offered\":2,"));
}

// JSON carries the entry's text exactly: quotes and backslashes escaped, a year that is
// no number as null, controls (C1 too) as escapes.
TEST_F(Lookup, JsonEscapesWhatTheEntrySays) {
    // Backslashes pass through three layers. Four in the source are two on the wire, which the
    // entry's own escaping reads as one, and JSON writes that one as two again. In the title, \\n
    // on the wire must become a backslash and the letter n; reading the \n in it first would give
    // a line break.
    ScriptedServer server("210 rock 6809320a CD database entry follows (until terminating `.')\r\n"
                          "DTITLE=The \"Quoted\" Band / Back\\\\slash\r\nDYEAR=19xx\r\nDGENRE=C1\xC2\x9B" "2J\r\n"
                          "TTITLE0=Say \"\\\\n\" \\\\ \"end\"\r\n.\r\n");
    const Outcome r = RunTool({"lookup", "--json", "--image", path, "--server", server.address});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"disc\":\"6809320a\",\"discid\":\"6809320a\",\"category\":\"rock\",\"exact\":true,\"offered\":1,"
                     "\"artist\":\"The \\\"Quoted\\\" Band\",\"album\":\"Back\\\\slash\",\"year\":null,"
                     "\"genre\":\"C1\\u009b2J\",\"tracks\":1,"
                     "\"titles\":[{\"number\":1,\"title\":\"Say \\\"\\\\n\\\" \\\\ \\\"end\\\"\"}]}\n");
}

// --- Output that cannot be written -------------------------------------------------------

// Every command whose output cannot be written says why and exits 6, whatever it would
// have exited with: no space (/dev/full), a closed standard output.
TEST_F(Lookup, OutputThatCannotBeWrittenIsAnErrorOfItsOwn) {
    const Server server;
    ASSERT_NE(server.address, "");
    const DiscImage unknown("one.cue");
    const std::string other = unknown.path().string();
    const std::vector<std::vector<std::string>> commands{
        {"discid", path},
        {"discid", "--json", path},
        {"discid", "--musicbrainz", path},
        {"lookup", path, "--server", server.address},
        {"lookup", "--json", path, "--server", server.address},
        {"lookup", "--matches", path, "--server", server.address},
        {"lookup", "--json", other, "--server", server.address},  // not found: exit 1 when written
        {"--help"},
        {"lookup", "--help"},
        {"--version"},
    };
    for (const std::vector<std::string>& args : commands) {
        const std::string shown = ::testing::PrintToString(args);
        // The command is first run with its output captured. It must print something, as a command
        // without output could not fail to write it, and end with 0 or 1. Status 6 in the next two
        // runs then takes the place of that status, also for the disc that was not found.
        const Outcome written = RunTool(args);
        ASSERT_NE(written.out, "") << shown;
        ASSERT_LE(written.status, 1) << shown << ": " << written.err;
        // Writes to /dev/full fail with ENOSPC. The failure may come only when buffered output is
        // flushed, so a tool that did not check its last flush would end with its usual status and
        // fail here.
        const Outcome full = RunTool(args, {}, {}, StandardOutput::To("/dev/full"));
        EXPECT_EQ(full.status, 6) << shown;
        EXPECT_THAT(full.err, HasSubstr("tracklore: cannot write to standard output: No space left on device\n")) << shown;
        const Outcome closed = RunTool(args, {}, {}, StandardOutput::Closed());
        EXPECT_EQ(closed.status, 6) << shown;
        EXPECT_THAT(closed.err, HasSubstr("tracklore: cannot write to standard output: Bad file descriptor\n")) << shown;
    }
    // A server that cannot say where it listens ends at once (bounded here by timeout(1)).
    for (const StandardOutput& output : {StandardOutput::To("/dev/full"), StandardOutput::Closed()}) {
        // A healthy server would run for ever, so timeout(1) ends it after ten seconds and then
        // exits with 124, which differs from the 6 wanted. When the server ends by itself, timeout
        // passes its status on.
        const Outcome serve = RunProgram("timeout", {"10", TRACKLORE_TOOL, "serve", std::string(TRACKLORE_SOURCE_DIR) + "/examples/cddb",
                                                    "--port", "0"},
                                         {}, {}, output);
        EXPECT_EQ(serve.status, 6) << serve.err;
        EXPECT_THAT(serve.err, HasSubstr("tracklore: cannot write to standard output: "));
    }
}

// A full disk leaves no part of the output in a file of its own, only the message.
TEST_F(Lookup, OutputCutShortByAFullDiskIsTakenBack) {
    const Server server;
    ASSERT_NE(server.address, "");
    TempDir dir;
    const std::string file = (dir.path() / "out.json").string();
    // Declared outside the block so that the limit and the ignored signal are gone again before
    // the checks run. Both belong to the whole test process, and the child gets them because
    // limits and ignored signals survive exec. The server was started earlier and is not limited.
    Outcome r;
    {
        // A write past the limit then fails (EFBIG) as on a full disk, instead of SIGXFSZ.
        const IgnoredSignal noSignal(SIGXFSZ);
        const SoftLimit limit(RLIMIT_FSIZE, 100);  // the message on standard error fits, the JSON does not
        ASSERT_TRUE(limit.lowered());
        r = RunTool({"lookup", "--json", path, "--server", server.address}, {}, {}, StandardOutput::To(file));
    }
    EXPECT_EQ(r.status, 6);
    EXPECT_THAT(r.err, HasSubstr("cannot write to standard output: File too large"));
    // With a limit of 100 bytes the system accepts the start of the JSON and refuses the rest. An
    // empty file therefore means that the tool removed what it had already written, and not that
    // nothing was ever written.
    EXPECT_EQ(ReadWholeFile(file), "") << "no part of the JSON is left";
}

// --- The cache -------------------------------------------------------------------------------

// Every path below `dir`, relative to it, links not followed.
std::set<std::string> Tree(const std::filesystem::path& dir) {
    // The error_code forms are used so that a folder that does not exist, or goes away meanwhile,
    // ends the walk without an exception. The result for a missing folder is the empty set, the
    // same as for an empty one. Symbolic links are listed but not entered, which is the iterator's
    // default.
    std::set<std::string> names;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        names.insert(it->path().lexically_relative(dir).generic_string());
    return names;
}

// The lines of standard error that start "tracklore: ": what is said without -v.
std::vector<std::string> Said(const std::string& err) {
    // The lines that -v adds start with other marks, so the same helper serves runs with and
    // without it. Returning all the lines lets a test require exactly one, and so notice a message
    // that is said twice.
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("tracklore: ", 0) == 0) lines.push_back(line);
    return lines;
}

// Each cache sits deep in the test's own folder, so that where "../../x" leads from it is
// inside that folder too, and is looked at.
class Cache : public ::testing::Test {
protected:
    TempDir sandbox;
    // The members depend on each other in order: sandbox makes the folder, root and escape lie in
    // it, and setting is built from root. The cache folder itself is not created here, so the tool
    // has to make it.
    std::filesystem::path root = sandbox.path() / "one" / "two" / "cache";
    std::filesystem::path escape = sandbox.path() / "one" / "x";  // ROOT/../../x
    DiscImage harbour{"examples/discs/harbour-lights.cue"};
    std::string disc = harbour.path().string();
    std::string setting = "TRACKLORE_CACHE=" + root.string();

    // A server address where nobody listens any more.
    static std::string Gone() {
        const Server server;
        return server.address;
    }
};

TEST_F(Cache, ByTable) {
    const Server server;
    // The first lookup must fail, which shows that the later answers come from what the second one
    // stored. Status 1 is the same as for a disc the server does not know.
    const Outcome miss = RunTool({"lookup", "--offline", "--image", disc}, {setting});
    EXPECT_EQ(miss.status, 1) << "not cached yet";
    EXPECT_THAT(miss.err, HasSubstr("tracklore: --offline: disc 6809320a is not in the cache"));

    const Outcome first = RunTool({"lookup", "-v", "--image", disc, "--server", server.address}, {setting});
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_THAT(first.err, HasSubstr("* stored in the cache in"));
    EXPECT_THAT(first.err, HasSubstr("* the server's list of matches stored in the cache in"));
    // Two files are kept: the entry under its category, and the server's list of matches under
    // .matches with the disc's id. The list is what lets the cache answer --matches, and tell that
    // one entry is all the server had.
    EXPECT_TRUE(std::filesystem::is_regular_file(root / "rock" / "6809320a"));
    EXPECT_TRUE(std::filesystem::is_regular_file(root / ".matches" / "6809320a"));

    const Outcome hit = RunTool({"lookup", "-v", "--image", disc, "--server", Gone()}, {setting});
    EXPECT_EQ(hit.status, 0) << hit.err;
    EXPECT_EQ(hit.out, first.out) << "the same answer without the server";
    EXPECT_THAT(hit.err, ::testing::Not(HasSubstr("* connecting")));
    EXPECT_THAT(hit.err, HasSubstr("* answered from the cache in"));

    const Outcome offline = RunTool({"lookup", "--offline", "--json", "--image", disc}, {setting});
    EXPECT_EQ(offline.status, 0);
    EXPECT_THAT(offline.out, HasSubstr("\"artist\":\"The Tracklore Ensemble\""));

    // An entry changed in the cache is what the cache answers, until --refresh asks again.
    std::string stored = ReadWholeFile(root / "rock" / "6809320a");
    // The count 29 is the length of "DTITLE=The Tracklore Ensemble", 7 for the key and 22 for the
    // name. The changed artist marks the cached copy, so the next output shows whether it came
    // from there or from the server.
    stored.replace(stored.find("DTITLE=The Tracklore Ensemble"), 29, "DTITLE=Somebody Else");
    std::ofstream(root / "rock" / "6809320a", std::ios::binary) << stored;
    EXPECT_THAT(RunTool({"lookup", "--image", disc}, {setting}).out, StartsWith("Artist: Somebody Else\n"));
    const Outcome refreshed = RunTool({"lookup", "--refresh", "--image", disc, "--server", server.address}, {setting});
    EXPECT_EQ(refreshed.out, first.out);
    EXPECT_THAT(ReadWholeFile(root / "rock" / "6809320a"), HasSubstr("DTITLE=The Tracklore Ensemble"));

    // The disc is in the cache again at this point, so answering from it would be possible. Status
    // 4 shows that --refresh does not fall back on it when the server is gone.
    const Outcome refreshGone = RunTool({"lookup", "--refresh", "--image", disc, "--server", Gone()}, {setting});
    EXPECT_EQ(refreshGone.status, 4) << "--refresh asks the server even when the cache holds the disc";

    const Outcome off = RunTool({"lookup", "--image", disc, "--server", Gone()}, {"TRACKLORE_CACHE=off"});
    EXPECT_EQ(off.status, 4) << "off: no cache at all";
    // With the cache off there is nowhere an offline lookup could look, so the two settings
    // contradict each other. That is a usage error with status 2 and not a disc that was not
    // found.
    EXPECT_EQ(RunTool({"lookup", "--offline", "--image", disc}, {"TRACKLORE_CACHE=off"}).status, 2);
}

// Nothing a server says becomes a path outside the cache.
TEST_F(Cache, HostileCategoriesAreNotStored) {
    ScriptedServer server("210 ../../x 6809320a CD database entry follows (until terminating `.')\r\n"
                          "DTITLE=A / B\r\nTTITLE0=One\r\n.\r\n",
                          "200 ../../x 6809320a A / B\r\n");
    const Outcome r = RunTool({"lookup", "-v", "--image", disc, "--server", server.address}, {setting});
    EXPECT_EQ(r.status, 0) << r.err;
    // The refusal is told only in the verbose lines. The user still gets the entry and a status of
    // 0, as the lookup itself did not fail; the check of the ordinary messages right after holds
    // that line.
    EXPECT_THAT(r.err, HasSubstr("* not stored in the cache: '../../x' is not one of freedb's eleven categories"));
    EXPECT_THAT(Said(r.err), ::testing::IsEmpty()) << "a refusal of the layout is no failure to tell";
    EXPECT_FALSE(std::filesystem::exists(escape));
    // The server's list is text in the list's file, not a path: that much is kept.
    EXPECT_EQ(Tree(sandbox.path()), (std::set<std::string>{"one", "one/two", "one/two/cache", "one/two/cache/.matches",
                                                           "one/two/cache/.matches/6809320a"}));
}

// A category folder that is a symbolic link is not written through, wherever it leads;
// the lookup's answer stands, and the failed store is said once.
TEST_F(Cache, AFolderThatIsALinkIsNotWrittenThrough) {
    const Server server;
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(escape);
    // The link is relative to the cache folder, so ../../x leads to the folder escape, which
    // exists. Writing through the link would therefore succeed, and only a check by the tool can
    // keep the entry out.
    std::filesystem::create_directory_symlink("../../x", root / "rock");
    const Outcome r = RunTool({"lookup", "--image", disc, "--server", server.address}, {setting});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, StartsWith("Artist: The Tracklore Ensemble\n"));
    EXPECT_THAT(Said(r.err), ::testing::ElementsAre("tracklore: not stored in the cache: " + root.string() +
                                                    "/rock: a symbolic link to ../../x, not a folder of the cache"));
    EXPECT_TRUE(std::filesystem::is_empty(escape)) << "nothing where the link leads";
    // Reading through it is refused as well: said, and the server asked.
    std::ofstream(escape / "6809320a") << ReadWholeFile(TRACKLORE_SOURCE_DIR "/examples/cddb/rock/6809320a");
    const Outcome again = RunTool({"lookup", "--image", disc, "--server", Gone()}, {setting});
    EXPECT_EQ(again.status, 4) << again.err;
    EXPECT_THAT(again.err, HasSubstr("tracklore: the cache passed over " + root.string() + "/rock: a symbolic link"));
}

// A store the system refuses is said once on standard error, without -v; the answer
// stands and so does the exit status.
TEST_F(Cache, AFailedStoreIsSaidOnce) {
    const std::filesystem::path file = sandbox.path() / "file";
    std::ofstream(file) << "not a folder";
    // Both links have targets that do not exist. Creating a file or folder through such a link
    // could bring the target into being, so the end of the test checks that neither nowhere nor
    // gone has appeared.
    std::filesystem::create_directory_symlink("nowhere", sandbox.path() / "dangling");
    std::filesystem::create_directories(root);
    std::filesystem::create_directory_symlink("../gone", root / "rock");
    struct Row {
        const char* name;
        std::string cache;
        std::string said;
    };
    // The first two rows make the cache folder itself unusable, the third only the category's
    // folder inside it. In all three the entry must be printed with status 0, and the message must
    // come once, although both an entry and a list were to be stored.
    for (const Row& row : {Row{"a file as the cache", file.string(), file.string() + ": a file, not a folder"},
                           Row{"a link to nothing as the cache", (sandbox.path() / "dangling").string(),
                               (sandbox.path() / "dangling").string() + ": a symbolic link to nowhere, which is not there"},
                           Row{"a link to nothing as the folder", root.string(),
                               root.string() + "/rock: a symbolic link to ../gone, not a folder of the cache"}}) {
        const Server server;
        const Outcome r = RunTool({"lookup", "--image", disc, "--server", server.address}, {"TRACKLORE_CACHE=" + row.cache});
        EXPECT_EQ(r.status, 0) << row.name << ": " << r.err;
        EXPECT_THAT(r.out, StartsWith("Artist: The Tracklore Ensemble\n")) << row.name;
        EXPECT_THAT(Said(r.err), ::testing::ElementsAre("tracklore: not stored in the cache: " + row.said)) << row.name;
    }
    EXPECT_FALSE(std::filesystem::exists(sandbox.path() / "nowhere"));
    EXPECT_FALSE(std::filesystem::exists(sandbox.path() / "one" / "two" / "gone"));
}

// The file size limit fails a write as a full disk does (SIGXFSZ ignored, EFBIG): an entry
// too large for it is not stored, the small list is; the lookup's answer stands.
TEST_F(Cache, AFullDiskIsAFailedStore) {
    std::string entry = "210 rock 6809320a CD database entry follows (until terminating `.')\r\nDTITLE=A / B\r\n"
                        "TTITLE0=One\r\n";
    // Each line takes 107 bytes with its line end, so 200 of them make 21400, well over the limit
    // of 4096 set below. The list of matches and the tool's own output and messages stay under it,
    // so the entry is the only write that fails.
    for (int i = 0; i < 200; ++i) entry += "EXTD=" + std::string(100, 'x') + "\r\n";
    ScriptedServer server(entry + ".\r\n");
    Outcome r;
    {
        const IgnoredSignal noSignal(SIGXFSZ);
        // The limit covers the whole test process, the scripted server in it included, and is
        // inherited by the tool. It is held only for the one run, so the checks and later tests
        // are not affected by it.
        const SoftLimit limit(RLIMIT_FSIZE, 4096);
        ASSERT_TRUE(limit.lowered());
        r = RunTool({"lookup", "--image", disc, "--server", server.address}, {setting});
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Artist: A\nAlbum:  B\nDisc:   rock 6809320a\n  1. One\n");
    EXPECT_THAT(Said(r.err), ::testing::ElementsAre("tracklore: not stored in the cache: " + root.string() +
                                                    "/rock/6809320a: cannot be written: File too large"));
    // An entry is to be there whole or not at all. An empty set holds both when the folder is
    // empty and when it was not made; what it rules out is a cut-off entry or a leftover under
    // another name.
    EXPECT_EQ(Tree(root / "rock"), std::set<std::string>{}) << "no temporary file left";
    EXPECT_TRUE(std::filesystem::is_regular_file(root / ".matches" / "6809320a"));
}

// An entry that is there but cannot be used is said, with what is wrong with it; the
// server is asked, and its entry replaces the bad one.
TEST_F(Cache, AnEntryThatCannotBeUsedIsSaidAndAskedFor) {
    const Server server;
    const std::filesystem::path entry = root / "rock" / "6809320a";
    struct Row {
        const char* name;
        std::function<void()> make;
        std::string said;
    };
    std::string untitled = ReadWholeFile(TRACKLORE_SOURCE_DIR "/examples/cddb/rock/6809320a");
    // Removes the title line with its line end, so the rest of the entry, offsets and track titles
    // included, stays good. The message then has to be about the title and nothing else.
    untitled.erase(untitled.find("DTITLE="), untitled.find('\n', untitled.find("DTITLE=")) - untitled.find("DTITLE=") + 1);
    const std::vector<Row> rows{
        {"no DTITLE", [&] { std::ofstream(entry) << untitled; }, ": no DTITLE line, so not a whole entry"},
        {"no offsets", [&] { std::ofstream(entry) << "DTITLE=A / B\nTTITLE0=x\n"; },
         ": no track offsets for a disc of 10 tracks"},
        {"empty", [&] { std::ofstream{entry}; }, ": an empty file, not an entry"},
        {"a folder", [&] { std::filesystem::create_directories(entry / "inside"); }, ": a folder, not a regular file"},
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(entry.c_str(), 0600), 0); }, ": a FIFO, not a regular file"},
    };
    for (const Row& row : rows) {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
        std::filesystem::create_directories(root / "rock");
        row.make();
        // A reader left waiting on the FIFO is let go after a while (a writer comes and
        // goes), so that a fault ends the test in time.
        std::atomic<bool> done{false}, waited{false};
        // Sleeps in steps of 100 ms and does nothing for the first 50 of them, five seconds. After
        // that it tries to open the entry for writing. On a FIFO that nobody is reading, this open
        // fails with ENXIO; when a reader hangs there it succeeds, lets the reader go and records
        // that it had waited.
        std::thread watchdog([&] {
            for (int i = 0; !done; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                if (i < 50) continue;
                // Opens only while a reader waits in its open.
                const int writer = open(entry.c_str(), O_WRONLY | O_NONBLOCK);
                if (writer < 0) continue;
                waited = true;
                close(writer);
            }
        });
        // The offline lookup has to come first. The one that asks the server replaces the bad
        // entry with a good one, and an offline lookup after it would find nothing wrong.
        const Outcome offline = RunTool({"lookup", "--offline", "--image", disc}, {setting});
        const Outcome asked = RunTool({"lookup", "--image", disc, "--server", server.address}, {setting});
        // The flag must be set before the join, or the thread would never end. A fatal assertion
        // may not be put between the thread's start and this point: it would return from the test
        // with the thread still joinable, and destroying it then ends the whole program.
        done = true;
        watchdog.join();
        EXPECT_FALSE(waited) << row.name << ": a lookup waited in the open of a FIFO";
        EXPECT_EQ(offline.status, 1) << row.name << ": " << offline.err;
        EXPECT_THAT(Said(offline.err), ::testing::ElementsAre("tracklore: the cache passed over " + entry.string() + row.said,
                                                              "tracklore: --offline: disc 6809320a is not in the cache"))
            << row.name;
        EXPECT_EQ(asked.status, 0) << row.name << ": " << asked.err;
        EXPECT_THAT(asked.out, StartsWith("Artist: The Tracklore Ensemble\n")) << row.name;
        // The folder row has something inside, so a file cannot simply take its place. For that
        // row only the answer and the status are checked, while in the others the good entry must
        // now stand where the bad one was.
        if (std::string_view(row.name) != "a folder") {
            EXPECT_THAT(Said(asked.err), ::testing::ElementsAre("tracklore: the cache passed over " + entry.string() + row.said))
                << row.name;
            EXPECT_THAT(ReadWholeFile(entry), HasSubstr("DTITLE=The Tracklore Ensemble")) << row.name << ": replaced";
        }
    }
}

// TRACKLORE_CACHE's words in any case; an empty value as "on"; and a message that says
// why there is no cache for --offline and --refresh.
TEST_F(Cache, SettingsAsTheySay) {
    const Server server;
    // RunProgram can add to the environment but not take from it, and HOME comes from whoever runs
    // the tests. So env(1) is the program started: it drops HOME and XDG_CACHE_HOME, sets the
    // entries given and then runs the tool, in that order on its command line.
    const auto run = [&](std::vector<std::string> env, const std::vector<std::string>& args) {
        std::vector<std::string> all{"-u", "HOME", "-u", "XDG_CACHE_HOME"};
        all.insert(all.end(), env.begin(), env.end());
        all.push_back(TRACKLORE_TOOL);
        all.insert(all.end(), args.begin(), args.end());
        return RunProgram("env", all, {}, sandbox.path());
    };
    const std::vector<std::string> refresh{"lookup", "--refresh", "--image", disc, "--server", server.address};
    const Outcome none = run({}, refresh);
    EXPECT_EQ(none.status, 2);
    EXPECT_THAT(none.err, HasSubstr("need a cache (neither TRACKLORE_CACHE, XDG_CACHE_HOME nor HOME names a folder)"));
    const Outcome on = run({"TRACKLORE_CACHE=On"}, refresh);
    EXPECT_THAT(on.err, HasSubstr("need a cache (TRACKLORE_CACHE asks for the default folder, but neither XDG_CACHE_HOME nor HOME names one)"));
    const Outcome off = run({"TRACKLORE_CACHE=OFF"}, refresh);
    EXPECT_THAT(off.err, HasSubstr("need a cache (TRACKLORE_CACHE is off)"));

    const std::vector<std::string> plain{"lookup", "--image", disc, "--server", server.address};
    EXPECT_EQ(run({"TRACKLORE_CACHE=OFF"}, plain).status, 0);
    EXPECT_EQ(run({"TRACKLORE_CACHE=oFf"}, plain).status, 0);
    // The tool runs inside the sandbox, so a setting taken as a relative folder name would leave a
    // folder OFF or oFf there. The check has to stand before the next runs, which do create
    // folders in the sandbox.
    EXPECT_EQ(Tree(sandbox.path()), std::set<std::string>{}) << "no folder named OFF";
    EXPECT_EQ(run({"TRACKLORE_CACHE=On", "XDG_CACHE_HOME=" + (sandbox.path() / "xdg").string()}, plain).status, 0);
    EXPECT_TRUE(std::filesystem::is_regular_file(sandbox.path() / "xdg" / "tracklore" / "rock" / "6809320a"));
    EXPECT_EQ(run({"TRACKLORE_CACHE=", "HOME=" + (sandbox.path() / "home").string()}, plain).status, 0);
    EXPECT_TRUE(std::filesystem::is_regular_file(sandbox.path() / "home" / ".cache" / "tracklore" / "rock" / "6809320a"))
        << "empty is as on: the default folder";
}

// libcddb keeps its cache in the same layout, without lists: what it stores answers the
// tool's plain lookup (the disc's one entry), and what the tool stores, libcddb reads.
TEST_F(Cache, LibcddbReadsOursAndWeReadItsCache) {
    const Server server;
    ASSERT_NE(server.address, "");
    const Outcome served = RunTool({"lookup", "--image", disc, "--server", server.address});
    ASSERT_EQ(served.status, 0) << served.err;
    // Makes a libcddb connection to the sample server over CDDBP with the given cache folder. With
    // only set, libcddb answers from the cache and does not go to the network. The port is what
    // follows the last colon of the address. The caller owns the connection and must destroy it.
    const auto connect = [&](const std::filesystem::path& cache, bool only) {
        cddb_conn_t* conn = cddb_new();
        cddb_set_server_name(conn, "127.0.0.1");
        cddb_set_server_port(conn, std::stoi(server.address.substr(server.address.rfind(':') + 1)));
        cddb_http_disable(conn);
        cddb_cache_set_dir(conn, cache.c_str());
        if (only) cddb_cache_only(conn);
        else cddb_cache_enable(conn);
        return conn;
    };
    // Builds the disc as libcddb wants it: frame offsets for the tracks, but the length in whole
    // seconds, so the lead-out is divided by 75. The disc takes over the tracks added to it, so
    // the caller destroys only the disc.
    const auto harbourDisc = [&] {
        cddb_disc_t* d = cddb_disc_new();
        for (const std::uint32_t offset : harbour.toc().offsets) {
            cddb_track_t* track = cddb_track_new();
            cddb_track_set_frame_offset(track, static_cast<int>(offset));
            cddb_disc_add_track(d, track);
        }
        cddb_disc_set_length(d, harbour.toc().leadOut / 75);
        return d;
    };

    const std::filesystem::path theirs = sandbox.path() / "libcddb";
    cddb_conn_t* conn = connect(theirs, false);
    cddb_disc_t* read = harbourDisc();
    EXPECT_EQ(cddb_query(conn, read), 1) << cddb_error_str(cddb_errno(conn));
    EXPECT_EQ(cddb_read(conn, read), 1) << cddb_error_str(cddb_errno(conn));
    cddb_disc_destroy(read);
    cddb_destroy(conn);
    ASSERT_TRUE(std::filesystem::is_regular_file(theirs / "rock" / "6809320a")) << "libcddb stores what it reads";
    const Outcome fromTheirs = RunTool({"lookup", "--offline", "--image", disc}, {"TRACKLORE_CACHE=" + theirs.string()});
    EXPECT_EQ(fromTheirs.status, 0) << fromTheirs.err;
    EXPECT_EQ(fromTheirs.out, served.out);

    // The other direction: the tool fills its own cache, and libcddb then reads it without the
    // server. The query finds one match and the read returns 1, so both the place of the file and
    // its contents suit libcddb.
    ASSERT_EQ(RunTool({"lookup", "--image", disc, "--server", server.address}, {setting}).status, 0);
    conn = connect(root, true);
    cddb_disc_t* ours = harbourDisc();
    EXPECT_EQ(cddb_query(conn, ours), 1) << "from the cache alone: " << cddb_error_str(cddb_errno(conn));
    EXPECT_EQ(cddb_read(conn, ours), 1) << cddb_error_str(cddb_errno(conn));
    EXPECT_STREQ(cddb_disc_get_artist(ours), "The Tracklore Ensemble");
    EXPECT_STREQ(cddb_disc_get_title(ours), "Harbour Lights");
    EXPECT_EQ(cddb_disc_get_track_count(ours), 10);
    cddb_disc_destroy(ours);
    cddb_destroy(conn);
}

// A disc with two exact matches (short-waves: jazz and misc) from a server that lists misc
// before jazz. Each command gives the server's answer whatever the cache holds, and the
// cache answers alone (the server gone) exactly what it holds whole.
TEST_F(Cache, EveryCommandGivesTheServersAnswer) {
    const Server server({"--reverse-matches"});
    ASSERT_NE(server.address, "");
    const DiscImage shortWaves("examples/discs/short-waves.cue");
    const std::string gone = Gone();
    const auto lookup = [&](const std::vector<std::string>& command, const std::string& at, const std::string& cache) {
        std::vector<std::string> args{"lookup", "--image", shortWaves.path().string(), "--server", at};
        args.insert(args.end(), command.begin(), command.end());
        return RunTool(args, {"TRACKLORE_CACHE=" + cache});
    };
    using Command = std::vector<std::string>;
    const Command plain{}, listing{"--matches"}, second{"--match", "2"}, listingJson{"--matches", "--json"};
    std::map<Command, Outcome> truth;
    // The truth is taken from the server with the cache off, before any cache exists. The
    // assertions after it check that the server does list misc first; without that reversed order
    // a cache that sorted its entries by category would pass unnoticed.
    for (const Command& c : {plain, listing, second, listingJson}) truth[c] = lookup(c, server.address, "off");
    ASSERT_THAT(truth[plain].out, HasSubstr("Disc:   misc 3f029206\nMatch:  1 of 2"));
    ASSERT_THAT(truth[listing].out, HasSubstr("  1. misc 3f029206 Dial Tone Orchestra / Short Waves (Remaster)\n"
                                              "  2. jazz 3f029206 Dial Tone Orchestra / Short Waves\n"));
    ASSERT_THAT(truth[second].out, HasSubstr("Disc:   jazz 3f029206\nMatch:  2 of 2"));

    // One way a cache may have been filled, and the commands it must then be able to answer
    // without the server. After "the second read" it holds the list and jazz, so plain, which
    // needs misc, is not among them. With both entries but no list it cannot know which the server
    // put first, so it answers nothing.
    struct State {
        const char* name;
        std::vector<Command> filledBy;  // lookups against the server
        bool withoutList;               // as libcddb or an older release left it
        std::set<Command> whole;        // what the cache answers alone
    };
    const std::vector<State> states{
        {"empty", {}, false, {}},
        {"the first read", {plain}, false, {plain, listing, listingJson}},
        {"the second read", {second}, false, {second, listing, listingJson}},
        {"listed only", {listing}, false, {listing, listingJson}},
        {"both read", {plain, second}, false, {plain, second, listing, listingJson}},
        {"the first read, no list", {plain}, true, {plain}},
        {"both read, no list", {plain, second}, true, {}},
    };
    for (const State& state : states) {
        for (const Command& command : {plain, listing, second, listingJson}) {
            const std::string label = std::string(state.name) + ", lookup" +
                                      (command.empty() ? std::string() : " " + command[0]) +
                                      (command.size() > 1 ? " " + command[1] : std::string());
            // Each command is tried with the server there and with it gone. The cache is emptied
            // and filled anew for each round, because a lookup that asks the server stores what it
            // gets and would change the state for the next one.
            for (const bool alone : {false, true}) {
                std::error_code ec;
                std::filesystem::remove_all(root, ec);
                for (const Command& fill : state.filledBy)
                    ASSERT_EQ(lookup(fill, server.address, root.string()).status, 0) << label;
                if (state.withoutList) std::filesystem::remove_all(root / ".matches");
                const Outcome r = lookup(command, alone ? gone : server.address, root.string());
                // What the cache does not hold whole, it must not answer in part. The tool has to
                // turn to the server instead, and as that is gone the status is 4.
                if (alone && !state.whole.count(command)) {
                    EXPECT_EQ(r.status, 4) << label << ", the server gone: the cache must not answer\n" << r.out;
                    continue;
                }
                EXPECT_EQ(r.status, 0) << label << (alone ? ", the server gone" : "") << ": " << r.err;
                // Without the list the cache cannot know that the server has a second match.
                std::string expected = truth[command].out;
                // This applies to the one entry left without a list: the cache answers even with
                // the server there, and cannot say "1 of 2". The line is therefore taken out of
                // the expected text, and the rest must still agree word for word.
                if (state.withoutList && state.whole.count(command))
                    expected = std::regex_replace(expected, std::regex("Match:  1 of 2 \\(--matches lists them\\)\n"), "");
                EXPECT_EQ(r.out, expected) << label << (alone ? ", the server gone" : "");
            }
        }
    }
}

// Offline, the cache says what it lacks: the server's list, or the match asked for.
TEST_F(Cache, OfflineSaysWhatTheCacheLacks) {
    const Server server({"--reverse-matches"});
    const DiscImage shortWaves("examples/discs/short-waves.cue");
    const std::string image = shortWaves.path().string();
    // The server lists misc first, so this stores misc and the list of both. Match 2 is then known
    // by name but not held, status 1, while match 3 is beyond the list and so a usage error,
    // status 2, as with a server.
    ASSERT_EQ(RunTool({"lookup", "--image", image, "--server", server.address}, {setting}).status, 0);
    const Outcome second = RunTool({"lookup", "--offline", "--match", "2", "--image", image}, {setting});
    EXPECT_EQ(second.status, 1);
    EXPECT_THAT(second.err, HasSubstr("tracklore: --offline: jazz/3f029206, the match asked for, is not in the cache"));
    const Outcome third = RunTool({"lookup", "--offline", "--match", "3", "--image", image}, {setting});
    EXPECT_EQ(third.status, 2);
    EXPECT_THAT(third.err, HasSubstr("--match 3: the cache lists 2 matches"));
    // Stores the second entry as well, and then the list is removed. Two entries without an order
    // are ambiguous, so even the plain lookup must say that the list is missing and not pick one
    // of them.
    ASSERT_EQ(RunTool({"lookup", "--match", "2", "--image", image, "--server", server.address}, {setting}).status, 0);
    std::filesystem::remove_all(root / ".matches");
    const Outcome ambiguous = RunTool({"lookup", "--offline", "--image", image}, {setting});
    EXPECT_EQ(ambiguous.status, 1);
    EXPECT_THAT(ambiguous.err,
                HasSubstr("tracklore: --offline: the cache holds no list of the server's matches for disc 3f029206"));
}

using Peer = tracklore::testing::LoopbackClient;

// The resident memory of a process, from /proc; 0 when it cannot be read.
long ResidentKb(pid_t pid) {
    // The line looks like "VmRSS:" followed by blanks, a number and "kB". What follows the six
    // characters goes to stol, which skips the blanks and stops at the unit, so the result is in
    // kilobytes.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

TEST(Serve, HelpTellsTheLimits) {
    const Outcome r = RunTool({"serve", "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, HasSubstr("--max-clients N"));
    EXPECT_THAT(r.out, HasSubstr("433 No connections allowed"));
    EXPECT_THAT(r.out, HasSubstr("--idle SECONDS"));
    EXPECT_THAT(r.out, HasSubstr("(default 60; 0: never)"));
}

// 8 MiB of "cddb read" sent and none of the replies read: the server reads no more than a
// bounded part of it, and stays small.
TEST(Serve, StaysSmallUnderAClientThatPipelinesAndNeverReads) {
    // Under AddressSanitizer freed memory waits in a quarantine of up to 256 MB, which would
    // count the replies that came and went; a small one leaves what is held.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // One thread, so that what the server holds is its clients' and not its loops' own.
    const Server server({"--threads", "1"},
                        {"ASAN_OPTIONS=" + std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "quarantine_size_mb=1"});
    ASSERT_NE(server.address, "");
    Peer c(server.address);
    ASSERT_THAT(c.ReadLine(), StartsWith("201 "));
    ASSERT_TRUE(c.Send("cddb hello me here client 1.0\r\n"));
    ASSERT_THAT(c.ReadLine(), StartsWith("200 "));
    // Measured after the greeting and the hello, so what the connection itself costs is already in
    // the baseline.
    const long before = ResidentKb(server.pid());
    std::string commands;
    while (commands.size() < 8u << 20) commands += "cddb read rock 6809320a\r\n";
    // In slices, the memory looked at after each, for at most 3 s; a stall of 300 ms says
    // the server reads no more.
    std::size_t sent = 0;
    long peak = 0;
    // 8 MiB go out in slices of 256 KiB, so there are 32 of them at most. A slice of which nothing
    // was accepted ends the loop, because then the server has stopped reading and the buffers
    // between the two are full. The clock bounds the case where it goes on reading slowly.
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
         sent < commands.size() && std::chrono::steady_clock::now() < end;) {
        const std::size_t n = c.SendSome(std::string_view(commands).substr(sent, 256 * 1024), std::chrono::milliseconds(300));
        sent += n;
        peak = std::max(peak, ResidentKb(server.pid()));
        if (n == 0) break;
    }
    for (int i = 0; i < 20; ++i) {  // the server's time to do what it will with what it took
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        peak = std::max(peak, ResidentKb(server.pid()));
    }
    std::printf("resident %ld kB before, %ld kB at most after %zu bytes of commands\n", before, peak, sent);
    // ResidentKb gives 0 when the value cannot be read. Without this check two zeros would pass as
    // no growth at all.
    EXPECT_GT(before, 0);
    // What it grows by, not what it holds: a server on many threads starts larger under the
    // sanitizers, while one that read every command would hold their replies, hundreds of MB.
    EXPECT_LT(peak - before, 16 * 1024);
}

// The server started with few descriptors: once they are all in use the next client waits
// unanswered, and is greeted when others leave.
TEST(Serve, GreetsAgainOnceDescriptorsAreBack) {
    // An optional lets the server be started inside the block and live on after it. The child
    // keeps the limit of 32 descriptors it was born with, while the test gets its own back, which
    // it needs for up to 40 connections.
    std::optional<Server> server;
    {
        const SoftLimit limit(RLIMIT_NOFILE, 32);
        ASSERT_TRUE(limit.lowered());
        server.emplace();
    }
    ASSERT_NE(server->address, "");
    {
        // The sanitizers probe memory through a pipe the first time they check some calls
        // (the server's on a client leaving among them), and with no descriptor left that
        // probe fails: a client that comes and goes first makes those checks beforehand.
        Peer once(server->address);
        ASSERT_THAT(once.ReadLine(), StartsWith("201 "));
    }
    // Gives the server time to notice that the first client has left and to close its end, so that
    // descriptor is free again when the count begins.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<std::unique_ptr<Peer>> peers;
    std::size_t greeted = 0;
    // Connects clients until one is not greeted. That one remains last in the list as the client
    // that waits. The first gets up to 5 s for its greeting, later ones 500 ms, so running out of
    // descriptors is noticed soon. The 40 tries exceed the limit of 32, so a server under that
    // limit cannot greet them all.
    while (peers.size() < 40) {
        peers.push_back(std::make_unique<Peer>(server->address));
        ASSERT_TRUE(peers.back()->connected());  // the handshake is the kernel's, backlog or not
        if (peers.back()->ReadLine(std::chrono::milliseconds(greeted ? 500 : 5000)).rfind("201 ", 0) != 0) break;
        ++greeted;
    }
    ASSERT_LT(greeted, 40u) << "the server never ran out of descriptors: nothing tested";
    EXPECT_GE(greeted, 10u);
    // Taken out of the list before it is cleared, as clearing closes the connections it holds. The
    // waiting client must stay connected while the greeted ones leave, since it is the one whose
    // greeting is timed.
    std::unique_ptr<Peer> waiting = std::move(peers.back());
    peers.clear();  // the greeted leave
    const auto freed = std::chrono::steady_clock::now();
    EXPECT_THAT(waiting->ReadLine(), StartsWith("201 ")) << "the listener gave up";
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - freed).count();
    std::printf("%zu greeted, the next one %lld ms after they left\n", greeted, static_cast<long long>(ms));
    EXPECT_LT(ms, 2000);
    Peer next(server->address);
    EXPECT_THAT(next.ReadLine(), StartsWith("201 "));
}

// The first client takes the only place, so the second is told so with the numbers and cut off.
// The first then says nothing and is dropped for being idle, which makes room for the third. The
// clock started before it connected, and the 900 ms allow a little slack under the one second of
// --idle.
TEST(Serve, MaxClientsAndIdle) {
    const Server server({"--max-clients", "1", "--idle", "1"});
    ASSERT_NE(server.address, "");
    const auto start = std::chrono::steady_clock::now();
    Peer a(server.address);
    EXPECT_THAT(a.ReadLine(), StartsWith("201 "));
    Peer b(server.address);
    EXPECT_EQ(b.ReadLine(), "433 No connections allowed: 1 users allowed, 1 currently active.\r\n");
    EXPECT_TRUE(b.Ends(std::chrono::seconds(3)));
    EXPECT_TRUE(a.Ends(std::chrono::seconds(4))) << "silent past --idle 1";
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    Peer c(server.address);
    EXPECT_THAT(c.ReadLine(), StartsWith("201 ")) << "room again";
}

using tracklore::kMaxEntryBytes;

// The sample entry of the harbour-lights disc padded with one comment line, so that its
// read reply (status line, CR LF ends, closing ".") takes `reply` bytes.
std::string SampleEntryOfReply(std::size_t reply) {
    const std::string sample = ReadWholeFile(std::filesystem::path(TRACKLORE_SOURCE_DIR) / "examples/cddb/rock/6809320a");
    const std::string status = "210 rock 6809320a CD database entry follows (until terminating `.')\r\n";
    // Counts what the reply would take without padding: the status line, 3 bytes for the closing
    // "." with its line end, and for every line its own length plus 2, as the single newline in
    // the file is sent as CR LF. The sample must end with a newline, or its last line would not be
    // counted.
    std::size_t base = status.size() + 3;
    for (std::size_t start = 0, nl; (nl = sample.find('\n', start)) != std::string::npos; start = nl + 1)
        base += nl - start + 2;
    // The added line takes its padding plus 3 bytes, one for "#" and two for the line end, so the
    // padding is reply - base - 3. The numbers are unsigned: a reply smaller than base + 3 would
    // wrap round to a huge length, so callers must ask for more than the sample needs.
    return sample + "#" + std::string(reply - base - 3, 'x') + "\n";
}

// A mirror: import, then serve the file; the tool looks the disc up over both protocols,
// with its entry one byte short of the bound and at it. One byte more is refused by the
// import, and a reply that long is refused by the client.
TEST_F(Lookup, MirrorServesEntriesUpToTheBoundOverBothProtocols) {
    const TempDir dir;
    // One below the bound, at it and one above. The first two must be imported, served and read
    // over both protocols. The last must already fail in the import, which exits with 1 and leaves
    // no database behind, as it was the only entry.
    for (const std::size_t size : {kMaxEntryBytes - 1, kMaxEntryBytes, kMaxEntryBytes + 1}) {
        const std::filesystem::path folder = dir.path() / std::to_string(size);
        std::filesystem::create_directories(folder / "rock");
        std::ofstream(folder / "rock" / "6809320a", std::ios::binary) << SampleEntryOfReply(size);
        const std::string db = (dir.path() / (std::to_string(size) + ".db")).string();
        const Outcome imported = RunTool({"import", "--database", db, folder.string()});
        ASSERT_EQ(imported.status, size > kMaxEntryBytes ? 1 : 0) << imported.err;
        if (size > kMaxEntryBytes) {
            EXPECT_THAT(imported.err, HasSubstr("its reply would take 1048577 bytes, over the 1048576"));
            EXPECT_THAT(imported.err, HasSubstr("nothing could be read"));
            EXPECT_FALSE(std::filesystem::exists(db));
            continue;
        }
        const Server cddbp({}, {}, db);
        const Server http({"--http"}, {}, db);
        for (const std::string& server : {cddbp.address, http.address}) {
            const Outcome r = RunTool({"lookup", "--image", path, "--server", server});
            EXPECT_EQ(r.status, 0) << size << " " << server << ": " << r.err;
            EXPECT_THAT(r.out, StartsWith("Artist: The Tracklore Ensemble\n")) << size << " " << server;
        }
    }
    // The client's side of +1: a reply of one byte more than the bound.
    const std::string status = "210 rock 6809320a CD database entry follows (until terminating `.')\r\n";
    // The reply is the status line, the long line with its CR LF, and the closing 3 bytes. The
    // status line has 69 bytes, so for a reply of 1048577 the long line is 1048577 - 69 - 2 - 3 =
    // 1048503. Over the two protocols different parts notice the excess, hence the two messages
    // allowed.
    const std::string huge = std::to_string(kMaxEntryBytes + 1 - status.size() - 2 - 3);
    for (const std::vector<std::string>& options : {std::vector<std::string>{"--huge-line", huge},
                                                   std::vector<std::string>{"--huge-line", huge, "--http"}}) {
        const Server server(options);
        const Outcome r = RunTool({"lookup", "--image", path, "--server", server.address});
        EXPECT_EQ(r.status, 5) << server.address;
        EXPECT_THAT(r.err, ::testing::AnyOf(HasSubstr("a response body over 1048576 bytes"),
                                            HasSubstr("a reply longer than 1048576 bytes")))
            << server.address;
    }
}

// tracklore import on the command line: what it says, and a broken archive that leaves
// the old database as it was.
TEST(Import, SaysWhatItDidAndLeavesTheOldFileOnFailure) {
    const TempDir dir;
    const std::string db = (dir.path() / "mirror.db").string();
    const Outcome first = RunTool({"import", "--database", db, std::string(TRACKLORE_SOURCE_DIR) + "/examples/cddb"});
    EXPECT_EQ(first.status, 0) << first.err;
    // The summary goes to standard error and standard output stays empty, so the command can stand
    // in a pipeline without adding to it. With -q, further down, a successful import says nothing
    // at all.
    EXPECT_THAT(first.err, HasSubstr("tracklore import: 4 entries into " + db + " (4 in the database, 0 skipped)"));
    EXPECT_EQ(first.out, "");
    const std::string before = ReadWholeFile(db);
    // The length 4 is given because the fourth byte is zero, and a string made from the literal
    // alone would end before it. The start looks like a compressed file and the rest is not, so
    // the import gets as far as unpacking before it fails.
    std::ofstream(dir.path() / "broken.tar.gz", std::ios::binary) << std::string("\x1f\x8b\x08\x00", 4) + "garbage";
    const Outcome broken = RunTool({"import", "--database", db, (dir.path() / "broken.tar.gz").string()});
    EXPECT_EQ(broken.status, 1);
    EXPECT_THAT(broken.err, HasSubstr("broken.tar.gz: "));
    EXPECT_THAT(broken.err, HasSubstr("nothing changed: " + db + " is as it was"));
    // Compares the database byte for byte with its earlier state, so a failed import may not leave
    // even a harmless change. The text file tried afterwards ends with 2, like any other database
    // that serve cannot use.
    EXPECT_EQ(ReadWholeFile(db), before);
    const Outcome quiet = RunTool({"import", "-q", "--database", db, std::string(TRACKLORE_SOURCE_DIR) + "/examples/cddb"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
    std::ofstream(dir.path() / "notours.db") << "a text file";
    const Outcome foreign = RunTool({"serve", (dir.path() / "notours.db").string()});
    EXPECT_EQ(foreign.status, 2);
    EXPECT_THAT(foreign.err, HasSubstr("notours.db: not a database (not an SQLite file)"));
}

// An IPv6 listener is printed as --server takes it back: in brackets.
TEST_F(Lookup, Ipv6ListenerIsPrintedInBrackets) {
    const Server server({"--host", "::1"});
    // An empty address means that the server did not start. On a machine without IPv6 that is
    // expected, so the test is skipped and does not fail.
    if (server.address.empty()) GTEST_SKIP() << "no IPv6 loopback here";
    // The brackets keep the colons of the address apart from the one before the port. The printed
    // form is then handed to --server unchanged, which shows that the tool accepts what it prints.
    EXPECT_THAT(server.address, ::testing::MatchesRegex(R"(\[::1\]:[0-9]+)"));
    const Outcome r = RunTool({"lookup", "--image", path, "--server", server.address});
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(Cli, LookupAndServeUsageErrors) {
    struct Row {
        std::vector<std::string> args;
        std::vector<std::string> env;
        const char* message;
    };
    // Most lookup rows name no disc, yet they must end with 2 and not with the 3 of an unreadable
    // drive, so options and settings are judged before the disc is read. A bad setting is named in
    // the message together with its value, so the user knows where it came from.
    for (const Row& row : {
             Row{{"lookup", "--server", "a:b:c"}, {}, "is not HOST[:PORT]"},
             Row{{"lookup", "--server", "ftp://example.org"}, {}, "or http://HOST[:PORT][/PATH]"},
             Row{{"lookup", "--server", "http://"}, {}, "is not HOST[:PORT]"},
             Row{{"lookup", "--server", "me@127.0.0.1:8880"}, {}, "(no USER@ in it: TRACKLORE_EMAIL names the user)"},
             Row{{"lookup", "--server", "http://me@127.0.0.1/"}, {}, "'http://me@127.0.0.1/' is not HOST[:PORT]"},
             Row{{"lookup", "--server", "[me@::1]:8880"}, {}, "is not HOST[:PORT]"},
             Row{{"lookup"}, {"TRACKLORE_SERVER_0=me@127.0.0.1"}, "TRACKLORE_SERVER_0='me@127.0.0.1' is not HOST"},
             Row{{"lookup"}, {"TRACKLORE_EMAIL=me@example.org\r\nquit"}, "TRACKLORE_EMAIL='me@example.org  quit' is not"},
             Row{{"lookup"}, {"TRACKLORE_EMAIL=two words"}, "TRACKLORE_EMAIL='two words' is not an e-mail address"},
             Row{{"lookup"}, {"TRACKLORE_CLIENT=jukebox"}, "TRACKLORE_CLIENT='jukebox' is not NAME VERSION"},
             Row{{"lookup", "--server"}, {}, "--server needs"},
             Row{{"lookup", "--choice", "7"}, {}, "--choice takes 0, 1 or 2"},
             Row{{"lookup", "--match", "0"}, {}, "--match takes a number from 1"},
             Row{{"lookup", "--matches", "--match", "2"}, {}, "--matches lists them all"},
             Row{{"lookup", "--offline", "--refresh"}, {}, "one at a time"},
             Row{{"lookup", "--timeout", "0"}, {}, "--timeout takes whole seconds"},
             Row{{"lookup", "--timeout", "86401"}, {}, "--timeout takes whole seconds from 1 to 86400, not '86401'"},
             Row{{"lookup"}, {"TRACKLORE_SERVER=bad:host:1"}, "TRACKLORE_SERVER='bad:host:1' is not HOST[:PORT]"},
             Row{{"lookup"}, {"TRACKLORE_TIMEOUT=soon"}, "TRACKLORE_TIMEOUT='soon'"},
             Row{{"serve"}, {}, "which database?"},
             Row{{"serve", "/nonexistent-dir"}, {}, "/nonexistent-dir: no such file"},
             Row{{"serve", ".", "--threads", "0"}, {}, "--threads takes a number from 1"},
             Row{{"serve", ".", "--port", "00000000000"}, {}, "--port takes 0 to 65535"},
             Row{{"import"}, {}, "which database? (--database FILE)"},
             Row{{"import", "--database", "x.db"}, {}, "which sources?"},
             Row{{"import", "--database", "x.db", "--database", "y.db", "a.tar"}, {}, "one --database only"},
             Row{{"serve", ".", "--split", "0"}, {}, "--split takes"},
             Row{{"serve", ".", "--close-after", "dance"}, {}, "--close-after takes"},
             Row{{"serve", ".", "--max-clients", "0"}, {}, "--max-clients takes a number from 1"},
             Row{{"serve", ".", "--idle", "soon"}, {}, "--idle takes whole seconds"},
             Row{{"serve", ".", "--idle"}, {}, "--idle needs SECONDS"},
         }) {
        const Outcome r = RunTool(row.args, row.env);
        EXPECT_EQ(r.status, 2) << row.args.back();
        EXPECT_THAT(r.err, HasSubstr(row.message)) << row.args.back();
    }
}

} // namespace
