// The tracklore tool as a user runs it: output, exit status and messages.
#include "support/disc_image.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

extern char** environ;

namespace {

using tracklore::testing::DiscImage;
using tracklore::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

std::string Slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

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
    outcome.out = Slurp(out);
    outcome.err = Slurp(err);
    return outcome;
}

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

} // namespace
