// The control core against hand-driven host services: its surface, the dialogue and the
// lifecycle of a lookup, reply by reply.
#include "control/cddb.h"
#include "control/fake/fake_services.h"
#include "control/settings.h"
#include "support/control_host.h"
#include "support/disc_image.h"
#include "disc/fake/scripted_device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>

namespace tracklore {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// The first line of an entry as the server answers 'cddb read', without its line end, which Crlf
// or the test adds. The code 210 also opens a list of exact matches when it answers 'cddb query',
// as MatchListsReadTheFirst shows, so its meaning comes from the command it answers and not from
// the number alone.
constexpr const char* kEntryStatus = "210 rock 7a0b4c09 CD database entry follows (until terminating `.')";

// Nothing here runs by itself: a test plays the server, the clock and the host. Accept, Deliver,
// PeerCloses and Fire call into the control and return once it has reacted, so the expectations on
// the next line already see the result. What the control did is read from log (order of calls),
// socket.sent (commands) and host (events and their texts).
class Control : public ::testing::Test, public testing::ControlHost {
public:  // the tables' lambdas drive the services too
    // Declared first because the fakes below take a reference to it as they are built. Socket,
    // timer and host share this one list, which is what lets a test check the order between a
    // socket call and a host event.
    fake::Log log;
    fake::ScriptedSocket socket{log};
    fake::ManualTimer timer{log};
    fake::ScriptedDevice device = TwoTrackDisc();
    // Services() is called while the fixture is still being built and hands over socket, timer and
    // device, so these must stay declared above control. The other services come from a base class
    // and exist by then.
    CDDB control{Services()};
    fake::RecordingEvents host{log};

    ControlServices Services() { return ServicesWith(socket, timer, device); }

    // Each number holds minutes in its low byte, then seconds, then frames. 0x000200 is 0:02.00,
    // frame 150; 0x112303 is 3:35.17, so (215 * 75) + 17 = 16142. The last track's 0x280A04 is
    // 4:10.40, 18790 frames, so the disc ends at frame 34932, which is 465 whole seconds. The
    // digits of the start seconds 2 and 215 sum to 10 (0a), 465 - 2 = 463 is 01cf, and two tracks
    // give 02: the disc id 0a01cf02 that the tests expect.
    static fake::ScriptedDevice TwoTrackDisc() {
        fake::ScriptedDevice d;
        d.trackCount = 2;
        d.starts = {0x000200, 0x112303};
        d.lastLength = 0x280A04;
        d.record = false;
        return d;
    }

    // A new control has an empty drive letter, so "D" is put here to give the tests a known drive.
    // The host is advised first of all, which makes it the first sink to get an event when a test
    // adds a second.
    void SetUp() override {
        control.Advise(&host);
        control.DriveLetter("D");
    }

    // Connect, connection up, greeting and hello reply: the query has gone out.
    void Greeted() {
        // The socket must be free and the previous lookup over, or Connect returns false. A failed
        // ASSERT leaves just this helper, not the test that called it. In a loop, end the round's
        // lookup before calling this again.
        ASSERT_TRUE(control.Connect(0));
        socket.Accept();
        socket.Deliver("201 test server ready\r\n");
        socket.Deliver("200 Hello and welcome STUDIO@192.0.2.10 running TRACKLORE_FREEWARE 1.0.0.\r\n");
        // The hello, the proto and the query are dropped from the record, so that a test names
        // just what its own replies cause.
        socket.sent.clear();
        log.clear();
    }

    // ... and the proto and query replies: the read of rock 7a0b4c09 has gone out.
    void Asked() {
        Greeted();
        // Both replies come in one piece: the first answers proto and the second answers the
        // query, which went out together. The id 7a0b4c09 differs from the 0a01cf02 computed from
        // the drive, so a test can tell the server's id from the disc's own.
        socket.Deliver("201 OK, CDDB protocol level now: 6\r\n200 rock 7a0b4c09 The Example Band / First Album\r\n");
        socket.sent.clear();
        log.clear();
    }

    // Puts a line end after each line, the last one too, so the result is made of whole lines. A
    // test that needs a cut or unfinished line has to build its text by hand.
    static std::string Crlf(const std::vector<std::string>& lines) {
        std::string text;
        for (const auto& l : lines) text += l + "\r\n";
        return text;
    }
};

// --- Surface: DriveLetter, saved state, titles, About -------------------------------

TEST_F(Control, DriveLetterKeepsTheFirstCharacterAsItIs) {
    struct Row {
        const char* put;
        const char* get;
    };
    // The rows fix what is not done: "e:\" gives "e", not made upper case, and " x" gives the
    // space, not trimmed. The first character is a UTF-8 one: for the two letters written as C3
    // A9, both bytes are kept, where cutting at one byte would leave broken text.
    for (const Row& row : {Row{"e:\\", "e"}, Row{"", ""}, Row{"EF", "E"}, Row{"\xC3\xA9t\xC3\xA9", "\xC3\xA9"},
                           Row{" x", " "}}) {
        control.DriveLetter(row.put);
        EXPECT_EQ(control.DriveLetter(), row.get) << row.put;
    }
}

TEST_F(Control, SavedStateHasOnePropertyWithDefaultD) {
    fake::MemoryPropertyBag bag;
    control.Save(bag);  // "D" is the default: nothing written
    EXPECT_THAT(bag.writes, IsEmpty());

    // Built from the same fakes as control but without SetUp's "D", to see the state a control has
    // before a host puts or loads anything.
    CDDB fresh({socket, timer, device, box, computer, settings});
    EXPECT_EQ(fresh.DriveLetter(), "");  // initialised as new: empty until set
    fresh.Load(bag);                     // no key: "D"
    EXPECT_EQ(fresh.DriveLetter(), "D");

    // Empty is not the default, so it has to be written: were it left out like "D", the Load that
    // follows would find no key and turn it into "D".
    fresh.DriveLetter("");
    fresh.Save(bag);
    EXPECT_THAT(bag.writes, ElementsAre("DriveLetter="));
    fresh.Load(bag);
    EXPECT_EQ(fresh.DriveLetter(), "");

    // Load does not cut as the setter does: "EF" put through DriveLetter gives "E", while the same
    // text from the bag stays "EF".
    bag.values["DriveLetter"] = "EF";  // stored text loads whole
    fresh.Load(bag);
    EXPECT_EQ(fresh.DriveLetter(), "EF");
}

TEST_F(Control, FailingPropertyBagReachesTheCaller) {
    fake::MemoryPropertyBag bag;
    bag.failing = true;
    // The bag's exception passes through Load, and the letter that SetUp put is still there
    // afterwards: a failed load changes nothing.
    EXPECT_THROW(control.Load(bag), Failure);
    EXPECT_EQ(control.DriveLetter(), "D");
}

TEST_F(Control, TitlesBeforeAnyEntry) {
    // GetTrackCount gives the highest title index, not how many titles there are, so 0 means
    // either no entry or an entry with one title. TrackTitles().has_value() tells the two apart.
    EXPECT_EQ(control.GetTrackCount(), 0);
    EXPECT_EQ(control.GetTrackName(0), std::nullopt);
    EXPECT_EQ(control.GetTrackName(-1), std::nullopt);
}

TEST_F(Control, AboutShowsVersionAndDate) {
    control.About();
    EXPECT_THAT(box.shown, ElementsAre(fake::RecordingMessageBox::Shown{"Version 1.0.0\r\nJune 24, 2000", 64, "Tracklore"}));
}

// The device's calls are counted to show who opens the drive. With "D" set, QueryCD runs once and
// "open D:" is there once, so QueryText and DiscIdText answer from what QueryCD left. With the
// letter emptied, the name opened is just ":", and the query comes out the same because the
// scripted device has the same disc.
TEST_F(Control, QueryCdReadsTheDriveEachTime) {
    device.record = true;
    EXPECT_EQ(control.QueryCD(), "cddb query 0a01cf02 2 150 16142 465");
    EXPECT_EQ(control.QueryText(), "cddb query 0a01cf02 2 150 16142 465");
    EXPECT_EQ(control.DiscIdText(), "0a01cf02");
    control.DriveLetter("");
    EXPECT_EQ(control.QueryCD(), "cddb query 0a01cf02 2 150 16142 465");
    EXPECT_EQ(std::count(device.calls.begin(), device.calls.end(), "open D:"), 1);
    EXPECT_EQ(std::count(device.calls.begin(), device.calls.end(), "open :"), 1);
}

// --- Connect -------------------------------------------------------------------------

TEST_F(Control, DriveNotReadyShowsOneMessageAndTouchesNoSocket) {
    device.refuseOpen = true;
    EXPECT_FALSE(control.Connect(0));
    EXPECT_THAT(box.shown, ElementsAre(fake::RecordingMessageBox::Shown{"Drive not ready. Try again.", 0, ""}));
    // The log is shared, so its being empty covers the host as well as the socket: a drive that
    // cannot be read raises neither Disconnected nor CDInfo. The message box and the False are all
    // the caller gets.
    EXPECT_THAT(log, IsEmpty());
    EXPECT_FALSE(control.Busy());
}

TEST_F(Control, ConnectSetsPortsThenConnectsAndReturnsTrue) {
    EXPECT_TRUE(control.Connect(0));
    // The whole log is matched, in order: both ports are set before Connect is called, and no host
    // event is raised yet. The local port is 8880 as well as the remote one, which is why a taken
    // local port has its own handling further down.
    EXPECT_THAT(log, ElementsAre("socket LocalPort 8880", "socket RemotePort 8880",
                                 "socket Connect gnudb.gnudb.org 8880"));
    EXPECT_TRUE(control.Busy());
    EXPECT_EQ(timer.after, std::chrono::seconds(30));
}

TEST_F(Control, ServerChoicesFollowTheirSettings) {
    struct Row {
        std::int32_t choice;
        const char* host;
        std::int32_t port;
    };
    settings.values["TRACKLORE_SERVER"] = "cddb.example:9000";
    settings.values["TRACKLORE_SERVER_2"] = "[::1]:8881";
    // Choices 0 and 1 have no setting of their own here and fall back to TRACKLORE_SERVER. Choice
    // 2 has one, whose brackets are taken off for the connection. Choices 3 and -1 take nothing
    // from the settings: the host is empty and the port stays 8880.
    for (const Row& row : {Row{0, "cddb.example", 9000}, Row{1, "cddb.example", 9000}, Row{2, "::1", 8881},
                           Row{3, "", 8880}, Row{-1, "", 8880}}) {
        log.clear();
        socket.busy = false;
        EXPECT_TRUE(control.Connect(row.choice));
        EXPECT_THAT(log, Contains("socket Connect " + std::string(row.host) + " " + std::to_string(row.port)))
            << row.choice;
        // The lookup has to end before the next row, since Connect is refused while one is under
        // way. Firing the timer ends it by time-out.
        timer.Fire();  // that lookup ends: one at a time
    }
}

// Every setting that cannot be used is said as the hello's are: one message box naming
// it, and nothing starts.
TEST_F(Control, AnUnusableSettingIsSaidAndNothingStarts) {
    constexpr const char* kServerForms = "is not HOST[:PORT] or http://HOST[:PORT][/PATH]";
    constexpr const char* kSeconds = "is not whole seconds from 1 to 86400";
    struct Row {
        const char* setting;
        const char* value;
        const char* why;
    };
    // A user part is no part of a host name: the resolver would be asked for "me@host".
    for (const Row& row : {Row{"TRACKLORE_SERVER", "host:port", kServerForms},
                           Row{"TRACKLORE_SERVER", "me@cddb.example.org", kServerForms},
                           Row{"TRACKLORE_SERVER", "me@cddb.example.org:8880", kServerForms},
                           Row{"TRACKLORE_SERVER", "[me@::1]:8880", kServerForms},
                           Row{"TRACKLORE_SERVER", "http://me@cddb.example.org/", kServerForms},
                           Row{"TRACKLORE_SERVER_0", "ftp://cddb.example.org/", kServerForms},
                           Row{"TRACKLORE_TIMEOUT", "0", kSeconds}, Row{"TRACKLORE_TIMEOUT", "86401", kSeconds},
                           Row{"TRACKLORE_TIMEOUT", "thirty", kSeconds}, Row{"TRACKLORE_TIMEOUT", "5s", kSeconds},
                           Row{"TRACKLORE_TIMEOUT", "", kSeconds}}) {
        settings.values.clear();
        box.shown.clear();
        settings.values[row.setting] = row.value;
        EXPECT_FALSE(control.Connect(0)) << row.setting << "=" << row.value;
        // The text is matched whole: setting, value in quotes, then the reason for that kind of
        // setting. The row's value is repeated as it was given, so a user can find what to change.
        EXPECT_THAT(box.shown, ElementsAre(fake::RecordingMessageBox::Shown{
                                   "The setting " + std::string(row.setting) + "='" + row.value + "' " + row.why, 0, ""}))
            << row.value;
        EXPECT_THAT(log, IsEmpty()) << row.value;
        EXPECT_FALSE(control.Busy());
    }
    // Only the choice's own server setting counts, and a time-out at its bound is one.
    settings.values.clear();
    box.shown.clear();
    settings.values["TRACKLORE_SERVER"] = "cddb.example.org";
    // The value that was refused above, now under choice 1: Connect(0) must not look at it, or one
    // bad server would block the others.
    settings.values["TRACKLORE_SERVER_1"] = "host:port";
    settings.values["TRACKLORE_TIMEOUT"] = "86400";
    EXPECT_TRUE(control.Connect(0));
    EXPECT_THAT(box.shown, IsEmpty());
    EXPECT_EQ(timer.after, std::chrono::seconds(86400));
}

TEST_F(Control, ConnectOnABusySocketFailsQuietlyAndTheLookupGoesOn) {
    Asked();
    // The "." line ends the entry, so the results are there and quit has gone out, but the lookup
    // is not over until the connection closes. This is the state in which the next Connect is
    // tried.
    socket.Deliver(Crlf({kEntryStatus, "DTITLE=Band / Album", "TTITLE0=One", "."}));
    ASSERT_EQ(control.ArtistText(), "Band");
    EXPECT_FALSE(control.Connect(0));  // the socket is still connected
    // A refused Connect must leave the results alone. The clearing that a new request does belongs
    // after the check that it can start, or this call would wipe an entry the host has not yet
    // been told of.
    EXPECT_EQ(control.ArtistText(), "Band");
    EXPECT_TRUE(control.Busy());
}

TEST_F(Control, NewRequestClearsThePreviousResults) {
    Asked();
    socket.Deliver(Crlf({kEntryStatus, "DTITLE=Band / Album", "TTITLE0=One", "."}));
    socket.PeerCloses();
    // One title has index 0, so the count cannot show that there is an entry; the next line does.
    ASSERT_EQ(control.GetTrackCount(), 0);
    ASSERT_TRUE(control.TrackTitles().has_value());

    ASSERT_TRUE(control.Connect(0));
    EXPECT_EQ(control.ArtistText(), "");
    EXPECT_EQ(control.AlbumText(), "");
    EXPECT_EQ(control.CategoryText(), "");
    EXPECT_FALSE(control.TrackTitles().has_value());
    socket.PeerCloses();  // the server closes without an entry
    // CDInfo is raised for the second lookup too, and it must carry that lookup's emptiness, not
    // "Album" left over from the first.
    EXPECT_EQ(host.infos.back().album, "");
    EXPECT_EQ(host.infos.back().total, 0);
}

// --- Greeting ------------------------------------------------------------------------

TEST_F(Control, ConnectedComesBeforeTheHelloCommand) {
    ASSERT_TRUE(control.Connect(0));
    log.clear();
    socket.Accept();
    // The hello goes out as soon as the connection is up, without waiting for the server's
    // greeting. The host hears Connected first, so a handler runs before anything has been sent.
    EXPECT_THAT(log, ElementsAre("host Connected", "send cddb hello STUDIO 192.0.2.10 TRACKLORE_FREEWARE 1.0.0\r\n"));
}

TEST_F(Control, HelloWordsComeFromTheEmailAndClientSettings) {
    struct Row {
        const char* email;   // nullptr: unset
        const char* client;  // nullptr: unset
        const char* hello;
    };
    for (const Row& row : {
             // The rows show how the four words are made. The email is split at its "@" into user
             // and host; without an "@" it replaces just the user, and the host stays the local
             // address. The client setting gives the last two words. What is unset comes from the
             // computer and the built-in name and version.
             Row{nullptr, nullptr, "cddb hello STUDIO 192.0.2.10 TRACKLORE_FREEWARE 1.0.0"},
             Row{"me@example.org", nullptr, "cddb hello me example.org TRACKLORE_FREEWARE 1.0.0"},
             Row{"me", nullptr, "cddb hello me 192.0.2.10 TRACKLORE_FREEWARE 1.0.0"},
             Row{nullptr, "JUKEBOX 2.4", "cddb hello STUDIO 192.0.2.10 JUKEBOX 2.4"},
             Row{"a.b@mail.example", "X 1", "cddb hello a.b mail.example X 1"},
         }) {
        settings.values.clear();
        if (row.email) settings.values["TRACKLORE_EMAIL"] = row.email;
        if (row.client) settings.values["TRACKLORE_CLIENT"] = row.client;
        socket.busy = false;
        socket.sent.clear();
        ASSERT_TRUE(control.Connect(0));
        socket.Accept();
        EXPECT_EQ(socket.sent.front(), std::string(row.hello) + "\r\n");
        socket.PeerCloses();
    }
}

// A value that could add a command, or that the server would split wrongly, stops the
// lookup before anything reaches the socket, with a box that names the setting.
TEST_F(Control, BadHelloSettingsRefuseTheLookupAndNameTheSetting) {
    struct Row {
        const char* setting;
        const char* value;
    };
    for (const Row& row : {Row{"TRACKLORE_EMAIL", "me@example.org\r\nquit"}, Row{"TRACKLORE_EMAIL", "two words"},
                           Row{"TRACKLORE_EMAIL", "@example.org"}, Row{"TRACKLORE_EMAIL", "me@"},
                           Row{"TRACKLORE_EMAIL", "a@b@c"}, Row{"TRACKLORE_EMAIL", ""},
                           Row{"TRACKLORE_CLIENT", "ONEWORD"}, Row{"TRACKLORE_CLIENT", "A B C"},
                           Row{"TRACKLORE_CLIENT", "A\t1"}, Row{"TRACKLORE_CLIENT", "A 1\r\nquit"}}) {
        settings.values.clear();
        settings.values[row.setting] = row.value;
        log.clear();
        box.shown.clear();
        EXPECT_FALSE(control.Connect(0)) << row.setting << "=" << row.value;
        ASSERT_EQ(box.shown.size(), 1u) << row.value;
        EXPECT_THAT(box.shown.front().text, ::testing::HasSubstr(row.setting));
        // Not even the ports are set: the settings are checked before the first call on the
        // socket.
        EXPECT_THAT(log, Not(Contains(::testing::StartsWith("socket")))) << row.value;
        EXPECT_FALSE(control.Busy());
    }
}

TEST_F(Control, LongComputerNamesAreCutToFifteenCharacters) {
    struct Row {
        std::string name;
        std::string user;
    };
    const std::string a = "\xC3\x84";  // Ä, two bytes
    std::string fifteen, sixteen;
    for (int i = 0; i < 15; ++i) fifteen += a;
    sixteen = fifteen + a;
    // Fifteen counts characters, not bytes. Fifteen two-byte letters are 30 bytes and pass whole;
    // a sixteenth is dropped as one character, both its bytes. In the last row the name has 16
    // characters and 17 bytes, so cutting at 15 bytes would lose the hyphen as well.
    for (const Row& row : {Row{"A-VERY-LONG-COMPUTER-NAME", "A-VERY-LONG-COM"}, Row{fifteen, fifteen},
                           Row{sixteen, fifteen}, Row{"STUDIO-M\xC3\x9CNCHEN-1", "STUDIO-M\xC3\x9CNCHEN-"}}) {
        computer.name = row.name;
        socket.sent.clear();
        ASSERT_TRUE(control.Connect(0));
        socket.Accept();
        ASSERT_FALSE(socket.sent.empty());
        EXPECT_EQ(socket.sent.front(), "cddb hello " + row.user + " 192.0.2.10 TRACKLORE_FREEWARE 1.0.0\r\n");
        socket.PeerCloses();
    }
}

TEST_F(Control, HelloReplySendsProtoThenTheQuery) {
    ASSERT_TRUE(control.Connect(0));
    socket.Accept();
    socket.Deliver("201 server ready\r\n");
    // The words differ in case from those Greeted delivers, and the hello still counts as
    // accepted.
    socket.Deliver("200 hello and welcome user@host running x 1.\r\n");  // any case
    // Together, in one write: the query need not wait for the proto reply.
    EXPECT_THAT(socket.sent, ElementsAre(::testing::StartsWith("cddb hello"),
                                         "proto 6\r\ncddb query 0a01cf02 2 150 16142 465\r\n"));
}

TEST_F(Control, ProtoRefusedStillGetsTheQueryAnswered) {
    Greeted();
    socket.Deliver("501 Illegal protocol level.\r\n");
    // Two replies are owed, to proto and to the query, and are matched in the order sent. The 501
    // uses up the first place, so the 200 that follows is taken as the query's answer and leads to
    // the read.
    EXPECT_THAT(socket.sent, IsEmpty());  // the refusal of proto ends nothing
    socket.Deliver("200 rock 7a0b4c09 The Example Band / First Album\r\n");
    EXPECT_THAT(socket.sent, ElementsAre("cddb read rock 7a0b4c09\r\n"));
}

// --- The dialogue's worked examples ---------------------------------------------------

TEST_F(Control, ExactMatchReadsIt) {
    Greeted();
    socket.Deliver("201 OK, CDDB protocol level now: 6\r\n");
    socket.Deliver("200 rock 7a0b4c09 The Example Band / First Album\r\n");
    EXPECT_EQ(control.CategoryText(), "rock");
    // The id now comes from the server's match and replaces the one computed from the drive. The
    // read is built from this category and id.
    EXPECT_EQ(control.DiscIdText(), "7a0b4c09");
    EXPECT_THAT(socket.sent, ElementsAre("cddb read rock 7a0b4c09\r\n"));
}

TEST_F(Control, MatchListsReadTheFirst) {
    // Both codes lead to the same path: the list is read to its "." line, the first match is taken
    // and the second is not asked for. An inexact list is not put to the host for a choice.
    for (const char* status : {"211 Found inexact matches, list follows (until terminating `.')",
                               "210 Found exact matches, list follows (until terminating `.')"}) {
        Greeted();
        socket.Deliver("201 OK, CDDB protocol level now: 6\r\n");
        socket.Deliver(Crlf({status, "rock 7a0b4c09 The Example Band / First Album",
                             "misc 7a0b4c0a The Example Band / First Album", "."}));
        EXPECT_EQ(control.CategoryText(), "rock") << status;
        EXPECT_EQ(control.DiscIdText(), "7a0b4c09");
        EXPECT_THAT(socket.sent, ElementsAre("cddb read rock 7a0b4c09\r\n"));
        socket.PeerCloses();
    }
}

TEST_F(Control, EntryGivesArtistAlbumAndTitlesThenQuitsOnce) {
    Asked();
    // A key that comes twice continues its value: the second TTITLE1 is joined to the first with
    // nothing put between, so the space has to be in the continuation itself. The "#" line adds
    // nothing to the results.
    socket.Deliver(Crlf({kEntryStatus, "# comment", "DTITLE=The Example Band / First Album", "TTITLE0=Opening",
                         "TTITLE1=Second Song", "TTITLE1= (continued)", "."}));
    EXPECT_EQ(control.ArtistText(), "The Example Band");
    EXPECT_EQ(control.AlbumText(), "First Album");
    ASSERT_TRUE(control.TrackTitles().has_value());
    EXPECT_THAT(*control.TrackTitles(), ElementsAre("Opening", "Second Song (continued)"));
    // Two titles, so the highest index is 1.
    EXPECT_EQ(control.GetTrackCount(), 1);
    EXPECT_THAT(socket.sent, ElementsAre("quit\r\n"));

    log.clear();
    socket.Deliver("230 Goodbye.\r\n");
    socket.PeerCloses();
    // CDInfo comes last and gets album before artist, then the count. Both texts come from the
    // entry read earlier: they have to outlive the socket's close.
    EXPECT_THAT(log, ElementsAre("host AllServerMessages", "socket Close", "host Disconnected",
                                 "host CDInfo First Album|The Example Band|1"));
    EXPECT_EQ(control.Outcome(), LookupOutcome::Found);
    // What the handler wrote into its parameters reached nothing.
    EXPECT_EQ(control.AlbumText(), "First Album");
}

// `count` titles, all empty but the last.
std::vector<std::string> TitlesEndingWith(const std::string& last, std::size_t count) {
    // The count must be at least 1, since back() needs an element. With 99 the last title has
    // index 98.
    std::vector<std::string> titles(count);
    titles.back() = last;
    return titles;
}

TEST_F(Control, EntryTitlesTable) {
    struct Row {
        const char* name;
        std::vector<std::string> lines;
        std::vector<std::string> titles;
        std::int32_t count;
        const char* artist;
        const char* album;
    };
    // The list is as long as the highest title index needs, with empty titles in the gaps: TTITLE2
    // and TTITLE0 give three. With no usable title it takes its length from the disc, hence two
    // empty ones here. DTITLE is joined before it is split at " / ", so "A Long Band / A Lo" and
    // "ng Album" make one album name. Without the separator the text is both names, and a third
    // part is dropped.
    const std::vector<Row> rows{
        {"Twelve", {"DTITLE=A / B", "TTITLE0=1", "TTITLE1=2", "TTITLE2=3", "TTITLE3=4", "TTITLE4=5", "TTITLE5=6",
                    "TTITLE6=7", "TTITLE7=8", "TTITLE8=9", "TTITLE9=10", "TTITLE10=11", "TTITLE11=12"},
         {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"}, 11, "A", "B"},
        {"One", {"DTITLE=A / B", "TTITLE0=Only"}, {"Only"}, 0, "A", "B"},
        {"None", {"DTITLE=A / B"}, {"", ""}, 1, "A", "B"},
        {"IndexPlacesTitles", {"DTITLE=A / B", "TTITLE2=Third", "TTITLE0=First"}, {"First", "", "Third"}, 2, "A", "B"},
        {"NoSlashNamesBoth", {"DTITLE=Soundtrack"}, {"", ""}, 1, "Soundtrack", "Soundtrack"},
        {"ThreeParts", {"DTITLE=A / B / C"}, {"", ""}, 1, "A", "B"},
        {"DtitleJoined", {"DTITLE=A Long Band / A Lo", "DTITLE=ng Album"}, {"", ""}, 1, "A Long Band", "A Long Album"},
        {"KeysInAnyCase", {"dtitle=a / b", "ttitle0=x"}, {"x"}, 0, "a", "b"},
        {"Escapes", {"DTITLE=A / B", "TTITLE0=x\\ty\\nz\\\\"}, {"x\ty\nz\\"}, 0, "A", "B"},
        {"EqualsKept", {"DTITLE=A / B", "TTITLE0=a=b", "TTITLE1="}, {"a=b", ""}, 1, "A", "B"},
        {"SpacesKept", {"DTITLE= A  / B ", "TTITLE0=  x "}, {"  x "}, 0, " A ", "B "},
        {"HelloInsideATitle", {"DTITLE=A / B", "TTITLE0=200 Hello and welcome to the show"},
         {"200 Hello and welcome to the show"}, 0, "A", "B"},
        // A CD's 99th track is TTITLE98, the last there is room for; TTITLE99 names none.
        {"HighestTitleIndex", {"DTITLE=A / B", "TTITLE99=Beyond", "TTITLE98=Last", "TTITLE100=Far beyond"},
         TitlesEndingWith("Last", 99), 98, "A", "B"},
        {"OnlyPastTheHighest", {"DTITLE=A / B", "TTITLE99=Beyond"}, {"", ""}, 1, "A", "B"},
    };
    for (const Row& row : rows) {
        // Each row is a lookup from the start, which works because the round before ended with
        // PeerCloses and left the socket free.
        Asked();
        std::vector<std::string> lines{kEntryStatus};
        lines.insert(lines.end(), row.lines.begin(), row.lines.end());
        lines.push_back(".");
        socket.Deliver(Crlf(lines));
        ASSERT_TRUE(control.TrackTitles().has_value()) << row.name;
        EXPECT_EQ(*control.TrackTitles(), row.titles) << row.name;
        EXPECT_EQ(control.GetTrackCount(), row.count) << row.name;
        EXPECT_EQ(control.ArtistText(), row.artist) << row.name;
        EXPECT_EQ(control.AlbumText(), row.album) << row.name;
        // Asked has emptied the record, so one element means the entry caused quit and nothing
        // else. The row whose title reads like a hello reply is the telling one: title text must
        // not be taken for a reply and send the query again.
        EXPECT_THAT(socket.sent, ElementsAre("quit\r\n")) << row.name << ": exactly one quit, no stray query";
        socket.PeerCloses();
        EXPECT_EQ(host.infos.back().total, row.count) << row.name;
    }
}

TEST_F(Control, TitlesByIndexAfterTwelve) {
    Asked();
    std::vector<std::string> lines{kEntryStatus, "DTITLE=A / B"};
    for (int i = 0; i < 12; ++i) lines.push_back("TTITLE" + std::to_string(i) + "=T" + std::to_string(i + 1));
    lines.push_back(".");
    socket.Deliver(Crlf(lines));
    EXPECT_EQ(control.GetTrackCount(), 11);
    EXPECT_EQ(control.GetTrackName(11), "T12");
    EXPECT_EQ(control.GetTrackName(12), std::nullopt);
    EXPECT_EQ(control.GetTrackName(-1), std::nullopt);
}

TEST_F(Control, CdInfoTrimsOnlySpaces) {
    Asked();
    socket.Deliver(Crlf({kEntryStatus, "DTITLE= Inner  Band\t /   Two  Words ", "TTITLE0=x", "."}));
    socket.PeerCloses();
    // ArtistText and AlbumText keep outer spaces, as the SpacesKept row shows; CDInfo trims them
    // from both ends. Inner double spaces stay, and so does the tab: after the split at " / " the
    // artist ends in a tab, which is not trimmed.
    EXPECT_EQ(host.infos.back().album, "Two  Words");
    EXPECT_EQ(host.infos.back().artist, "Inner  Band\t");
}

// --- What the host's handler does to the text -----------------------------------------

TEST_F(Control, HandlerThatChangesTheTextChangesWhatIsExamined) {
    ASSERT_TRUE(control.Connect(0));
    socket.Accept();
    socket.Deliver("201 ready\r\n");
    // The host's changed text takes the place of the server's before it is examined. "garbage"
    // alone would not accept the hello; the replacement does, and the proto and query follow.
    host.onMessage = [](std::string& text) { text = "200 Hello and welcome x@y running z 1.\r\n"; };
    socket.Deliver("garbage\r\n");  // the hello's answer, as the host makes it
    EXPECT_THAT(socket.sent, Contains(::testing::StartsWith("proto 6\r\n")));
    host.onMessage = nullptr;
    timer.Fire();

    ASSERT_TRUE(control.Connect(0));
    socket.Accept();
    socket.Deliver("201 ready\r\n");
    // Emptying the text still uses up the reply. The hello then has no answer to act on, so
    // nothing is sent and no error is raised; the lookup stays busy until something else ends it,
    // here the timer.
    host.onMessage = [](std::string& text) { text.clear(); };
    socket.sent.clear();
    socket.Deliver("200 Hello and welcome a@b running c d.\r\n");
    EXPECT_THAT(socket.sent, IsEmpty()) << "the hello is answered with nothing: no query";
    EXPECT_TRUE(control.Busy()) << "the lookup waits for the close or the time-out";
    timer.Fire();
    EXPECT_EQ(control.Outcome(), LookupOutcome::TimedOut);
}

// The reply is tied to its command before its text is raised; what the host leaves is
// examined as that reply, and an emptied text answers the command with nothing.
TEST_F(Control, HostThatAddsALineToTheGreeting) {
    ASSERT_TRUE(control.Connect(0));
    socket.Accept();
    host.onMessage = [](std::string& text) {
        // One reply becomes two lines that each look like a greeting. If the examined text were
        // cut into replies anew, "201 note" would answer the hello and each later reply would be
        // matched one command too early.
        if (text.rfind("201 ready", 0) == 0) text += "201 note\r\n";
    };
    socket.Deliver("201 ready\r\n");
    socket.Deliver("200 Hello and welcome a@b running c d.\r\n");
    EXPECT_THAT(socket.sent.back(), ::testing::StartsWith("proto 6\r\ncddb query")) << "the note is the greeting's";
    socket.Deliver("201 OK, level 6\r\n200 rock 7a0b4c09 Band / Album\r\n");
    socket.Deliver(Crlf({kEntryStatus, "DTITLE=Band / Album", "TTITLE0=One", "."}));
    EXPECT_EQ(socket.sent.back(), "quit\r\n");
    socket.PeerCloses();
    EXPECT_EQ(control.Outcome(), LookupOutcome::Found) << control.OutcomeDetail();
}

TEST_F(Control, HostThatEmptiesTheProtoReply) {
    Greeted();
    host.onMessage = [](std::string& text) {
        if (text.rfind("201 OK", 0) == 0) text.clear();
    };
    socket.Deliver("201 OK, CDDB protocol level now: 6\r\n");
    EXPECT_TRUE(control.Busy());
    socket.Deliver("202 No match found.\r\n");
    // The emptied text still counts as the reply to proto. Were it not counted, the 202 would be
    // taken for proto's answer, and the lookup would go on waiting for the query's.
    EXPECT_THAT(socket.sent, ElementsAre("quit\r\n")) << "the 202 answers the query";
    socket.PeerCloses();
    EXPECT_EQ(control.Outcome(), LookupOutcome::NotFound) << control.OutcomeDetail();
    EXPECT_EQ(host.infos.size(), 1u);
}

// The text of an entry in several pieces, changed by the host: what it leaves is the
// entry; where it took the status line away, the rest is read to its "." as nothing.
TEST_F(Control, HostThatChangesAPieceOfAnEntry) {
    // Each piece is made of whole lines, so each is raised as one message. That lets the handler
    // below find the piece to change by counting its calls.
    const std::vector<std::string> pieces{Crlf({kEntryStatus, "DTITLE=Band / Album"}), Crlf({"TTITLE0=One", "TTITLE1=Two"}),
                                          Crlf({"TTITLE2=Three", "."})};
    struct Row {
        const char* name;
        std::size_t piece;
        std::string becomes;
        std::vector<std::string> titles;  // empty: no entry
    };
    for (const Row& row : {Row{"MiddleLineTakenOut", 1, "TTITLE0=One\r\n", {"One", "", "Three"}},
                           Row{"MiddleWithoutItsLineEnd", 1, "TTITLE1=Two", {"", "Two", "Three"}},
                           Row{"StatusTakenAway", 0, "", {}}, Row{"EndTakenAway", 2, "TTITLE2=Three\r\n", {}}}) {
        Asked();
        std::size_t at = 0;
        host.onMessage = [&](std::string& text) {
            // The counter moves on at each call, so one piece is replaced and the others pass
            // unchanged. In the second row the replacement has no line end, and the next piece
            // must still start a line of its own: "Two" and "Three" stay separate titles.
            if (at++ == row.piece) text = row.becomes;
        };
        for (const std::string& piece : pieces) socket.Deliver(piece);
        host.onMessage = nullptr;
        if (row.titles.empty()) {
            EXPECT_FALSE(control.TrackTitles().has_value()) << row.name;
            // Where the reply ends is settled on the server's bytes, before the host changes them.
            // So with the status or the "." line taken out of the text the read is still answered,
            // but with no entry: no titles, and no quit either.
            EXPECT_TRUE(control.Busy()) << row.name << ": the read answered with nothing";
            EXPECT_THAT(socket.sent, IsEmpty()) << row.name;
            // What follows is no part of it: asked for by nothing.
            socket.Deliver("230 Bye\r\n");
            EXPECT_EQ(control.Outcome(), LookupOutcome::ServerError) << row.name;
            // No command is waiting for an answer by now, so a further line cannot be matched to
            // anything. That ends the lookup as a server error, with the line in its words.
            EXPECT_EQ(control.OutcomeDetail(), "the server sent \"230 Bye\" unasked") << row.name;
            EXPECT_FALSE(control.TrackTitles().has_value()) << row.name;
        } else {
            ASSERT_TRUE(control.TrackTitles().has_value()) << row.name;
            EXPECT_EQ(*control.TrackTitles(), row.titles) << row.name;
            socket.PeerCloses();
            EXPECT_EQ(control.Outcome(), LookupOutcome::Found) << row.name;
        }
        EXPECT_FALSE(control.Busy()) << row.name;
    }
}

// --- Replies in pieces ------------------------------------------------------------------

TEST_F(Control, RepliesSplitIntoSingleBytesGiveTheSameResult) {
    // Splitting at each byte also cuts through the CR LF pairs and the two bytes of the accented
    // letter in the first title. The control must hold bytes back until a line is whole before it
    // decodes them.
    ASSERT_TRUE(control.Connect(0));
    socket.Accept();
    const std::string server = Crlf({"201 ready", "200 Hello and welcome a@b running c d.", "201 OK, level 6",
                                     "200 rock 7a0b4c09 Band / Album", kEntryStatus, "DTITLE=Band / Album",
                                     "TTITLE0=Caf\xC3\xA9", "TTITLE1=Two", ".", "230 Bye"});
    for (const char c : server) socket.Deliver(std::string(1, c));
    socket.PeerCloses();
    // Ten lines were sent, counting the lone "." and the 230, and each is completed by a byte of
    // its own, so there are ten messages.
    EXPECT_EQ(host.messages.size(), 10u) << "text is raised in whole lines, each decoded by itself";
    EXPECT_THAT(*control.TrackTitles(), ElementsAre("Caf\xC3\xA9", "Two"));
    EXPECT_THAT(socket.sent, ElementsAre(::testing::StartsWith("cddb hello"),
                                         "proto 6\r\ncddb query 0a01cf02 2 150 16142 465\r\n",
                                         "cddb read rock 7a0b4c09\r\n", "quit\r\n"));
}

TEST_F(Control, BareLineFeedsAndAMissingLastLineEndAreAccepted) {
    Asked();
    // The final "." has no line end, so the entry cannot be known to be whole until the connection
    // closes. The close then stands for the missing line end and the lookup is a success.
    socket.Deliver(std::string(kEntryStatus) + "\nDTITLE=A / B\nTTITLE0=x\nTTITLE1=y\n.");
    socket.PeerCloses();
    ASSERT_TRUE(control.TrackTitles());
    EXPECT_THAT(*control.TrackTitles(), ElementsAre("x", "y"));
    EXPECT_EQ(host.infos.back().total, 1);
    EXPECT_EQ(control.Outcome(), LookupOutcome::Found);
}

// An entry the connection cut before its "." line may lack titles, or end inside one: it
// is not the disc. The host sees no entry, and the outcome says why.
TEST_F(Control, EntryCutByTheCloseIsNotReportedAsFound) {
    // The first cut falls exactly at a line end and would pass for an entry with fewer titles; the
    // second falls inside a title. The missing "." line is what marks both, so it must be demanded
    // however tidy the last line looks.
    for (const char* cut : {"\r\nDTITLE=A / B\r\nTTITLE0=x\r\n", "\r\nDTITLE=A / B\r\nTTITLE0=Long ti"}) {
        Greeted();
        socket.Deliver("201 OK\r\n200 rock 7a0b4c09 A / B\r\n");
        socket.Deliver(std::string(kEntryStatus) + cut);
        socket.PeerCloses();
        EXPECT_EQ(control.Outcome(), LookupOutcome::ServerError) << cut;
        EXPECT_EQ(control.OutcomeDetail(), "the server closed the connection before the entry ended");
        EXPECT_FALSE(control.TrackTitles());
        // The names and the title that did arrive are dropped, so the host cannot show a partial
        // entry as the disc.
        EXPECT_EQ(control.ArtistText(), "");
        EXPECT_EQ(host.infos.back().album, "");
        EXPECT_EQ(host.infos.back().artist, "");
        EXPECT_EQ(host.infos.back().total, 0);
        socket.busy = false;
    }
}

TEST_F(Control, Latin1TextIsDecoded) {
    Asked();
    // These bytes are not valid UTF-8, so the line is read as Latin-1, where each byte is the
    // character of that number: F6 becomes C3 B6, E9 becomes C3 A9 and C0 becomes C3 80.
    socket.Deliver(Crlf({kEntryStatus, "DTITLE=Bj\xF6rk / Caf\xE9", "TTITLE0=\xC0 bient\xF4t", "."}));
    EXPECT_EQ(control.ArtistText(), "Bj\xC3\xB6rk");
    EXPECT_EQ(control.AlbumText(), "Caf\xC3\xA9");
    EXPECT_EQ(control.GetTrackName(0), "\xC3\x80 bient\xC3\xB4t");
}

// --- Lookups that end --------------------------------------------------------------------

TEST_F(Control, FinalRepliesAreAnsweredWithQuit) {
    struct Row {
        const char* reply;
        LookupOutcome outcome;
    };
    for (const Row& row : {Row{"202 No match found.", LookupOutcome::NotFound},
                           Row{"403 Database entry is corrupt.", LookupOutcome::Refused},
                           Row{"211 Found inexact matches, list follows (until terminating `.')\r\n.",
                               LookupOutcome::NotFound},
                           Row{"211 Found inexact matches, list follows (until terminating `.')\r\nrock\r\n.",
                               LookupOutcome::ServerError}}) {
        Greeted();
        socket.Deliver("201 OK\r\n");
        socket.Deliver(std::string(row.reply) + "\r\n");
        // These replies leave the session usable, so the control takes its leave with quit and the
        // outcome stays as the reply set it when the peer closes. The refusals further down get no
        // quit.
        EXPECT_THAT(socket.sent, ElementsAre("quit\r\n")) << row.reply;
        socket.PeerCloses();
        EXPECT_EQ(control.Outcome(), row.outcome) << row.reply;
    }
}

TEST_F(Control, ReadRefusedIsNotFound) {
    Greeted();
    socket.Deliver("201 OK\r\n200 rock 7a0b4c09 A / B\r\n");
    socket.sent.clear();
    socket.Deliver("401 rock 7a0b4c09 No such CD entry in database.\r\n");
    EXPECT_THAT(socket.sent, ElementsAre("quit\r\n"));
    socket.PeerCloses();
    // A 401 to the read means the match just given has no entry behind it, and is reported like a
    // query without a match, not as a refusal.
    EXPECT_EQ(control.Outcome(), LookupOutcome::NotFound);
}

// A server that refuses the client says nothing more that helps: the lookup ends at once,
// with the server's words, instead of waiting out the time-out for its close.
TEST_F(Control, RefusalsEndTheLookupAtOnce) {
    for (const char* refusal : {"432 No connections allowed: permission denied.",
                                "433 No connections allowed: X users allowed, Y currently active.",
                                "434 No connections allowed: system load too high."}) {
        // These refusals come where the greeting is expected, as the first thing the server says.
        ASSERT_TRUE(control.Connect(0));
        socket.Accept();
        socket.Deliver(std::string(refusal) + "\r\n");
        EXPECT_FALSE(control.Busy()) << refusal;
        EXPECT_EQ(control.Outcome(), LookupOutcome::Refused) << refusal;
        EXPECT_EQ(control.OutcomeDetail(), refusal);
        socket.busy = false;
    }
    for (const char* refusal : {"431 Handshake not successful, closing connection.", "500 Unknown developer email"}) {
        ASSERT_TRUE(control.Connect(0));
        socket.Accept();
        // The hello has gone out on Accept already; it is cleared here so that the check below
        // means nothing was sent after the refusal, quit included.
        socket.sent.clear();
        log.clear();
        // The greeting and the refusal come in one piece, so the refusal is matched to the hello.
        // The loop must use the 431 or 500 as that reply's failure, and close the socket itself
        // without waiting for the server.
        socket.Deliver("201 ready\r\n" + std::string(refusal) + "\r\n");
        EXPECT_FALSE(control.Busy()) << refusal;
        EXPECT_EQ(control.Outcome(), LookupOutcome::Refused);
        EXPECT_EQ(control.OutcomeDetail(), refusal);
        EXPECT_THAT(socket.sent, IsEmpty()) << "nothing more is sent to a server that refused";
        EXPECT_THAT(log, Contains("socket Close"));
        socket.busy = false;
    }
    Greeted();  // a 5xx to the query is a refusal too
    socket.Deliver("201 OK\r\n500 Command syntax error.\r\n");
    EXPECT_FALSE(control.Busy());
    EXPECT_THAT(socket.sent, IsEmpty());
}

TEST_F(Control, EveryWayOutRaisesDisconnectedThenCdInfo) {
    struct Row {
        const char* name;
        // The function gets the fixture, because it has to act on the socket and timer of the test
        // that runs. The fixture's members are public for this.
        std::function<void(Control&)> end;
        LookupOutcome outcome;
    };
    const std::vector<Row> rows{
        {"ConnectionFails", [](Control& c) { c.socket.events->OnError(10061, "Connection refused"); },
         LookupOutcome::NetworkError},
        {"TimeOut", [](Control& c) { c.timer.Fire(); }, LookupOutcome::TimedOut},
        {"SendFails",
         [](Control& c) {
             c.socket.refuseSends = true;
             c.socket.Accept();
         },
         LookupOutcome::NetworkError},
        {"OversizedReply",
         [](Control& c) {
             c.socket.Accept();
             c.socket.Deliver("210 Found exact matches, list follows (until terminating `.')\r\n");
             // 1100 lines of 1002 bytes are 1102200 bytes, with no "." among them. The limit is on
             // the whole reply, since no single line is long. The lookup ends somewhere inside
             // this loop, and the rest arrives after it is over and must do nothing.
             for (int i = 0; i < 1100; ++i) c.socket.Deliver(std::string(1000, 'x') + "\r\n");
         },
         LookupOutcome::ServerError},
        {"HugeLineWithoutEnd",
         [](Control& c) {
             c.socket.Accept();
             // The other way to fill memory: 2 MiB without one line end, so that no line is ever
             // completed and raised. Bytes held for an unfinished line need their own bound.
             c.socket.Deliver(std::string(2 * 1024 * 1024, 'y'));
         },
         LookupOutcome::ServerError},
        {"PeerClosesEarly", [](Control& c) { c.socket.Accept(); c.socket.PeerCloses(); }, LookupOutcome::ServerError},
    };
    for (const Row& row : rows) {
        host.infos.clear();
        // The SendFails row leaves refuseSends on; without this reset the hello of the rows after
        // it would fail as well and hide what they test.
        socket.refuseSends = false;
        socket.busy = false;
        ASSERT_TRUE(control.Connect(0)) << row.name;
        log.clear();
        row.end(*this);
        EXPECT_FALSE(control.Busy()) << row.name;
        EXPECT_EQ(control.Outcome(), row.outcome) << row.name << ": " << control.OutcomeDetail();
        std::vector<std::string> tail;
        // The ways out differ in what else they log, such as messages, sends or the timer, so just
        // the three steps they share are compared. The order matters: the socket is closed before
        // the host is told, and CDInfo is raised even with nothing found.
        for (const std::string& l : log)
            if (l == "socket Close" || l == "host Disconnected" || l.rfind("host CDInfo", 0) == 0) tail.push_back(l);
        EXPECT_THAT(tail, ElementsAre("socket Close", "host Disconnected", "host CDInfo ||0")) << row.name;
        // Nothing more is raised for that lookup.
        socket.PeerCloses();
        timer.Fire();
        // The close and the timer above reach a control whose lookup is already over. The count
        // stays at one: the end is reported once, whichever events still come.
        EXPECT_EQ(host.infos.size(), 1u) << row.name;
    }
}

// The time-out is the time allowed for each whole reply: pieces of a reply restart
// nothing, so a server that drips bytes cannot hold a lookup.
TEST_F(Control, TimeOutCountsEachWholeReply) {
    settings.values["TRACKLORE_TIMEOUT"] = "5";
    ASSERT_TRUE(control.Connect(0));
    EXPECT_EQ(timer.after, std::chrono::seconds(5));
    // Counting starts, and not just looking at the delay, shows when the clock begins again. It
    // does so twice here: when the connection is up, and when the greeting is complete.
    const int atConnect = timer.starts;
    socket.Accept();
    EXPECT_EQ(timer.starts, atConnect + 1) << "the first reply's time counts from the connection";
    socket.Deliver("201 re");
    socket.Deliver("ady\r\n");
    EXPECT_EQ(timer.starts, atConnect + 2) << "one start for the whole greeting";
    for (const char c : std::string("200 Hello and welcome a@b running c d."))
        socket.Deliver(std::string(1, c));  // a drip, never a whole line
    // 37 separate deliveries and no new start, since none of them completed a line. A restart for
    // each piece would let one byte now and then keep the lookup alive.
    EXPECT_EQ(timer.starts, atConnect + 2);
    timer.Fire();
    EXPECT_FALSE(control.Busy());
    EXPECT_EQ(control.Outcome(), LookupOutcome::TimedOut);
    socket.Deliver("\r\n");
    EXPECT_EQ(timer.starts, atConnect + 2) << "after the lookup ends, what still arrives starts nothing";
}

// However many replies come in time, the whole lookup ends by four time-outs: the timer
// for the next reply is set to what is left of them, and says so when it fires.
TEST_F(Control, TheWholeLookupEndsByFourTimeOuts) {
    using std::chrono::seconds;
    settings.values["TRACKLORE_TIMEOUT"] = "10";
    // The clock starts away from zero, so the limit has to be counted from the moment of Connect:
    // 1000 + 4 * 10 = 1040 s.
    timer.now = seconds(1000);
    ASSERT_TRUE(control.Connect(0));
    EXPECT_EQ(timer.after, seconds(10));
    timer.now += seconds(9);
    socket.Accept();
    EXPECT_EQ(timer.after, seconds(10));
    for (const char* reply : {"201 ready\r\n", "200 Hello and welcome a@b running c d.\r\n"}) {
        timer.now += seconds(9);
        // Traced: connected at 1009, greeting at 1018, hello reply at 1027. At 1027 there are 13 s
        // left of the 40, still more than the 10 s time-out, so the timer gets the full 10.
        socket.Deliver(reply);
        EXPECT_EQ(timer.after, seconds(10)) << "each reply in time: the next has its whole time-out";
    }
    timer.now += seconds(9);
    socket.Deliver("201 OK, level 6\r\n");
    // At 1036 there are 1040 - 1036 = 4 s left, less than the time-out, so the smaller value is
    // used. The next reply at 1037 leaves 3 s.
    EXPECT_EQ(timer.after, seconds(4)) << "36 s gone: what is left of 40";
    timer.now += seconds(1);
    socket.Deliver("200 rock 7a0b4c09 Band / Album\r\n");
    EXPECT_EQ(timer.after, seconds(3));
    timer.Fire();
    EXPECT_FALSE(control.Busy());
    EXPECT_EQ(control.Outcome(), LookupOutcome::TimedOut);
    // The time ran out on the whole and not on one reply, and the words say so. "No reply within
    // 10 s" would be untrue, as the timer was set to 3 s.
    EXPECT_EQ(control.OutcomeDetail(),
              "the lookup took longer than 40 s (4 times the time-out of 10 s), awaiting the reply to 'cddb read'");
    EXPECT_EQ(host.infos.size(), 1u);
}

// A time-out says what was awaited, and what had come of it and what had not.
TEST_F(Control, TimeOutsSayWhatCameAndWhatDidNot) {
    struct Row {
        const char* name;
        bool http;
        std::function<void(Control&)> before;
        const char* detail;
    };
    // The byte counts follow from the pieces: "200 rock 7a0b" is 13 bytes; "HTTP/1.1 200 OK" with
    // its line end is 17, and "Content-" makes 25; "200 rock 7a" is 11 of the 50 body bytes. Over
    // HTTP the last case names two unfinished things, the body and the line inside it.
    const std::vector<Row> rows{
        {"NoConnection", false, [](Control& c) { c.control.Connect(0); }, "no connection within 30 s"},
        {"NoGreeting", false,
         [](Control& c) {
             c.control.Connect(0);
             c.socket.Accept();
         },
         "no greeting within 30 s"},
        {"NothingOfTheRead", false, [](Control& c) { c.Asked(); }, "no reply within 30 s to 'cddb read'"},
        {"PartOfTheEntry", false,
         [](Control& c) {
             c.Asked();
             c.socket.Deliver(std::string(kEntryStatus) + "\r\nDTITLE=A / B\r\nTTITLE0=One\r\n");
         },
         "no reply within 30 s to 'cddb read': \"210 rock 7a0b4c09 CD database entry follows (until terminating `.')\" "
         "and 2 lines came, not the \".\" line that ends them"},
        {"PartOfALine", false,
         [](Control& c) {
             c.Greeted();
             c.socket.Deliver("201 OK\r\n200 rock 7a0b");
         },
         "no reply within 30 s to 'cddb query': 13 bytes of a line came, not its line end"},
        {"PartOfAnHttpHead", true,
         [](Control& c) {
             c.control.Connect(0);
             c.socket.Accept();
             c.socket.Deliver("HTTP/1.1 200 OK\r\nContent-");
         },
         "no reply within 30 s to 'cddb query': part of the HTTP response head came (25 bytes)"},
        {"PartOfAnHttpBody", true,
         [](Control& c) {
             c.control.Connect(0);
             c.socket.Accept();
             c.socket.Deliver("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n200 rock 7a");
         },
         "no reply within 30 s to 'cddb query': the HTTP response head came, then 11 of its 50 body bytes; "
         "11 bytes of a line came, not its line end"},
    };
    for (const Row& row : rows) {
        // The setting outlives a round, so the plain rows have to remove it to get the CDDBP
        // server back.
        if (row.http) settings.values["TRACKLORE_SERVER"] = "http://cddb.example.org/~cddb/cddb.cgi";
        else settings.values.erase("TRACKLORE_SERVER");
        socket.busy = false;
        row.before(*this);
        // The steps before this do not check what Connect returned, and an ASSERT that fails in
        // Asked leaves just that helper. This line catches a lookup that did not start.
        ASSERT_TRUE(control.Busy()) << row.name;
        timer.Fire();
        EXPECT_EQ(control.Outcome(), LookupOutcome::TimedOut) << row.name;
        EXPECT_EQ(control.OutcomeDetail(), row.detail) << row.name;
    }
}

// --- Sinks ----------------------------------------------------------------------------------

TEST_F(Control, EverySinkInOrderAndEachGetsItsOwnCopies) {
    fake::RecordingEvents second(log, "second");
    const std::uint32_t cookie = control.Advise(&second);
    Asked();
    socket.Deliver(Crlf({kEntryStatus, "DTITLE=A / B", "TTITLE0=x", "."}));
    log.clear();
    socket.PeerCloses();
    // One event goes to all sinks before the next begins, in the order they were advised: both
    // hear Disconnected, then both hear CDInfo. The second sink gets "B|A|0" even though the first
    // writes into the texts it is handed.
    EXPECT_THAT(log, ElementsAre("socket Close", "host Disconnected", "second Disconnected", "host CDInfo B|A|0",
                                 "second CDInfo B|A|0"));
    EXPECT_TRUE(control.Unadvise(cookie));
    // A cookie works once; giving it back again is answered with False and disturbs nothing.
    EXPECT_FALSE(control.Unadvise(cookie));
}

TEST_F(Control, SinkRemovedDuringAnEventIsNotCalledAgain) {
    fake::RecordingEvents second(log, "second");
    const std::uint32_t cookie = control.Advise(&second);
    // The second sink is removed while the event it is waiting for is being raised. It must miss
    // that Disconnected as well as the CDInfo after it, since a host may destroy a sink as soon as
    // Unadvise returns.
    host.onDisconnected = [&] { control.Unadvise(cookie); };
    ASSERT_TRUE(control.Connect(0));
    log.clear();
    socket.PeerCloses();
    EXPECT_THAT(log, ElementsAre("socket Close", "host Disconnected", "host CDInfo ||0"));
}

// Connect while a lookup holds the socket is refused quietly (False), and the running
// lookup goes on as if nothing had happened.
TEST_F(Control, ConnectInsideAHandlerIsRefusedAndTheLookupGoesOn) {
    ASSERT_TRUE(control.Connect(0));
    bool again = true;
    host.onConnected = [&] {
        host.onConnected = nullptr;
        again = control.Connect(0);  // the socket is busy
    };
    socket.Accept();
    EXPECT_FALSE(again);
    EXPECT_TRUE(control.Busy());
    // One hello: the inner call neither started the dialogue again nor stopped the outer one,
    // which sends its hello once the handler returns.
    EXPECT_THAT(socket.sent, ElementsAre(::testing::StartsWith("cddb hello")));
    socket.Deliver("201 ready\r\n200 Hello and welcome a@b running c d.\r\n");
    EXPECT_THAT(socket.sent.back(), ::testing::StartsWith("proto 6\r\ncddb query"));
}

// --- Connection policy, above the sockets ------------------------------------------------

// Port 8880 taken (or the four-tuple): once more from a port the system chooses; a second
// refusal ends the lookup.
TEST_F(Control, LocalPortInUseTriesOnceMoreFromAnyPort) {
    ASSERT_TRUE(control.Connect(0));
    log.clear();
    // The error is raised through the events pointer that the control gave to the socket, which is
    // the way a real one would report a failed bind or connect.
    socket.events->OnError(kAddressInUse, "Address in use");
    EXPECT_TRUE(control.Busy());
    // The retry is invisible to the host: neither Disconnected nor CDInfo is in the log. Local
    // port 0 lets the system choose, while the remote port stays 8880.
    EXPECT_THAT(log, ElementsAre("socket Close", "socket LocalPort 0", "socket RemotePort 8880",
                                 "socket Connect gnudb.gnudb.org 8880"));
    socket.events->OnError(kAddressInUse, "Address in use");
    EXPECT_FALSE(control.Busy());
    EXPECT_EQ(control.Outcome(), LookupOutcome::NetworkError);
    socket.busy = false;
    ASSERT_TRUE(control.Connect(0));  // the next lookup asks for 8880 again
    EXPECT_THAT(log, Contains("socket LocalPort 8880"));
}

// A socket bound to 8880 and aimed at 8880 of this host with nobody listening is
// connected to itself: refused, not a server.
TEST_F(Control, ASocketConnectedToItselfIsRefused) {
    settings.values["TRACKLORE_SERVER"] = "127.0.0.1:8880";
    ASSERT_TRUE(control.Connect(0));
    // Both addresses are the same and the local port equals the remote 8880, so the two ends of
    // the connection are one socket. It would read its own hello back as if a server had spoken.
    socket.localIp = socket.remoteIp = "127.0.0.1";
    socket.boundPort = 8880;
    log.clear();
    socket.Accept();
    // Host Connected is missing and nothing is sent: the check is made on the new connection
    // before the host hears of it.
    EXPECT_THAT(log, ElementsAre("socket Close", "host Disconnected", "host CDInfo ||0"));
    EXPECT_EQ(control.Outcome(), LookupOutcome::NetworkError);
    EXPECT_EQ(control.OutcomeDetail(), "Connection refused");
}

// --- The cache -----------------------------------------------------------------------------

class CachedControl : public Control {
public:
    testing::TempDir dir;
    void SetUp() override {
        Control::SetUp();
        // Naming the folder in the setting is what turns the cache on. The base SetUp runs first,
        // as it advises the host and sets the drive.
        settings.values["TRACKLORE_CACHE"] = dir.path().string();
    }
    // The entry of the fixture's two-track disc, 0a01cf02, as a server would send it.
    static std::vector<std::string> Entry(const std::string& title) {
        // The offsets 150 and 16142 and the 465 seconds are those TwoTrackDisc yields, so the
        // entry agrees with the disc in the drive as well as with its id.
        return {"# xmcd", "#", "# Track frame offsets:", "#\t150", "#\t16142", "#", "# Disc length: 465 seconds", "#",
                "DISCID=0a01cf02", "DTITLE=" + title, "TTITLE0=One", "TTITLE1=Two"};
    }
};

TEST_F(CachedControl, ADiscInTheCacheIsAnsweredFromTheLoopWithoutTheSocket) {
    std::string error;
    ASSERT_EQ(EntryCache(dir.path().string(), files).Store({"misc", "0a01cf02", ""}, Entry("Band / Album"), error),
              Stored::Yes)
        << error;
    log.clear();
    ASSERT_TRUE(control.Connect(0));
    EXPECT_THAT(log, Not(Contains(::testing::StartsWith("socket")))) << "no connection";
    // The answer is known inside Connect, yet the host hears nothing until Connect has returned. A
    // host can so rely on the events coming after the call, as they do with a server.
    EXPECT_THAT(log, Not(Contains(::testing::StartsWith("host")))) << "nothing raised inside Connect";
    EXPECT_TRUE(control.Busy());
    timer.Fire();
    // The timer stands in for the loop and delivers the answer. Connected is not raised, as there
    // was no connection, but the lookup still ends with Disconnected and CDInfo like the others.
    EXPECT_THAT(log, ElementsAre("timer fires", "host Disconnected", "host CDInfo Album|Band|1"));
    EXPECT_EQ(control.Outcome(), LookupOutcome::Found);
    EXPECT_TRUE(control.FromCache());
    EXPECT_EQ(control.CategoryText(), "misc");
    EXPECT_THAT(*control.TrackTitles(), ElementsAre("One", "Two"));
}

TEST_F(CachedControl, WhatTheServerGivesIsStored) {
    Greeted();
    socket.Deliver("201 OK\r\n200 rock 0a01cf02 Band / Album\r\n");
    std::string entry = "210 rock 0a01cf02 CD database entry follows (until terminating `.')\r\n";
    for (const std::string& line : Entry("Band / Album")) entry += line + "\r\n";
    socket.Deliver(entry + ".\r\n");
    socket.PeerCloses();
    EXPECT_EQ(control.Outcome(), LookupOutcome::Found);
    EXPECT_FALSE(control.FromCache());
    EXPECT_THAT(control.CacheNote(), ::testing::HasSubstr("\nstored in the cache in "));
    const auto found = EntryCache(dir.path().string(), files).Find("0a01cf02", 2);
    ASSERT_EQ(found.size(), 1u);
    // What is stored is the entry's own lines, comments included, without the 210 line before them
    // and the "." after them.
    EXPECT_EQ(found[0].lines, Entry("Band / Album"));
    // ... and the next lookup of the disc needs no server.
    socket.busy = false;
    log.clear();
    ASSERT_TRUE(control.Connect(0));
    // For an answer from the cache this is no time-out: the timer brings the stored entry.
    timer.Fire();
    EXPECT_THAT(log, Contains("host CDInfo Album|Band|1"));
    EXPECT_THAT(log, Not(Contains(::testing::StartsWith("socket Connect"))));
}

// The control caches only when told to; the tool's default folder does not count.
TEST_F(Control, NoCacheUnlessASettingNamesOne) {
    testing::TempDir dir;
    std::string error;
    ASSERT_EQ(
        EntryCache(dir.path().string(), files).Store({"misc", "0a01cf02", ""}, CachedControl::Entry("Band / Album"), error),
        Stored::Yes);
    ControlServices services = Services();
    // The folder holds the very disc in the drive, so a control that used it would answer without
    // connecting. With no TRACKLORE_CACHE setting the server has to be asked.
    services.cacheFolder = dir.path().string();  // the tool's default folder: not the control's
    CDDB other(services);
    log.clear();
    ASSERT_TRUE(other.Connect(0));
    EXPECT_THAT(log, Contains("socket Connect gnudb.gnudb.org 8880"));
    EXPECT_FALSE(other.FromCache());
}

TEST_F(CachedControl, OfflineNeverConnects) {
    ControlServices offline = Services();
    offline.cacheUse = CacheUse::Offline;
    CDDB other(offline);
    fake::RecordingEvents watcher(log, "other");
    other.Advise(&watcher);
    other.DriveLetter("D");
    log.clear();
    // Connect still returns true although the cache is empty and no server may be asked: the
    // lookup has started, and that nothing was found comes later through the timer, as an ordinary
    // end.
    ASSERT_TRUE(other.Connect(0));
    timer.Fire();
    EXPECT_THAT(log, ElementsAre("timer fires", "other Disconnected", "other CDInfo ||0"));
    EXPECT_EQ(other.Outcome(), LookupOutcome::NotFound);
}

// --- Hosts that re-enter ---------------------------------------------------------------
// A handler that shows a box or pumps messages gets the socket's next events inside it.

TEST_F(Control, GreetingInsideTheConnectedHandler) {
    ASSERT_TRUE(control.Connect(0));
    // The greeting arrives while the control is still inside its Connected event and has not yet
    // sent the hello. It has to be kept until the hello is out, and must not cause a second one.
    host.onConnected = [&] { socket.Deliver("201 ready\r\n"); };
    socket.Accept();
    EXPECT_THAT(socket.sent, ElementsAre(::testing::StartsWith("cddb hello")));
    // The reply to proto comes in the same piece as the hello's, so it must be handled after the
    // first line has sent proto and the query. The next reply can then be matched to the query.
    socket.Deliver("200 Hello and welcome a@b running c d.\r\n201 OK, level 6\r\n");
    EXPECT_THAT(socket.sent, ElementsAre(::testing::StartsWith("cddb hello"), ::testing::StartsWith("proto 6\r\ncddb query")));
    socket.Deliver("200 rock 7a0b4c09 Band / Album\r\n");
    EXPECT_EQ(socket.sent.back(), "cddb read rock 7a0b4c09\r\n");
    socket.Deliver(Crlf({kEntryStatus, "DTITLE=Band / Album", "TTITLE0=One", "."}));
    socket.PeerCloses();
    EXPECT_EQ(control.Outcome(), LookupOutcome::Found);
    EXPECT_EQ(host.infos.back().album, "Album");
}

TEST_F(Control, PumpingInsideAllServerMessagesKeepsTheOrder) {
    const std::string server = Crlf({"201 ready", "200 Hello and welcome a@b running c d.", "201 OK, level 6",
                                     "200 rock 7a0b4c09 Band / Album", kEntryStatus, "DTITLE=Band / Album",
                                     "TTITLE0=One", "TTITLE1=Two", "."});
    for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{40}}) {
        socket.busy = false;
        host.messages.clear();
        ASSERT_TRUE(control.Connect(0));
        socket.Accept();
        std::size_t at = 0;
        // Each event delivers the next piece before it returns, as a pumping host would.
        host.onMessage = [&](std::string&) {
            if (at < server.size()) {
                const std::string next = server.substr(at, piece);
                // The position moves on before Deliver, because Deliver may raise the next message
                // and enter this handler again. Moved afterwards, the inner call would send the
                // same piece twice.
                at += piece;
                socket.Deliver(next);
            }
        };
        const std::string first = server.substr(0, piece);
        at = piece;
        socket.Deliver(first);
        // A piece without a line end raises no message, so the chain of nested calls stops there.
        // This loop hands over the next piece and starts it again until all is delivered.
        while (at < server.size()) {  // pieces that completed no line raised no event
            const std::string next = server.substr(at, piece);
            at += piece;
            socket.Deliver(next);
        }
        host.onMessage = nullptr;
        std::string seen;
        for (const std::string& m : host.messages) seen += m;
        // All messages joined must be the server's text byte for byte: nothing lost, doubled or
        // out of order, however deep the calls were nested.
        EXPECT_EQ(seen, server) << "pieces of " << piece;
        ASSERT_TRUE(control.TrackTitles()) << piece;
        EXPECT_THAT(*control.TrackTitles(), ElementsAre("One", "Two")) << piece;
        socket.PeerCloses();
        EXPECT_EQ(control.Outcome(), LookupOutcome::Found) << piece;
    }
}

// A reset that arrives while a handler runs ends the lookup once; a retry the host starts
// from its CDInfo handler is not ended by what is left of the first lookup.
TEST_F(Control, ResetDuringASlowHandlerEndsTheLookupOnce) {
    Greeted();
    bool retried = false;
    host.onMessage = [&](std::string&) {
        host.onMessage = nullptr;
        // The reset comes while the first of two replies is still with the host. The second, the
        // match, must not lead to a read once the lookup has ended.
        socket.events->OnError(10054, "Connection reset by peer");
        socket.refuseSends = true;  // what is left to send fails too
    };
    host.onInfo = [&] {
        if (retried) return;
        retried = true;
        socket.refuseSends = false;
        socket.busy = false;
        EXPECT_TRUE(control.Connect(0));
    };
    socket.Deliver("201 OK\r\n200 rock 7a0b4c09 Band / Album\r\n");
    // One CDInfo for the first lookup, even though the reset and the delivery it interrupted could
    // each have ended it. The retry started inside that event has raised none yet.
    EXPECT_EQ(host.infos.size(), 1u);
    EXPECT_TRUE(retried);
    EXPECT_TRUE(control.Busy()) << "the retry is under way";
    socket.Accept();
    EXPECT_EQ(socket.sent.back().rfind("cddb hello", 0), 0u);
}

// A Disconnected handler that starts the next lookup still gets the disc just found.
TEST_F(Control, ConnectFromDisconnectedStillReportsTheDiscFound) {
    Asked();
    socket.Deliver(Crlf({kEntryStatus, "DTITLE=Band / Album", "TTITLE0=One", "TTITLE1=Two", "."}));
    host.onDisconnected = [&] {
        host.onDisconnected = nullptr;
        EXPECT_TRUE(control.Connect(0));
    };
    socket.PeerCloses();
    ASSERT_EQ(host.infos.size(), 1u);
    // Connect clears the control's results, and here it runs between Disconnected and CDInfo. The
    // texts for CDInfo must therefore be set aside before Disconnected is raised, or the host
    // would get empty names.
    EXPECT_EQ(host.infos.back().album, "Album");
    EXPECT_EQ(host.infos.back().artist, "Band");
    EXPECT_EQ(host.infos.back().total, 1);
    EXPECT_TRUE(control.Busy());
}

// The same reply, split differently, gives the same text: a Latin-1 line does not turn
// the UTF-8 lines beside it into mojibake.
TEST_F(Control, DecodingDoesNotDependOnTheSplit) {
    // One Latin-1 line, with the lone byte FC, stands between UTF-8 lines. Delivered whole, the
    // entry is not valid UTF-8 taken together, so the choice of encoding has to be made for each
    // line and not for each piece.
    const std::string entry = Crlf({kEntryStatus, "DTITLE=Bj\xC3\xB6rk / Caf\xC3\xA9", "TTITLE0=M\xFCller", "TTITLE1=\xCE\x95\xCE\xBB", "."});
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{16}, entry.size()}) {
        Asked();
        for (std::size_t at = 0; at < entry.size(); at += piece) socket.Deliver(entry.substr(at, piece));
        EXPECT_EQ(control.ArtistText(), "Bj\xC3\xB6rk") << piece;
        EXPECT_EQ(control.AlbumText(), "Caf\xC3\xA9") << piece;
        EXPECT_EQ(control.GetTrackName(0), "M\xC3\xBCller") << piece;
        EXPECT_EQ(control.GetTrackName(1), "\xCE\x95\xCE\xBB") << piece;
        socket.PeerCloses();
    }
}

// --- HTTP ------------------------------------------------------------------------------------

class HttpControl : public Control {
public:
    void SetUp() override {
        Control::SetUp();
        settings.values["TRACKLORE_SERVER"] = "http://cddb.example.org/~cddb/cddb.cgi";
    }
    static std::string Response(const std::string& body, const std::string& extra = "") {
        // The extra text is put among the headers as it is, so it must be whole header lines, each
        // with its line end; the blank line that ends the head is added after it. The length
        // counts the body's bytes.
        return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
               extra + "\r\n" + body;
    }
    static std::string Chunked(const std::string& body) {
        std::string text = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        // Seven bytes a chunk makes the chunk borders fall inside words and lines. The 32-byte
        // exact match goes out as four chunks of 7 and one of 4. Sizes are in hexadecimal, and the
        // chunk of size 0 ends the body.
        for (std::size_t at = 0; at < body.size(); at += 7) {
            const std::string piece = body.substr(at, 7);
            char size[16];
            std::snprintf(size, sizeof size, "%zx", piece.size());
            text += std::string(size) + "\r\n" + piece + "\r\n";
        }
        return text + "0\r\n\r\n";
    }
    static std::string Entry() { return Crlf({kEntryStatus, "DTITLE=Band / Album", "TTITLE0=One", "TTITLE1=Two", "."}); }
};

TEST_F(HttpControl, WholeLookupSendsTheHelloWithEachRequest) {
    ASSERT_TRUE(control.Connect(0));
    EXPECT_THAT(log, Contains("socket Connect cddb.example.org 80"));
    // HTTP leaves the local port to the system; 8880 on both sides belongs to the CDDBP
    // connection.
    EXPECT_THAT(log, Contains("socket LocalPort 0"));
    socket.Accept();
    ASSERT_EQ(socket.sent.size(), 1u);
    EXPECT_EQ(socket.sent[0].substr(0, socket.sent[0].find("\r\n")),
              "GET /~cddb/cddb.cgi?cmd=cddb+query+0a01cf02+2+150+16142+465&hello=STUDIO+192.0.2.10+TRACKLORE_FREEWARE+1.0.0"
              "&proto=6 HTTP/1.1");
    EXPECT_THAT(socket.sent[0], ::testing::HasSubstr("\r\nHost: cddb.example.org\r\n"));
    socket.Deliver(Response("200 rock 7a0b4c09 Band / Album\r\n"));
    // The read goes out as soon as the response is complete, on the connection already open. Over
    // HTTP the hello and proto go along in the address of each request, so they need no replies of
    // their own.
    ASSERT_EQ(socket.sent.size(), 2u);
    EXPECT_THAT(socket.sent[1], ::testing::StartsWith("GET /~cddb/cddb.cgi?cmd=cddb+read+rock+7a0b4c09&hello="));
    log.clear();
    socket.Deliver(Response(Entry()));
    EXPECT_FALSE(control.Busy()) << "no quit over HTTP: the entry ends the lookup";
    EXPECT_EQ(control.Outcome(), LookupOutcome::Found);
    EXPECT_THAT(log, ElementsAre("host AllServerMessages", "socket Close", "host Disconnected", "host CDInfo Album|Band|1"));
    // The host saw the bodies only, never HTTP's own lines.
    for (const std::string& m : host.messages) EXPECT_EQ(m.find("HTTP/"), std::string::npos) << m;
    EXPECT_THAT(*control.TrackTitles(), ElementsAre("One", "Two"));
}

TEST_F(HttpControl, ResponsesByTable) {
    struct Row {
        const char* name;
        std::string query;  // the response to the query
        std::string read;   // ... and to the read ("" when none is expected)
        LookupOutcome outcome;
        const char* detail;  // a part of the outcome's words
    };
    const std::string exact = "200 rock 7a0b4c09 Band / Album\r\n";
    // Two layers can fail. The HTTP status comes first: 404, 500 and the redirect are refusals,
    // and the redirect is not followed, as one request is all that is sent. Under a 200 the CDDB
    // code in the body decides. In EntryCutShort the body is complete by its length but lacks the
    // "." line, so the entry still counts as cut.
    const std::vector<Row> rows{
        {"ContentLength", Response(exact), Response(Entry()), LookupOutcome::Found, "entry follows"},
        {"Chunked", Chunked(exact), Chunked(Entry()), LookupOutcome::Found, "entry follows"},
        {"NotFound", Response("202 No match found.\r\n"), "", LookupOutcome::NotFound, "202 No match found."},
        // A status of 300 or over is the server's refusal; any other failure, what cannot be read.
        {"NotFoundStatus", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nNot here.", "", LookupOutcome::Refused,
         "HTTP/1.1 404 Not Found"},
        {"ServerErrorWithABody", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\noops", "",
         LookupOutcome::Refused, "500 Internal Server Error"},
        {"Redirect", "HTTP/1.1 301 Moved Permanently\r\nLocation: http://elsewhere/\r\nContent-Length: 0\r\n\r\n", "",
         LookupOutcome::Refused, "301 Moved Permanently"},
        {"NoContent", "HTTP/1.1 204 No Content\r\n\r\n", "", LookupOutcome::ServerError, "HTTP/1.1 204 No Content"},
        {"Oversize", "HTTP/1.1 200 OK\r\nContent-Length: 99999999\r\n\r\n", "", LookupOutcome::ServerError, "over"},
        {"Garbage", "<html>hello</html>\r\n\r\n", "", LookupOutcome::ServerError, "HTTP: "},
        {"UnknownClient", Response("500 Unknown developer email\r\n"), "", LookupOutcome::Refused,
         "500 Unknown developer email"},
        {"EntryCutShort", Response(exact), Response(Crlf({kEntryStatus, "DTITLE=Band / Album", "TTITLE0=One"})),
         LookupOutcome::ServerError, "before the entry ended"},
        {"EmptyBody", Response(""), "", LookupOutcome::ServerError, "without a reply"},
    };
    for (const Row& row : rows) {
        socket.busy = false;
        socket.sent.clear();
        host.infos.clear();
        ASSERT_TRUE(control.Connect(0)) << row.name;
        socket.Accept();
        socket.Deliver(row.query);
        if (!row.read.empty()) socket.Deliver(row.read);
        EXPECT_FALSE(control.Busy()) << row.name;
        EXPECT_EQ(control.Outcome(), row.outcome) << row.name << ": " << control.OutcomeDetail();
        EXPECT_THAT(control.OutcomeDetail(), ::testing::HasSubstr(row.detail)) << row.name;
        EXPECT_EQ(host.infos.size(), 1u) << row.name;
        // The counts show that a failed query leads to no read, and that neither case adds a quit.
        EXPECT_EQ(socket.sent.size(), row.read.empty() ? 1u : 2u) << row.name;
    }
}

// A keep-alive connection that the server closed between the query and the read is
// opened again, once, for the read.
TEST_F(HttpControl, ConnectionClosedBetweenRequestsIsOpenedAgainOnce) {
    ASSERT_TRUE(control.Connect(0));
    socket.Accept();
    socket.Deliver(Response("200 rock 7a0b4c09 Band / Album\r\n"));
    ASSERT_EQ(socket.sent.size(), 2u);
    log.clear();
    // Not one byte of the read's response has come, so sending the same request again cannot mix
    // two answers.
    socket.PeerCloses();  // before any byte of the read's response
    EXPECT_TRUE(control.Busy());
    EXPECT_THAT(log, Contains("socket Connect cddb.example.org 80"));
    socket.Accept();
    ASSERT_EQ(socket.sent.size(), 3u);
    EXPECT_EQ(socket.sent[2], socket.sent[1]) << "the same read, sent again";
    EXPECT_EQ(std::count(log.begin(), log.end(), "host Connected"), 0) << "Connected is raised once per lookup";
    socket.PeerCloses();  // and again: that is the end
    EXPECT_FALSE(control.Busy());
    // The second close in a row is not answered with a third connection, or a server that closes
    // at once would keep the control connecting.
    EXPECT_EQ(control.Outcome(), LookupOutcome::ServerError);
}

// "Connection: close" and a body that ends with the connection: the next request opens
// a new one.
TEST_F(HttpControl, ResponsesThatCloseTheConnection) {
    ASSERT_TRUE(control.Connect(0));
    socket.Accept();
    socket.Deliver(Response("200 rock 7a0b4c09 Band / Album\r\n", "Connection: close\r\n"));
    EXPECT_THAT(log, Contains("socket Close"));
    socket.Accept();
    ASSERT_EQ(socket.sent.size(), 2u);
    // HTTP/1.0 with neither a length nor chunks: the body lasts until the connection closes. The
    // "." line alone does not end the lookup here.
    socket.Deliver("HTTP/1.0 200 OK\r\n\r\n" + Entry());
    EXPECT_TRUE(control.Busy()) << "the entry is whole once its body is: here at the close";
    socket.PeerCloses();
    EXPECT_FALSE(control.Busy());
    EXPECT_EQ(control.Outcome(), LookupOutcome::Found);
    EXPECT_THAT(*control.TrackTitles(), ElementsAre("One", "Two"));
}

// The last text of a response that ended the connection, without its line end, is raised
// after the socket has closed: a Connect there is refused (a lookup is under way), and the
// lookup goes on to its one end, with both events.
TEST_F(HttpControl, ConnectInsideTheLastTextOfAClosedConnectionIsRefused) {
    ASSERT_TRUE(control.Connect(0));
    socket.Accept();
    std::vector<bool> inner;
    host.onMessage = [&](std::string&) { inner.push_back(control.Connect(0)); };
    // The body has no line end, so its one line is not complete until the response is, and by then
    // "Connection: close" has had the socket closed. The handler's Connect meets a free socket, so
    // the refusal must rest on the lookup being under way and not on the socket being busy.
    socket.Deliver(Response("200 rock 7a0b4c09 Band / Album", "Connection: close\r\n"));
    EXPECT_THAT(inner, ElementsAre(false));
    EXPECT_TRUE(control.Busy());
    socket.Accept();  // the connection opened again for the read
    ASSERT_EQ(socket.sent.size(), 2u);
    EXPECT_THAT(socket.sent[1], ::testing::StartsWith("GET /~cddb/cddb.cgi?cmd=cddb+read+rock+7a0b4c09&"));
    socket.Deliver(Response(Entry(), "Connection: close\r\n"));
    EXPECT_FALSE(control.Busy());
    EXPECT_EQ(control.Outcome(), LookupOutcome::Found);
    EXPECT_EQ(std::count(log.begin(), log.end(), "host Disconnected"), 1);
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("host CDInfo", 0) == 0; }), 1);
    // The log holds the whole lookup here, and it took two connections; Connected was still raised
    // for just the first.
    EXPECT_EQ(std::count(log.begin(), log.end(), "host Connected"), 1);
}

TEST_F(HttpControl, ServerSettingsByTable) {
    struct Row {
        const char* setting;
        const char* connect;
        const char* requestLine;
    };
    // No path and a bare "/" both give the default /~cddb/cddb.cgi, while another path is used as
    // it stands. The port is 80 unless named, the scheme may be in capitals, and an IPv6 address
    // loses its brackets for the connection.
    for (const Row& row : {Row{"http://h.example", "socket Connect h.example 80", "GET /~cddb/cddb.cgi?"},
                           Row{"http://h.example:8080/cgi-bin/cddb.cgi", "socket Connect h.example 8080", "GET /cgi-bin/cddb.cgi?"},
                           Row{"HTTP://[::1]:81/", "socket Connect ::1 81", "GET /~cddb/cddb.cgi?"}}) {
        settings.values["TRACKLORE_SERVER"] = row.setting;
        socket.busy = false;
        socket.sent.clear();
        log.clear();
        ASSERT_TRUE(control.Connect(0)) << row.setting;
        EXPECT_THAT(log, Contains(row.connect)) << row.setting;
        socket.Accept();
        ASSERT_EQ(socket.sent.size(), 1u);
        EXPECT_THAT(socket.sent[0], ::testing::StartsWith(row.requestLine)) << row.setting;
        socket.PeerCloses();
        socket.PeerCloses();
    }
}

// --- Any bytes at all ---------------------------------------------------------------------

TEST_F(Control, RandomServerBytesNeverCrashAndTheLookupEnds) {
    // The seed is fixed and the generator's sequence is set by the C++ standard, so a round that
    // fails will fail again with the same bytes.
    std::mt19937 random(8880);
    for (int round = 0; round < 200; ++round) {
        socket.busy = false;
        ASSERT_TRUE(control.Connect(0));
        socket.Accept();
        const int chunks = 1 + static_cast<int>(random() % 8);
        for (int c = 0; c < chunks && control.Busy(); ++c) {
            std::string bytes(random() % 300, '\0');
            for (char& b : bytes) {
                const auto r = random() % 10;
                // Of ten draws two give a line feed and one a dot, so lines end often and a lone
                // "." can turn up. Purely random bytes would seldom get past the first unfinished
                // line.
                b = r < 2 ? '\n' : r < 3 ? '.' : static_cast<char>(random() % 256);
            }
            // About a third of the chunks begin with an entry's status line, to reach the code
            // that reads lists and entries as well as the plain refusal of nonsense.
            if (random() % 3 == 0) bytes = std::string(kEntryStatus) + "\r\n" + bytes;
            socket.Deliver(bytes);
        }
        // Random bytes may leave the control waiting for more. The close must then end the lookup
        // whatever state it is in.
        if (control.Busy()) socket.PeerCloses();
        EXPECT_FALSE(control.Busy());
    }
    // One CDInfo for each of the 200 rounds: no lookup ended silently and none ended twice.
    EXPECT_EQ(host.infos.size(), 200u);
}

} // namespace
} // namespace tracklore
