// The tracklore tool as a user runs it: output, exit status and messages.
#include "support/disc_image.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>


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
    explicit Server(std::vector<std::string> options = {}) {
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
        if (posix_spawn(&pid_, TRACKLORE_TOOL, &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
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

private:
    pid_t pid_ = 0;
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
    EXPECT_EQ(r.out, "{\"discid\":\"0a01cf02\",\"tracks\":2,\"offsets\":[150,16142],\"leadout\":34933,"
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
    EXPECT_THAT(r.out, StartsWith("{\"discid\":\"6809320a\",\"category\":\"rock\",\"artist\":\"The Tracklore Ensemble\","
                                  "\"album\":\"Harbour Lights\",\"year\":\"2026\",\"genre\":\"Rock\",\"tracks\":["
                                  "{\"number\":1,\"title\":\"Lanterns at Low Tide\"},"));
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
             Row{{"lookup", "--timeout", "0"}, {}, "--timeout takes whole seconds"},
             Row{{"lookup"}, {"TRACKLORE_SERVER=bad:host:1"}, "TRACKLORE_SERVER='bad:host:1' is not HOST[:PORT]"},
             Row{{"lookup"}, {"TRACKLORE_TIMEOUT=soon"}, "TRACKLORE_TIMEOUT='soon'"},
             Row{{"serve"}, {}, "which directory?"},
             Row{{"serve", "/nonexistent-dir"}, {}, "is not a directory"},
             Row{{"serve", ".", "--split", "0"}, {}, "--split takes"},
             Row{{"serve", ".", "--close-after", "dance"}, {}, "--close-after takes"},
         }) {
        const Outcome r = RunTool(row.args, row.env);
        EXPECT_EQ(r.status, 2) << row.args.back();
        EXPECT_THAT(r.err, HasSubstr(row.message)) << row.args.back();
    }
}

} // namespace
