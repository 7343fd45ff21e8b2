// The tracklore tool as a user runs it: output, exit status and messages.
#include "support/disc_image.h"
#include "support/loopback_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>


extern char** environ;

namespace {

using tracklore::testing::DiscImage;
using tracklore::testing::ReadWholeFile;
using tracklore::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the tool with `args`; `env` entries ("NAME=value") are added to the environment.
Outcome RunTool(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    TempDir dir;
    const std::string out = (dir.path() / "out").string(), err = (dir.path() / "err").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    std::vector<std::string> argStrings{TRACKLORE_TOOL};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).rfind("TRACKLORE_", 0) != 0) envStrings.emplace_back(*e);
    // No test reads or fills the user's own cache: each names its cache, or has none.
    const bool cacheGiven = std::any_of(env.begin(), env.end(), [](const std::string& e) {
        return e.rfind("TRACKLORE_CACHE=", 0) == 0;
    });
    if (!cacheGiven) envStrings.emplace_back("TRACKLORE_CACHE=off");
    envStrings.insert(envStrings.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (std::string& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    Outcome outcome;
    pid_t pid = 0;
    if (posix_spawn(&pid, TRACKLORE_TOOL, &actions, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    outcome.out = ReadWholeFile(out);
    outcome.err = ReadWholeFile(err);
    return outcome;
}

// `tracklore serve` in the background for one test, on a port of its own choosing.
class Server {
public:
    // `env` entries ("NAME=value") replace or add to the environment.
    explicit Server(std::vector<std::string> options = {}, const std::vector<std::string>& env = {}) {
        int out[2];
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> args{TRACKLORE_TOOL, "serve", std::string(TRACKLORE_SOURCE_DIR) + "/examples/cddb",
                                      "--port", "0"};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envStrings;
        for (char** e = environ; *e; ++e) {
            const std::string_view entry(*e);
            if (std::none_of(env.begin(), env.end(), [&](const std::string& mine) {
                    return entry.substr(0, entry.find('=') + 1) == mine.substr(0, mine.find('=') + 1);
                }))
                envStrings.emplace_back(entry);
        }
        envStrings.insert(envStrings.end(), env.begin(), env.end());
        std::vector<char*> envp;
        for (std::string& e : envStrings) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, TRACKLORE_TOOL, &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        // The first line says where it listens; wait for it at most ten seconds.
        std::string line;
        pollfd p{out[0], POLLIN, 0};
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
    ~Server() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::string address;  // HOST:PORT, empty when it did not start
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = 0;
};

// A CDDBP server of the test's own that answers with canned replies, for what the real
// one never sends: an entry cut short, text with terminal escapes. One connection,
// bounded waits.
class ScriptedServer {
public:
    explicit ScriptedServer(std::string entryReply,
                            std::string queryReply = "200 rock 6809320a Someone / Something\r\n")
        : entry_(std::move(entryReply)), query_(std::move(queryReply)) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&a), size) != 0 || listen(listener_, 1) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size) != 0)
            return;
        address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
        thread_ = std::thread([this] { Serve(); });
    }
    ~ScriptedServer() {
        if (thread_.joinable()) thread_.join();
        close(listener_);
    }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    std::string address;
    std::string readLine;  // the read command received, once Join has returned

    void Join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    void Serve() {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) return;
        const int c = accept(listener_, nullptr, nullptr);
        if (c < 0) return;
        Write(c, "201 scripted ready\r\n");
        std::string in;
        for (int lines = 0; lines < 10;) {
            pollfd q{c, POLLIN, 0};
            if (poll(&q, 1, 10000) <= 0) break;
            char buffer[512];
            const ssize_t n = read(c, buffer, sizeof buffer);
            if (n <= 0) break;
            in.append(buffer, static_cast<std::size_t>(n));
            for (std::size_t nl; (nl = in.find('\n')) != std::string::npos; ++lines) {
                const std::string line = in.substr(0, nl);
                in.erase(0, nl + 1);
                if (line.rfind("cddb hello", 0) == 0) Write(c, "200 Hello and welcome x@y running z 1.\r\n");
                else if (line.rfind("proto", 0) == 0) Write(c, "201 OK, CDDB protocol level now: 6\r\n");
                else if (line.rfind("cddb query", 0) == 0) Write(c, query_);
                else if (line.rfind("cddb read", 0) == 0) {
                    readLine = line;
                    Write(c, entry_);
                    close(c);  // the entry's reply is the last thing this server says
                    return;
                }
            }
        }
        close(c);
    }
    static void Write(int c, const std::string& text) {
        if (write(c, text.data(), text.size()) < 0) return;
    }

    std::string entry_;
    std::string query_;
    int listener_ = -1;
    std::thread thread_;
};

class Discid : public ::testing::Test {
protected:
    DiscImage image{"two.cue"};
    std::string path = image.path().string();
};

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

TEST_F(Discid, PrintsJson) {
    const Outcome r = RunTool({"discid", "--image", path, "--json"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "{\"disc\":\"0a01cf02\",\"discid\":\"0a01cf02\",\"tracks\":2,\"offsets\":[150,16142],\"leadout\":34933,"
                     "\"seconds\":465,\"query\":\"cddb query 0a01cf02 2 150 16142 465\"}\n");
}

TEST_F(Discid, DefaultDriveFollowsItsSetting) {
    const Outcome r = RunTool({"discid"}, {"TRACKLORE_DRIVE_D=" + path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "0a01cf02 2 150 16142 465\n");
    const Outcome letter = RunTool({"discid", "--device", "e:"}, {"TRACKLORE_DRIVE_E=" + path});
    EXPECT_EQ(letter.out, "0a01cf02 2 150 16142 465\n");
}

TEST_F(Discid, UnreadableDiscsNameThePathAndTheReason) {
    struct Row {
        std::vector<std::string> args;
        std::string message;
    };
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

TEST_F(Lookup, PrintsJson) {
    const Server server;
    const Outcome r = RunTool({"lookup", "--json", "--image", path}, {"TRACKLORE_SERVER=" + server.address});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, StartsWith("{\"disc\":\"6809320a\",\"discid\":\"6809320a\",\"category\":\"rock\",\"exact\":true,"
                                  "\"artist\":\"The Tracklore Ensemble\",\"album\":\"Harbour Lights\",\"year\":\"2026\","
                                  "\"genre\":\"Rock\",\"tracks\":10,\"titles\":[{\"number\":1,\"title\":\"Lanterns at Low Tide\"},"));
    EXPECT_THAT(r.out, HasSubstr("{\"number\":6,\"title\":\"Tab\\tand Newline\\nEscapes\"}"));
    EXPECT_THAT(r.out, HasSubstr("{\"number\":10,\"title\":\"Last Ferry Home\"}]}\n"));
}

TEST_F(Lookup, VerboseShowsTheExchange) {
    const Server server;
    const Outcome r = RunTool({"lookup", "-v", "--image", path, "--server", server.address},
                              {"TRACKLORE_EMAIL=me@example.org", "TRACKLORE_CLIENT=jukebox 2.0"});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.err, HasSubstr("> cddb hello me example.org jukebox 2.0\n"));
    EXPECT_THAT(r.err, HasSubstr("< 200 Hello and welcome me@example.org running jukebox 2.0"));
    EXPECT_THAT(r.err, HasSubstr("> proto 6\n> cddb query 6809320a"));
    EXPECT_THAT(r.err, HasSubstr("> quit\n"));
}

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
    EXPECT_EQ(overHttp.out, overCddbp.out);
    EXPECT_THAT(overHttp.out, StartsWith("Artist: The Tracklore Ensemble\n"));
    const Outcome verbose = RunTool({"lookup", "-v", "--image", path, "--server", http.address},
                                    {"TRACKLORE_EMAIL=me@example.org"});
    EXPECT_THAT(verbose.err, HasSubstr("> GET /~cddb/cddb.cgi?cmd=cddb+query+6809320a+10+150+"));
    EXPECT_THAT(verbose.err, HasSubstr("&hello=me+example.org+TRACKLORE_FREEWARE+1.0.0&proto=6 HTTP/1.1\n"));
    EXPECT_THAT(verbose.err, ::testing::Not(HasSubstr("< HTTP/"))) << "the exchange shows replies, not HTTP's lines";
    EXPECT_THAT(verbose.err, HasSubstr("* disconnected: found in state done"));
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
        EXPECT_THAT(refused.err, HasSubstr("TRACKLORE_EMAIL"));
        EXPECT_THAT(refused.err, HasSubstr("TRACKLORE_CLIENT"));
        EXPECT_EQ(refused.out, "");
        const Outcome welcome =
            RunTool({"lookup", "--image", path, "--server", server.address}, {"TRACKLORE_CLIENT=jukebox 3.1"});
        EXPECT_EQ(welcome.status, 0) << server.address << ": " << welcome.err;
    }
}

// An entry the connection cut is lost data: no output, exit 5, and a message that says so.
TEST_F(Lookup, EntryCutShortIsNotPrinted) {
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

// Server text never reaches the terminal raw: an escape sequence in a title could clear
// the screen or retitle the window.
TEST_F(Lookup, ControlCharactersOfTheServerAreNotPrinted) {
    ScriptedServer server("210 rock 6809320a CD database entry follows (until terminating `.')\r\n"
                          "DTITLE=Evil\x1b]0;owned\x07 / \x1b[2JAlbum\r\nDYEAR=20\x1b[1m26\r\nDGENRE=Ro\x08ck\r\n"
                          "TTITLE0=One\x1b[31m\r\n.\r\n");
    const Outcome r = RunTool({"lookup", "--image", path, "--server", server.address});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char c : r.out) {
        const auto u = static_cast<unsigned char>(c);
        EXPECT_TRUE(u >= 0x20 || c == '\n') << "control character " << static_cast<int>(u) << " in " << r.out;
    }
    EXPECT_THAT(r.out, HasSubstr("Artist: Evil ]0;owned \n"));
}

// --- Matches ---------------------------------------------------------------------------------

class Matches : public ::testing::Test {
protected:
    DiscImage shortWaves{"examples/discs/short-waves.cue"};
    DiscImage harbour{"examples/discs/harbour-lights.cue"};
    static constexpr const char* kEntry = "210 misc 6a09320a CD database entry follows (until terminating `.')\r\n"
                                          "DTITLE=The Tracklore Ensemble / Harbour Lights (Other Pressing)\r\n"
                                          "TTITLE0=One\r\n.\r\n";
};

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
    ScriptedServer server(kEntry, "211 Found inexact matches, list follows (until terminating `.')\r\n"
                                  "\r\n"
                                  "rock\r\n"
                                  "misc 6a09320a The Tracklore Ensemble / Harbour Lights (Other Pressing)\r\n.\r\n");
    const Outcome r = RunTool({"lookup", "--json", "--image", harbour.path().string(), "--server", server.address});
    server.Join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, StartsWith("{\"disc\":\"6809320a\",\"discid\":\"6a09320a\",\"category\":\"misc\",\"exact\":false,"));
    EXPECT_EQ(server.readLine, "cddb read misc 6a09320a\r") << "the first well-formed row";
    ScriptedServer again(kEntry, "211 Found inexact matches, list follows (until terminating `.')\r\n"
                                 "misc 6a09320a Other\r\n.\r\n");
    const Outcome text = RunTool({"lookup", "--image", harbour.path().string(), "--server", again.address});
    EXPECT_THAT(text.out, HasSubstr("Match:  inexact, the closest the server has to disc 6809320a\n"));
}

TEST_F(Matches, NotFoundWithJsonStillPrintsAnObject) {
    const Server server;
    const DiscImage other("one.cue");
    const Outcome r = RunTool({"lookup", "--json", "--image", other.path().string(), "--server", server.address});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "{\"disc\":\"0209a301\",\"discid\":null,\"category\":null,\"exact\":null,\"artist\":null,"
                     "\"album\":null,\"year\":null,\"genre\":null,\"tracks\":null,\"titles\":null}\n");
}

// --- The cache -------------------------------------------------------------------------------

class Cache : public ::testing::Test {
protected:
    TempDir cache;
    DiscImage harbour{"examples/discs/harbour-lights.cue"};
    std::string disc = harbour.path().string();
    std::string setting = "TRACKLORE_CACHE=" + cache.path().string();

    // A server address where nobody listens any more.
    static std::string Gone() {
        const Server server;
        return server.address;
    }
};

TEST_F(Cache, ByTable) {
    const Server server;
    const Outcome miss = RunTool({"lookup", "--offline", "--image", disc}, {setting});
    EXPECT_EQ(miss.status, 1) << "not cached yet";
    EXPECT_THAT(miss.err, HasSubstr("is not in the cache"));

    const Outcome first = RunTool({"lookup", "-v", "--image", disc, "--server", server.address}, {setting});
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_THAT(first.err, HasSubstr("* stored in the cache in"));
    EXPECT_TRUE(std::filesystem::is_regular_file(cache.path() / "rock" / "6809320a"));

    const Outcome hit = RunTool({"lookup", "-v", "--image", disc, "--server", Gone()}, {setting});
    EXPECT_EQ(hit.status, 0) << hit.err;
    EXPECT_EQ(hit.out, first.out) << "the same answer without the server";
    EXPECT_THAT(hit.err, ::testing::Not(HasSubstr("* connecting")));
    EXPECT_THAT(hit.err, HasSubstr("* answered from the cache in"));

    const Outcome offline = RunTool({"lookup", "--offline", "--json", "--image", disc}, {setting});
    EXPECT_EQ(offline.status, 0);
    EXPECT_THAT(offline.out, HasSubstr("\"artist\":\"The Tracklore Ensemble\""));

    // An entry changed in the cache is what the cache answers, until --refresh asks again.
    std::string stored = ReadWholeFile(cache.path() / "rock" / "6809320a");
    stored.replace(stored.find("DTITLE=The Tracklore Ensemble"), 29, "DTITLE=Somebody Else");
    std::ofstream(cache.path() / "rock" / "6809320a", std::ios::binary) << stored;
    EXPECT_THAT(RunTool({"lookup", "--image", disc}, {setting}).out, StartsWith("Artist: Somebody Else\n"));
    const Outcome refreshed = RunTool({"lookup", "--refresh", "--image", disc, "--server", server.address}, {setting});
    EXPECT_EQ(refreshed.out, first.out);
    EXPECT_THAT(ReadWholeFile(cache.path() / "rock" / "6809320a"), HasSubstr("DTITLE=The Tracklore Ensemble"));

    const Outcome refreshGone = RunTool({"lookup", "--refresh", "--image", disc, "--server", Gone()}, {setting});
    EXPECT_EQ(refreshGone.status, 4) << "--refresh asks the server even when the cache holds the disc";

    const Outcome off = RunTool({"lookup", "--image", disc, "--server", Gone()}, {"TRACKLORE_CACHE=off"});
    EXPECT_EQ(off.status, 4) << "off: no cache at all";
    EXPECT_EQ(RunTool({"lookup", "--offline", "--image", disc}, {"TRACKLORE_CACHE=off"}).status, 2);
}

// Nothing a server says becomes a path outside the cache.
TEST_F(Cache, HostileCategoriesAreNotStored) {
    ScriptedServer server("210 ../../x 6809320a CD database entry follows (until terminating `.')\r\n"
                          "DTITLE=A / B\r\nTTITLE0=One\r\n.\r\n",
                          "200 ../../x 6809320a A / B\r\n");
    const Outcome r = RunTool({"lookup", "-v", "--image", disc, "--server", server.address}, {setting});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("* not stored in the cache: '../../x' is not one of freedb's eleven categories"));
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::is_empty(cache.path(), ec));
    EXPECT_FALSE(std::filesystem::exists(cache.path().parent_path().parent_path() / "x", ec));
}

using Peer = tracklore::testing::LoopbackClient;

// The resident memory of a process, from /proc; 0 when it cannot be read.
long ResidentKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// This process's soft descriptor limit lowered while it lives, for the children it starts.
class SoftDescriptorLimit {
public:
    explicit SoftDescriptorLimit(rlim_t limit) {
        if (getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
        rlimit lower = saved_;
        lower.rlim_cur = std::min(limit, saved_.rlim_cur);
        lowered_ = setrlimit(RLIMIT_NOFILE, &lower) == 0;
    }
    ~SoftDescriptorLimit() {
        if (lowered_) setrlimit(RLIMIT_NOFILE, &saved_);
    }
    SoftDescriptorLimit(const SoftDescriptorLimit&) = delete;
    SoftDescriptorLimit& operator=(const SoftDescriptorLimit&) = delete;
    bool lowered() const { return lowered_; }

private:
    rlimit saved_{};
    bool lowered_ = false;
};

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
    const Server server({}, {"ASAN_OPTIONS=" + std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "quarantine_size_mb=1"});
    ASSERT_NE(server.address, "");
    Peer c(server.address);
    ASSERT_THAT(c.ReadLine(), StartsWith("201 "));
    ASSERT_TRUE(c.Send("cddb hello me here client 1.0\r\n"));
    ASSERT_THAT(c.ReadLine(), StartsWith("200 "));
    const long before = ResidentKb(server.pid());
    std::string commands;
    while (commands.size() < 8u << 20) commands += "cddb read rock 6809320a\r\n";
    // In slices, the memory looked at after each, for at most 3 s; a stall of 300 ms says
    // the server reads no more.
    std::size_t sent = 0;
    long peak = 0;
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
         sent < commands.size() && std::chrono::steady_clock::now() < end;) {
        const std::size_t n = c.SendSome(std::string_view(commands).substr(sent, 256 * 1024), std::chrono::milliseconds(300));
        sent += n;
        peak = std::max(peak, ResidentKb(server.pid()));
        if (n == 0) break;
    }
    for (int i = 0; i < 6; ++i) {  // the server's time to do what it will with what it took
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        peak = std::max(peak, ResidentKb(server.pid()));
    }
    std::printf("resident %ld kB before, %ld kB at most after %zu bytes of commands\n", before, peak, sent);
    EXPECT_GT(before, 0);
    EXPECT_LT(peak, 64 * 1024);
}

// The server started with few descriptors: once they are all in use the next client waits
// unanswered, and is greeted when others leave.
TEST(Serve, GreetsAgainOnceDescriptorsAreBack) {
    std::optional<Server> server;
    {
        const SoftDescriptorLimit limit(32);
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
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<std::unique_ptr<Peer>> peers;
    std::size_t greeted = 0;
    while (peers.size() < 40) {
        peers.push_back(std::make_unique<Peer>(server->address));
        ASSERT_TRUE(peers.back()->connected());  // the handshake is the kernel's, backlog or not
        if (peers.back()->ReadLine(std::chrono::milliseconds(greeted ? 500 : 5000)).rfind("201 ", 0) != 0) break;
        ++greeted;
    }
    ASSERT_LT(greeted, 40u) << "the server never ran out of descriptors: nothing tested";
    EXPECT_GE(greeted, 10u);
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

TEST(Cli, LookupAndServeUsageErrors) {
    struct Row {
        std::vector<std::string> args;
        std::vector<std::string> env;
        const char* message;
    };
    for (const Row& row : {
             Row{{"lookup", "--server", "a:b:c"}, {}, "is not HOST[:PORT]"},
             Row{{"lookup", "--server", "ftp://example.org"}, {}, "or http://HOST[:PORT][/PATH]"},
             Row{{"lookup", "--server", "http://"}, {}, "is not HOST[:PORT]"},
             Row{{"lookup"}, {"TRACKLORE_EMAIL=me@example.org\r\nquit"}, "TRACKLORE_EMAIL='me@example.org  quit' is not"},
             Row{{"lookup"}, {"TRACKLORE_EMAIL=two words"}, "TRACKLORE_EMAIL='two words' is not an e-mail address"},
             Row{{"lookup"}, {"TRACKLORE_CLIENT=jukebox"}, "TRACKLORE_CLIENT='jukebox' is not NAME VERSION"},
             Row{{"lookup", "--server"}, {}, "--server needs"},
             Row{{"lookup", "--choice", "7"}, {}, "--choice takes 0, 1 or 2"},
             Row{{"lookup", "--match", "0"}, {}, "--match takes a number from 1"},
             Row{{"lookup", "--matches", "--match", "2"}, {}, "--matches lists them all"},
             Row{{"lookup", "--offline", "--refresh"}, {}, "one at a time"},
             Row{{"lookup", "--timeout", "0"}, {}, "--timeout takes whole seconds"},
             Row{{"lookup"}, {"TRACKLORE_SERVER=bad:host:1"}, "TRACKLORE_SERVER='bad:host:1' is not HOST[:PORT]"},
             Row{{"lookup"}, {"TRACKLORE_TIMEOUT=soon"}, "TRACKLORE_TIMEOUT='soon'"},
             Row{{"serve"}, {}, "which directory?"},
             Row{{"serve", "/nonexistent-dir"}, {}, "is not a directory"},
             Row{{"serve", ".", "--split", "0"}, {}, "--split takes"},
             Row{{"serve", ".", "--close-after", "dance"}, {}, "--close-after takes"},
             Row{{"serve", ".", "--max-clients", "0"}, {}, "--max-clients takes a number from 1"},
             Row{{"serve", ".", "--idle", "soon"}, {}, "--idle takes whole seconds"},
             Row{{"serve", ".", "--idle"}, {}, "--idle needs a value"},
         }) {
        const Outcome r = RunTool(row.args, row.env);
        EXPECT_EQ(r.status, 2) << row.args.back();
        EXPECT_THAT(r.err, HasSubstr(row.message)) << row.args.back();
    }
}

} // namespace
