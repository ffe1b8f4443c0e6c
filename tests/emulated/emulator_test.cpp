// The emulator's command language: the parser on its own, then scripts run
// by the real program against a status-channel client.
#include <stdio.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "client/client_link.h"
#include "emulator/events.h"
#include "emulator/json.h"
#include "emulator/script.h"
#include "emulator_process.h"
#include "link_recorder.h"
#include "os_helpers.h"
#include "transport/endpoint.h"
#include "wire/wire.h"

namespace olun::emu {
namespace {

using namespace std::chrono_literals;
using olun::testing::EmulatorProcess;

// Each row compares all four fields, so a command with no name, value or number has to leave them
// as "", "" and 0. Results that land in other fields (channel, bytes, flag, speed) are checked one
// by one after the loop.
TEST(ScriptParser, ReadsEveryCommand)
{
    // The first "=" ends the name and later ones belong to the value:
    // SET_O2T_PARAMETER=PLAYER01PUM_GUNMODE=1 splits into SET_O2T_PARAMETER and
    // PLAYER01PUM_GUNMODE=1. Blanks before that "=" are dropped but those after it are kept, hence
    // the value " Olun One". Leading blanks and a trailing \r go too, so a script with CRLF line
    // ends reads the same.
    struct {
        const char* line;
        ScriptCommand::Kind kind;
        const char* name;
        const char* value;
        // An int command fills both value and number: "-5" and -5. A wait-client without a time
        // gets 10000.
        int64_t number;
    } cases[] = {
        {"status HMD Name = Olun One", ScriptCommand::kStatus, "HMD Name", " Olun One", 0},
        {"status SET_O2T_PARAMETER=PLAYER01PUM_GUNMODE=1", ScriptCommand::kStatus, "SET_O2T_PARAMETER",
         "PLAYER01PUM_GUNMODE=1", 0},
        {"  var Battery=87\r", ScriptCommand::kVarText, "Battery", "87", 0},
        {"var Empty=", ScriptCommand::kVarText, "Empty", "", 0},
        {"int Level=-5", ScriptCommand::kVarInt, "Level", "-5", -5},
        {"down 250", ScriptCommand::kDown, "", "", 250},
        {"sleep 0", ScriptCommand::kSleep, "", "", 0},
        {"wait-client pipe", ScriptCommand::kWaitClient, "", "", 10000},
        {"wait-client status 500", ScriptCommand::kWaitClient, "", "", 500},
        {"wire-version 2", ScriptCommand::kWireVersion, "", "", 2},
        {"fps 90", ScriptCommand::kFps, "", "", 90},
        {"battery 0", ScriptCommand::kBattery, "", "", 0},
        {"server-state -1", ScriptCommand::kServerState, "", "", -1},
        {"connect-type 2", ScriptCommand::kConnectType, "", "", 2},
        {"help", ScriptCommand::kHelp, "", "", 0},
        {"# a comment", ScriptCommand::kNothing, "", "", 0},
        {"", ScriptCommand::kNothing, "", "", 0},
        {"quit", ScriptCommand::kQuit, "", "", 0},
    };
    for (auto& c : cases) {
        std::string error;
        auto cmd = ParseScriptLine(c.line, &error);
        // This must be an ASSERT, because the checks below dereference the result.
        ASSERT_TRUE(cmd) << c.line << ": " << error;
        EXPECT_EQ(cmd->kind, c.kind) << c.line;
        EXPECT_EQ(cmd->name, c.name) << c.line;
        EXPECT_EQ(cmd->value, c.value) << c.line;
        EXPECT_EQ(cmd->number, c.number) << c.line;
    }
    std::string error;
    // Hex digits are taken in either case, and the blanks only separate the bytes.
    auto raw = ParseScriptLine("raw pipe 01 ff A0", &error);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->channel, Channel::kPipe);
    EXPECT_EQ(raw->bytes, (std::vector<uint8_t>{0x01, 0xff, 0xa0}));
    // With no channel named, drop means both channels. raw has no such default for "both": the
    // table of refusals below has "raw both 00" turned down.
    auto drop = ParseScriptLine("drop", &error);
    ASSERT_TRUE(drop);
    EXPECT_EQ(drop->channel, Channel::kBoth);
    auto on = ParseScriptLine("bool Docked=true", &error);
    ASSERT_TRUE(on);
    EXPECT_TRUE(on->flag);
    // The options come before the file, and what follows them is the file name as a whole, so a
    // name with a blank in it needs no quotes.
    auto play = ParseScriptLine("play --speed 2.5 --loop my run.olun", &error);
    ASSERT_TRUE(play) << error;
    EXPECT_EQ(play->kind, ScriptCommand::kPlay);
    EXPECT_EQ(play->value, "my run.olun");
    // 2.5 has an exact binary form, so comparing doubles with EXPECT_EQ is reliable here.
    EXPECT_EQ(play->speed, 2.5);
    EXPECT_TRUE(play->flag);
    // Without options a play runs at speed 1 and does not loop.
    auto plain = ParseScriptLine("play run.olun", &error);
    ASSERT_TRUE(plain) << error;
    EXPECT_EQ(plain->speed, 1.0);
    EXPECT_FALSE(plain->flag);
}

TEST(ScriptParser, RefusesMalformedLinesWithAReason)
{
    struct {
        const char* line;
        // A fragment of the reason, looked up with find, so the wording around it may change
        // without breaking the row.
        const char* error;
    } cases[] = {
        {"bogus", "unknown command"},
        {"status NoEquals", "expected NAME=VALUE"},
        {"status =value", "empty name"},
        {"bool X=maybe", "0, 1, true or false"},
        {"int X=99999999999", "32-bit"},
        {"down -1", "milliseconds"},
        {"down soon", "milliseconds"},
        {"drop everything", "status, pipe or all"},
        {"raw pipe 0", "even number"},
        {"raw pipe zz", "hex digit"},
        {"raw both 00", "status or pipe"},
        {"quit now", "no arguments"},
        {"periodic maybe", "on or off"},
        {"wait-client pipe x", "timeout"},
        {"wire-version 70000", "version"},
        {"fps 0", "1 to 1000"},
        {"battery 101", "0 to 100"},
        {"server-state x", "a number"},
        {"help me", "no arguments"},
        // What the wire cannot carry is refused here, not acknowledged and dropped.
        {R"(status FPS=6\u00000)", "\\u0000"},
        {R"(var A\u0000B=1)", "\\u0000"},
        {R"(bool \u0000=1)", "\\u0000"},
        {R"(int N=\u0000)", "\\u0000"},
        {"play", "expected a file"},
        {"play --loop", "expected a file"},
        {"play --speed 0 run.olun", "0.01 to 1000"},
        {"play --speed run.olun", "0.01 to 1000"},
        {"play --fast run.olun", "unknown option --fast"},
        {"stop now", "no arguments"},
    };
    for (auto& c : cases) {
        std::string error;
        EXPECT_FALSE(ParseScriptLine(c.line, &error)) << c.line;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.line << ": " << error;
    }
    std::string error;
    // Both sides of the limit: a name of exactly kMaxNameUnits passes and one unit more is
    // refused. The expected reason spells the limit out as 256, so a change of the constant has to
    // be made in that text as well.
    EXPECT_TRUE(ParseScriptLine("status " + std::string(wire::kMaxNameUnits, 'n') + "=1", &error)) << error;
    EXPECT_FALSE(ParseScriptLine("status " + std::string(wire::kMaxNameUnits + 1, 'n') + "=1", &error));
    EXPECT_NE(error.find("more than 256 code units"), std::string::npos) << error;
}

TEST(Json, EscapesWhatJsonRequires)
{
    EXPECT_EQ(JsonEscape(std::string_view("a\"b\\c\n\t\x01")), "a\\\"b\\\\c\\n\\t\\u0001");
    // UTF-16 comes out as UTF-8 and not as escapes: U+00E9 gives two bytes, and the surrogate pair
    // of U+1F600 is joined into one character of four.
    EXPECT_EQ(JsonEscape(std::u16string_view(u"\u00e9\U0001F600")), "\xc3\xa9\xf0\x9f\x98\x80");
    // Half a pair has no valid UTF-8 form, so it is written as an escape, with lower-case hex
    // digits.
    EXPECT_EQ(JsonEscape(std::u16string(1, u'\xDC00')), "\\udc00");
    // Keys keep the order in which they were added. The text "x" also guards the overloads: a
    // string literal converts to bool more readily than to a string view, so without an overload
    // that fits it better it would print as true.
    EXPECT_EQ(JsonLine().Add("s", "x").Add("n", -3).Add("b", true).str(), R"({"s":"x","n":-3,"b":true})");
}

// A line's texts cut to a bound in bytes of UTF-8, each at a character's
// start, with the length it had; shorter texts, keys and numbers as they are.
TEST(Json, CutsLongTextsToTheirBound)
{
    // A text of exactly four bytes is at the bound and stays whole. The key and the six-digit
    // number are longer than four and are not cut either.
    EXPECT_EQ(JsonLine(4).Add("keyLongerThanFour", "abcd").Add("n", 123456).str(),
              R"({"keyLongerThanFour":"abcd","n":123456})");
    // The bound covers only the text that is kept; the ellipsis and the note come on top of it.
    EXPECT_EQ(JsonLine(4).Add("s", "abcde").str(), "{\"s\":\"abcd\u2026 (5 bytes in all)\"}");
    // The text is 2 + 2 + 2 = 6 bytes. The first four end just after the first two-byte character,
    // so that one is kept whole.
    EXPECT_EQ(JsonLine(4).Add("s", "ab\xc3\xa9\xc3\xa9").str(), "{\"s\":\"ab\xc3\xa9\u2026 (6 bytes in all)\"}");
    // The bound counts bytes of UTF-8 for UTF-16 input too: 1 for the "a" and 4 for the pair fill
    // the bound of 5, and the "b" is the sixth byte.
    EXPECT_EQ(JsonLine(5).Add("s", std::u16string_view(u"a\U0001F600b")).str(),
              "{\"s\":\"a\xf0\x9f\x98\x80\u2026 (6 bytes in all)\"}");
    // After "abc" one byte is left, but the next character needs four, so the cut falls back to
    // three bytes.
    EXPECT_EQ(JsonLine(4).Add("s", std::u16string_view(u"abc\U0001F600")).str(),
              "{\"s\":\"abc\u2026 (7 bytes in all)\"}")
        << "never between the halves of a pair";
    // A lone surrogate counts as three bytes, which makes 6 for the two. The first fits into four
    // bytes and the second does not. The length counts these bytes and not the six characters of
    // the printed escape.
    EXPECT_EQ(JsonLine(4).Add("s", std::u16string(u"\xD800\xD800")).str(), "{\"s\":\"\\ud800\u2026 (6 bytes in all)\"}")
        << "a lone surrogate stays escaped";
    // Byte 3 would be the first half of the two-byte character, so only "ab" is kept.
    EXPECT_EQ(CutText("ab\xc3\xa9z", 3), "ab\u2026 (5 bytes in all)");
    EXPECT_EQ(CutText("abc", 3), "abc");
}

// Every kind of event is printed as the one line the emulator has always
// printed for it (docs/emulator.md), what was sent as none.
TEST(Events, EachIsOneOutputLine)
{
    // The last argument of these helpers is what the output prints as "flag". The second message
    // has a quote in its name and a lone surrogate in its value, so that both are seen to be
    // escaped in a Received line.
    const wire::Message command = wire::BoolValue(wire::MessageType::kCommand, u"EnablePassthrough", true, 0);
    const wire::Message set = wire::TextValue(wire::MessageType::kSet, u"N\"1", u"x\xD800", 2);
    const wire::Message count = wire::IntValue(wire::MessageType::kSet, u"Count", -7, 0);
    // The lines are compared whole, so the order of the keys is part of what is checked. A Refused
    // without an id leaves the key out instead of printing a null, and a HelpLine is passed
    // through as plain text, quotes unescaped.
    const struct {
        Event event;
        const char* line;
    } cases[] = {
        {event::Ready{"/d", "/d/s", "/d/p"}, R"({"event":"ready","dir":"/d","status":"/d/s","pipe":"/d/p"})"},
        {event::Down{}, R"({"event":"down"})"},
        {event::Up{}, R"({"event":"up"})"},
        {event::Connected{Channel::kStatus, 1}, R"({"channel":"status","event":"connected","id":1})"},
        {event::Stalled{Channel::kPipe, 2}, R"({"channel":"pipe","event":"stalled","id":2})"},
        {event::Disconnected{Channel::kPipe, 3, "closed by the client"},
         R"({"channel":"pipe","event":"disconnected","id":3,"reason":"closed by the client"})"},
        {event::Refused{Channel::kStatus, std::nullopt, "too many"},
         R"({"channel":"status","event":"refused","reason":"too many"})"},
        {event::Refused{Channel::kStatus, 4, "no greeting in time"},
         R"({"channel":"status","event":"refused","id":4,"reason":"no greeting in time"})"},
        {event::Malformed{Channel::kPipe, 5, "bad"}, R"({"channel":"pipe","event":"malformed","id":5,"reason":"bad"})"},
        {event::Received{Channel::kStatus, 1, command},
         R"({"channel":"status","op":"command","id":1,"name":"EnablePassthrough","type":"bool","value":true,"flag":0})"},
        {event::Received{Channel::kPipe, 2, set},
         R"({"channel":"pipe","op":"set","id":2,"name":"N\"1","type":"text","value":"x\ud800","flag":2})"},
        {event::Received{Channel::kPipe, 2, count},
         R"({"channel":"pipe","op":"set","id":2,"name":"Count","type":"int","value":-7,"flag":0})"},
        {event::Ack{"fps 70"}, R"({"event":"ack","command":"fps 70"})"},
        {event::Error{"fps 0", "out of range"}, R"({"event":"error","command":"fps 0","reason":"out of range"})"},
        {event::HelpLine{"  fps N   \"as it is\""}, "  fps N   \"as it is\""},
        {event::Playing{"a.olun", 0.5, true}, R"({"event":"playing","file":"a.olun","speed":0.5,"loop":true})"},
        {event::Played{"a.olun", false}, R"({"event":"played","file":"a.olun","stopped":false})"},
        {event::PanelListens{"http://127.0.0.1:1/?token=t"},
         R"({"event":"panel","url":"http://127.0.0.1:1/?token=t"})"},
        {event::Quit{}, R"({"event":"quit"})"},
    };
    // An event without a line shows up as "(none)" in the failure message, instead of the test
    // reading an empty optional.
    for (const auto& c : cases) EXPECT_EQ(OutputLine(c.event).value_or("(none)"), c.line);
    EXPECT_FALSE(OutputLine(event::Sent{Channel::kStatus, command}));
}

using StatusClient = LinkRecorder;

// The script runs inside the emulator while the test only watches from both ends: the client
// records what arrives on the status channel, and the process's output shows the acks and errors.
TEST(EmulatorScript, RunsAScriptFileInOrderAndQuits)
{
    const std::string dir = olun::testing::MakeTempDir("olun-emu-script");
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + olun::testing::PathSeparator() + "script.txt";
    // Each wait-client holds the script until a client is there, so the status line after it has
    // someone to reach. The second one is needed because the drop cuts the client off and it has
    // to reconnect by itself. The unknown command must give an error and still let the script
    // reach quit.
    const std::string script =
        "# waits for the test's client, then talks to it\n"
        "wait-client status\n"
        "status HMD Name=Olun Test Rig\n"
        "drop status\n"
        "wait-client status\n"
        "status FPS=61\n"
        "nonsense here\n"
        "quit\n";
    {
        // The inner scope closes the stream, which writes out what it still buffers, before the
        // emulator opens the file. Binary mode keeps the line ends as plain \n on Windows too.
        std::ofstream file(path, std::ios::binary);
        file << script;
        ASSERT_TRUE(file.good());
    }

    EmulatorProcess emulator({"--quiet", "--script", path});
    ASSERT_TRUE(emulator.ready());
    StatusClient client;
    EXPECT_TRUE(client.WaitFor("HMD Name=Olun Test Rig"));
    EXPECT_TRUE(client.WaitFor("down"));
    EXPECT_TRUE(client.WaitFor("FPS=61"));
    EXPECT_TRUE(
        emulator.WaitForLine(R"({"event":"error","command":"nonsense here","reason":"unknown command \"nonsense\""})"));
    EXPECT_TRUE(emulator.WaitForLine(R"({"event":"quit"})"));
    // The quit line has been seen by now, so this copy holds the acks that were printed before it.
    const auto lines = emulator.Lines();
    std::vector<std::string> acks;
    for (auto& l : lines)
        if (l.find(R"("event":"ack")") != std::string::npos) acks.push_back(l);
    // The six are wait-client, status, drop, wait-client, status and quit. The comment line gets
    // no ack and the unknown command gets an error instead. This has to be an ASSERT because
    // acks[1] is read next.
    ASSERT_EQ(acks.size(), 6u);
    EXPECT_EQ(acks[1], R"({"event":"ack","command":"status HMD Name=Olun Test Rig"})");
    std::error_code ignored;
    // The overload with an error code does not throw, so a folder that cannot be removed does not
    // fail the test.
    std::filesystem::remove_all(dir, ignored);
}

// --script finds the samples of examples/recordings/ by their names where no
// such file is (the test runs in the build tree, which has none), as play
// does; a name that is neither stops the start.
TEST(EmulatorScript, ASamplesNameIsAScriptWhereNoSuchFileIs)
{
    // Nothing is sent on the input in this test, so the two acks awaited below can only come from
    // commands in the sample itself.
    EmulatorProcess emulator({"--quiet", "--speed", "100", "--script", "examples/recordings/startup.olun"});
    ASSERT_TRUE(emulator.ready()) << emulator.error();
    EXPECT_TRUE(emulator.WaitForLine(R"({"event":"ack","command":"greeting off"})"));
    EXPECT_TRUE(emulator.WaitForLine(R"({"event":"ack","command":"periodic off"})"));
    emulator.Kill();  // it waits for clients now

    EmulatorProcess missing({"--quiet", "--script", "examples/recordings/no-such-sample.olun"});
    EXPECT_FALSE(missing.ready());
    EXPECT_NE(missing.error().find("cannot open examples/recordings/no-such-sample.olun"), std::string::npos)
        << missing.error();
}

TEST(EmulatorScript, GoesDownAndComesBackAndReportsEachConnection)
{
    EmulatorProcess emulator({"--no-periodic"});
    ASSERT_TRUE(emulator.ready());
    StatusClient client;
    ASSERT_TRUE(client.WaitFor("ServerState=1"));
    ASSERT_TRUE(emulator.WaitForLine(R"({"channel":"status","event":"connected","id":1})"));

    // Both positions are taken before the command is sent. The waits below start from them, so the
    // first connection's lines and greeting cannot satisfy them.
    const size_t mark = emulator.LineCount();
    const size_t seen = client.Count();
    ASSERT_TRUE(emulator.Command("down 100"));
    // This wait and the next two all search from the same mark, so they prove that the lines
    // appear but not in which order.
    EXPECT_TRUE(emulator.WaitForLine(R"({"event":"down"})", 1s, mark));
    EXPECT_TRUE(emulator.WaitForLine(R"({"event":"up"})", 1s, mark));
    // The pattern stops after the id because a reason follows it in the line.
    EXPECT_TRUE(emulator.WaitForLine(R"({"channel":"status","event":"disconnected","id":1)", 1s, mark));
    // Back up: the client reconnects on its own and is greeted again.
    EXPECT_TRUE(client.WaitFor("HMD Ready=1", seen));
    // When the client comes back is up to its own reconnecting, hence the longer wait than for the
    // lines above.
    EXPECT_TRUE(emulator.WaitForLine(R"("event":"connected")", 10s, mark));

    // Command returns whether the line was acknowledged: a refused one gives false, and the
    // emulator goes on to take the next.
    EXPECT_FALSE(emulator.Command("status without value"));
    EXPECT_TRUE(emulator.Command("periodic on"));
    // WaitFor accepts the beginning of an event, so "FPS=7" matches a rate such as 70.
    EXPECT_TRUE(client.WaitFor("FPS=7", seen));
}

// The setters change what the emulator reports from then on, without
// stopping its periodic reports.
TEST(EmulatorScript, SettersChangeWhatIsReportedFromThenOn)
{
    // Short intervals bring enough reports for the checks below within a short time.
    EmulatorProcess emulator({"--fps-interval", "20", "--battery-interval", "20"});
    ASSERT_TRUE(emulator.ready()) << emulator.error();
    StatusClient viewer;
    LinkRecorder pipe(wire::Role::kPipeClient);
    ASSERT_TRUE(viewer.WaitFor("FPS="));
    ASSERT_TRUE(pipe.WaitFor("Battery="));

    ASSERT_TRUE(emulator.Command("fps 90"));
    ASSERT_TRUE(emulator.Command("battery 15"));
    size_t at = 0;
    // The third argument receives the index of the matching event. Reports before it may still
    // carry the old rate, so the loop below starts there.
    ASSERT_TRUE(viewer.WaitFor("FPS=90", 0, &at));
    // The periodic reports go on, all at the new rate.
    ASSERT_TRUE(viewer.WaitFor("FPS=", at + 3));
    auto events = viewer.Events();
    // The wait above made sure of a report at index at + 3 or later, so the loop has more to check
    // than the first match.
    for (size_t i = at; i < events.size(); ++i) {
        // rfind with position 0 tests whether the event starts with the text; events of other
        // names in between are skipped.
        if (events[i].rfind("FPS=", 0) == 0) {
            EXPECT_EQ(events[i], "FPS=90") << i;
        }
    }
    // The battery drains on from the value set.
    ASSERT_TRUE(pipe.WaitFor("Battery=15", 0, &at));
    // From here "at" is an index into the pipe's events and no longer the viewer's. Searching from
    // the report of 15 rules out a 14 from before the battery command.
    EXPECT_TRUE(pipe.WaitFor("Battery=14", at));
    EXPECT_TRUE(pipe.WaitFor("Battery=13", at));

    // The server's state and connection type, now and in the greeting of the next viewer.
    const size_t seen = viewer.Count();
    ASSERT_TRUE(emulator.Command("server-state 3"));
    ASSERT_TRUE(emulator.Command("connect-type 2"));
    EXPECT_TRUE(viewer.WaitFor("ServerState=3", seen));
    EXPECT_TRUE(viewer.WaitFor("ConnectType=2", seen));
    // The greeting is only sent to a new connection, so the viewer is cut off to make it
    // reconnect.
    ASSERT_TRUE(emulator.Command("drop status"));
    size_t up = 0;
    // The search starts at "seen", so this is the "up" of the new connection and not that of the
    // first one.
    ASSERT_TRUE(viewer.WaitFor("up", seen, &up));
    ASSERT_TRUE(viewer.WaitFor("ServerState=", up, &at));
    events = viewer.Events();
    EXPECT_EQ(events[at], "ServerState=3");
    // The event at "up" is not a ServerState, so "at" lies beyond it and at - 1 is a valid index.
    // The connection type is expected directly before the server state in the greeting.
    EXPECT_EQ(events[at - 1], "ConnectType=2");
}

// A null code unit is refused with an error line; the commands after it go
// out as before.
TEST(EmulatorScript, RefusesWhatTheWireCannotCarry)
{
    EmulatorProcess emulator({"--quiet"});
    ASSERT_TRUE(emulator.ready()) << emulator.error();
    StatusClient viewer;
    // The status lines below are meant for a connected viewer, so its connection is waited for
    // first.
    ASSERT_TRUE(emulator.Command("wait-client status"));
    EXPECT_FALSE(emulator.Command(R"(status Held=a\u0000b)"));
    // The command is echoed as a JSON string, so its single backslash appears doubled.
    EXPECT_TRUE(emulator.WaitForLine(
        R"({"event":"error","command":"status Held=a\\u0000b","reason":"status: a name or value cannot hold \\u0000)"));
    EXPECT_FALSE(emulator.Command(R"(var \u0000=1)"));
    ASSERT_TRUE(emulator.Command("status After=1"));
    // After=1 was sent last on the same connection, so once it is here, an earlier Held would have
    // been recorded too. Without this wait the loop below could look too soon and prove nothing.
    ASSERT_TRUE(viewer.WaitFor("After=1"));
    for (const std::string& event : viewer.Events()) EXPECT_NE(event.rfind("Held", 0), 0u) << event;
}

// play runs a script beside the input, which goes on meanwhile; stop ends
// it, a down in it included, which comes back.
TEST(EmulatorScript, PlaysAScriptBesideTheInputAndStopsIt)
{
    const std::string dir = olun::testing::MakeTempDir("olun-emu-play");
    ASSERT_FALSE(dir.empty());
    // The stream is a temporary that is destroyed at the end of its statement, so the file is
    // written and closed before the path is returned.
    auto write = [&](const char* name, const std::string& text) {
        const std::string path = dir + olun::testing::PathSeparator() + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    };
    // One hour of sleep, and one of being down in the next script, is far longer than the test's
    // waits, so only a stop or another play can end these two in time.
    const std::string longOne = write("long.olun", "status Played=1\nsleep 3600000\nstatus Never=1\n");
    const std::string away = write("away.olun", "down 3600000\n");
    // It waits for a client first because the viewer has just been cut off by the down of the
    // script before it and has yet to reconnect.
    const std::string shortOne = write("short.olun", "wait-client status\nstatus Short=1\n");
    const std::string nested = write("nested.olun", "play " + shortOne + "\nstop\n");

    EmulatorProcess emulator({"--quiet"});
    ASSERT_TRUE(emulator.ready()) << emulator.error();
    StatusClient viewer;
    ASSERT_TRUE(emulator.Command("wait-client status"));

    ASSERT_TRUE(emulator.Command("play " + longOne));
    // The path is quoted as JSON because on Windows it holds backslashes, which the output
    // escapes.
    EXPECT_TRUE(emulator.WaitForLine(R"({"event":"playing","file":)" + olun::testing::JsonQuoted(longOne) +
                                     R"(,"speed":1,"loop":false})"));
    EXPECT_TRUE(viewer.WaitFor("Played=1"));
    EXPECT_TRUE(emulator.Command("status Meanwhile=1")) << "the input goes on while the script sleeps";
    EXPECT_TRUE(emulator.Command("stop"));
    EXPECT_TRUE(emulator.WaitForLine(R"({"event":"played","file":)" + olun::testing::JsonQuoted(longOne) +
                                     R"(,"stopped":true})"));

    // A play ends the one before; a down that is stopped comes back up.
    const size_t mark = emulator.LineCount();
    ASSERT_TRUE(emulator.Command("play " + away));
    // The next play may only be sent once the down has begun; otherwise it could end the script
    // before there is a down to come back from.
    EXPECT_TRUE(emulator.WaitForLine(R"({"event":"down"})", 10s, mark));
    ASSERT_TRUE(emulator.Command("play --speed 4 " + shortOne));
    EXPECT_TRUE(
        emulator.WaitForLine(R"({"event":"played","file":)" + olun::testing::JsonQuoted(away) + R"(,"stopped":true})",
                             10s, mark));
    EXPECT_TRUE(emulator.WaitForLine(R"({"event":"up"})", 10s, mark));
    // One that ends by itself says so.
    EXPECT_TRUE(emulator.WaitForLine(R"({"event":"played","file":)" + olun::testing::JsonQuoted(shortOne) +
                                         R"(,"stopped":false})",
                                     10s, mark));
    EXPECT_TRUE(viewer.WaitFor("Short=1"));

    // The short script's "played" line was awaited above, so nothing is playing at this point and
    // stop has to be refused.
    EXPECT_FALSE(emulator.Command("stop"));
    EXPECT_TRUE(emulator.WaitForLine(R"({"event":"error","command":"stop","reason":"nothing is playing"})"));
    EXPECT_FALSE(emulator.Command("play " + dir + "/none.olun"));
    // A played script does not play another.
    ASSERT_TRUE(emulator.Command("play " + nested));
    // The play of the outer script is itself acknowledged. The refusal concerns a command inside
    // it and comes later, as an error line.
    EXPECT_TRUE(emulator.WaitForLine(R"("reason":"not inside a recording that plays"})"));
    // The samples are built in.
    ASSERT_TRUE(emulator.Command("play --speed 100 examples/recordings/startup.olun"));
    EXPECT_TRUE(emulator.WaitForLine(R"({"event":"ack","command":"greeting off"})"));
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

TEST(EmulatorScript, HelpListsTheCommands)
{
    EmulatorProcess emulator({"--quiet"});
    ASSERT_TRUE(emulator.ready()) << emulator.error();
    // Lines from before the help command are left out of the text searched below.
    const size_t mark = emulator.LineCount();
    ASSERT_TRUE(emulator.Command("help"));
    std::string text;
    // Command returned with the ack, so the help text has to be printed before the ack for this
    // copy to hold it.
    const auto lines = emulator.Lines();
    for (size_t i = mark; i < lines.size(); ++i) text += lines[i] + "\n";
    // Each command is looked for at the start of a line with an indent of two blanks, so a mention
    // inside another command's description does not count. Because of the newline in the pattern,
    // the first line of the text can never match.
    for (const char* command : {"status NAME=VALUE", "var NAME=VALUE", "fps N", "battery N", "server-state N",
                                "connect-type N", "wait-client", "help", "quit"})
        EXPECT_NE(text.find("\n  " + std::string(command)), std::string::npos) << command << " in:\n" << text;
    EXPECT_NE(text.find("newest value"), std::string::npos) << "var tells that the SDK keeps the newest value";
}

// wait-client is acknowledged only once the client's connected line is out,
// so that what a script does next reads in order after it.
TEST(EmulatorScript, WaitClientIsAcknowledgedAfterTheConnectedLine)
{
    EmulatorProcess emulator({"--quiet"});
    ASSERT_TRUE(emulator.ready()) << emulator.error();
    // The order depends on timing inside the emulator, so a single round could pass by luck.
    for (int round = 0; round < 20; ++round) {
        const size_t mark = emulator.LineCount();
        // Send does not wait for the answer as Command does. The ack cannot come before the client
        // below connects, so waiting for it here would block the test.
        ASSERT_TRUE(emulator.Send("wait-client pipe"));
        std::string ack;
        {
            // The client lives only in this scope: leaving it closes the connection, so the next
            // round starts without a client.
            LinkRecorder client(wire::Role::kPipeClient);
            ASSERT_TRUE(emulator.WaitForLine(R"({"event":"ack","command":"wait-client pipe"})", 10s, mark));
        }
        // Without this wait the next round's wait-client could be satisfied by the client that is
        // just leaving.
        ASSERT_TRUE(emulator.WaitForLine(R"("event":"disconnected")", 10s, mark));
        const auto lines = emulator.Lines();
        // lines.size() stands for "not found". A missing connected line therefore fails the
        // comparison below, as its index is then not less than that of the ack.
        size_t connected = lines.size(), acked = lines.size();
        for (size_t i = mark; i < lines.size(); ++i) {
            if (connected == lines.size() && lines[i].find(R"("event":"connected")") != std::string::npos)
                connected = i;
            if (acked == lines.size() && lines[i].find(R"("event":"ack")") != std::string::npos) acked = i;
        }
        ASSERT_LT(connected, acked) << "round " << round;
    }
}

// A client that sends its greeting a byte at a time is held to one deadline
// for all of it, not one per byte.
TEST(EmulatorHostilePeers, AGreetingThatTricklesInHasOneDeadline)
{
    EmulatorProcess emulator({"--quiet", "--greeting-timeout", "300"});
    ASSERT_TRUE(emulator.ready()) << emulator.error();
    std::string error;
    // A bare connection is used because the client link would send a proper greeting by itself.
    auto stream = ep::Connect(kPipeChannelName, &error);
    ASSERT_TRUE(stream) << error;
    // A frame long enough to trickle for far longer than the deadline; it is never finished.
    const auto frame = wire::Encode(wire::TextValue(wire::MessageType::kSet, u"X", std::u16string(4000, u'x'), 0));
    ASSERT_TRUE(frame);
    bool refused = false;
    // The last byte is never sent, so the frame stays unfinished. 100 bytes at up to 100 ms each
    // would take about 10 seconds, while a deadline of 300 ms for the whole greeting is over after
    // three or four bytes.
    for (size_t i = 0; i + 1 < frame->size() && i < 100 && !refused; ++i) {
        if (stream->Write(&(*frame)[i], 1, 1000) != ep::IoStatus::kOk) break;
        // A byte every 100 ms at most: each wait alone is well within the deadline.
        refused = emulator.WaitForLine(R"("reason":"no greeting in time")", 100ms);
    }
    EXPECT_TRUE(refused) << "the trickle kept the connection for 100 bytes";
}

// Past the cap a client is refused at once and told why; a place that frees
// up is taken again.
TEST(EmulatorHostilePeers, ConnectionsPastTheCapAreRefused)
{
    EmulatorProcess emulator({"--quiet", "--max-connections", "3"});
    ASSERT_TRUE(emulator.ready()) << emulator.error();
    // The clients are held by pointer so that one of them can be destroyed below, which frees its
    // place.
    std::vector<std::unique_ptr<LinkRecorder>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<LinkRecorder>(wire::Role::kPipeClient));
        // Waiting for "up" makes sure that all three places are taken before the extra clients
        // try.
        ASSERT_TRUE(clients.back()->WaitFor("up"));
    }
    const size_t mark = emulator.LineCount();
    std::string error;
    for (int i = 0; i < 2; ++i) {
        // A bare connection lets the test read the refusal itself: one error message, then the end
        // of the stream.
        auto extra = ep::Connect(kPipeChannelName, &error);
        ASSERT_TRUE(extra) << error;
        wire::Decoder decoder;
        wire::Message m;
        uint8_t buffer[512];
        size_t got = 0;
        // A read may return only part of a frame, so bytes are fed in until the decoder has a
        // whole message.
        while (decoder.Next(&m) == wire::Decoder::kNeedMore) {
            ASSERT_EQ(extra->Read(buffer, sizeof buffer, &got, 10000), ep::IoStatus::kOk);
            decoder.Feed(std::span<const uint8_t>(buffer, got));
        }
        EXPECT_EQ(m.type, wire::MessageType::kError);
        EXPECT_NE(wire::ToUtf8(m.text).find("too many connections"), std::string::npos) << wire::ToUtf8(m.text);
        // The close has to come after the error message, or the client would never learn the
        // reason.
        EXPECT_EQ(extra->Read(buffer, sizeof buffer, &got, 10000), ep::IoStatus::kClosed);
    }
    EXPECT_TRUE(emulator.WaitForLine(
        R"({"channel":"pipe","event":"refused","reason":"too many connections: 3 on the pipe channel already"})", 10s,
        mark));
    // The status channel has a cap of its own.
    StatusClient viewer;
    EXPECT_TRUE(viewer.WaitFor("up"));

    clients.pop_back();
    // The new client may only connect once the place is free; otherwise it could be counted
    // against the cap and refused.
    ASSERT_TRUE(emulator.WaitForLine(R"({"channel":"pipe","event":"disconnected")", 10s, mark));
    LinkRecorder again(wire::Role::kPipeClient);
    EXPECT_TRUE(again.WaitFor("up"));
}

// One emulator a directory: while another holds it (here the test, as an
// emulator that is starting does), an emulator does not start, even over the
// stale sockets of a dead one, and says why; once it is free, one starts.
TEST(EmulatorStart, OneEmulatorADirectory)
{
    EmulatorProcess first({"--quiet"});
    ASSERT_TRUE(first.ready()) << first.error();
    const std::string dir = first.dir();
    {
        // The third argument puts this emulator into the first one's directory instead of one of
        // its own.
        EmulatorProcess second({"--quiet"}, {}, dir);
        EXPECT_FALSE(second.ready());
        EXPECT_NE(second.error().find("another server already serves " + dir), std::string::npos) << second.error();
    }
    first.Kill();  // its sockets and lock file stay behind
    std::string error;
    {
        // The lock is held without anything being served, which shows that the lock alone is
        // enough to stop a start. It is released at the end of the scope, so that the restart
        // below can take it.
        auto held = ep::LockEndpoints(&error);
        ASSERT_TRUE(held) << error;
        EmulatorProcess blocked({"--quiet"}, {}, dir);
        EXPECT_FALSE(blocked.ready());
        EXPECT_NE(blocked.error().find("another server already serves"), std::string::npos) << blocked.error();
        // A second attempt is refused within the same process as well.
        EXPECT_FALSE(ep::LockEndpoints(&error));
    }
    EXPECT_TRUE(first.Restart()) << first.error();
    StatusClient viewer;
    EXPECT_TRUE(viewer.WaitFor("up"));
}

// Started together over stale sockets, exactly one of two emulators serves.
TEST(EmulatorStart, OfTwoStartedTogetherExactlyOneServes)
{
    EmulatorProcess dead({"--quiet"});
    ASSERT_TRUE(dead.ready()) << dead.error();
    const std::string dir = dead.dir();
    for (int round = 0; round < 20; ++round) {
        // Only the first round ends a running emulator here. In later rounds the stale sockets are
        // those of the winner, which is killed at the end of the round before.
        dead.Kill();  // stale sockets for every round
        std::unique_ptr<EmulatorProcess> started[2];
        std::mutex mutex;
        std::condition_variable go;
        // The flag is what the threads wait for, so one that gets to the wait only after the
        // notification sees it set and goes straight on.
        bool both = false;
        std::thread threads[2];
        for (int i = 0; i < 2; ++i) {
            // The index is captured by value because the loop goes on changing its own. Each
            // thread writes only its own slot of "started", so those writes need no lock.
            threads[i] = std::thread([&, i] {
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    go.wait(lock, [&] { return both; });
                }
                started[i] = std::make_unique<EmulatorProcess>(std::vector<std::string>{"--quiet"}, std::string(), dir);
            });
        }
        {
            // The flag is set under the mutex so that the change cannot fall between a thread's
            // check of it and its going to sleep, where the notification would be lost.
            std::lock_guard<std::mutex> lock(mutex);
            both = true;
        }
        go.notify_all();
        // The joins come before "started" is read, so both starts have succeeded or failed and
        // their results are visible here.
        for (auto& t : threads) t.join();
        const int ready = int(started[0]->ready()) + int(started[1]->ready());
        ASSERT_EQ(ready, 1) << "round " << round << ": " << started[0]->error() << " / " << started[1]->error();
        // This relies on the assertion above: with exactly one of them ready, the other one is the
        // loser.
        const EmulatorProcess& loser = started[0]->ready() ? *started[1] : *started[0];
        EXPECT_NE(loser.error().find("another server already serves"), std::string::npos) << loser.error();
        (started[0]->ready() ? started[0] : started[1])->Kill();
    }
}

// A long TMPDIR leaves no room for the sockets: the test support makes its
// folder in a short base instead.
TEST(EmulatorProcessSupport, StartsUnderALongTmpdir)
{
    const std::string base = olun::testing::MakeTempDir("olun-long-tmp");
    ASSERT_FALSE(base.empty());
    // A Unix socket address has room for a path of only about a hundred bytes (108 on Linux), so a
    // folder name of 100 characters under the base leaves none for the socket names.
    const std::string longTmp = base + olun::testing::PathSeparator() + std::string(100, 'd');
    ASSERT_TRUE(std::filesystem::create_directory(longTmp));
    // The variable belongs to the whole test process, so its value is kept to be put back, or
    // removed again if it was not set.
    const auto previous = olun::testing::GetEnv("TMPDIR");
    olun::testing::SetEnv("TMPDIR", longTmp);
    {
        EmulatorProcess emulator({"--quiet"});
        // It is put back right after the emulator is constructed and before the checks, so a
        // failure here does not leave the long path to later tests.
        if (previous)
            olun::testing::SetEnv("TMPDIR", *previous);
        else
            olun::testing::UnsetEnv("TMPDIR");
        EXPECT_TRUE(emulator.ready()) << emulator.error();
        // sizeof counts the literal's closing null, hence the - 1: 12 - 1 = 11 characters.
        EXPECT_LE(emulator.dir().size(), olun::testing::LongestEndpointDir(sizeof "Tamb_PC_SDK" - 1)) << emulator.dir();
    }
    std::error_code ignored;
    std::filesystem::remove_all(base, ignored);
}

// An emulator that cannot start ends the wait for it when it exits, with its
// own reason, instead of after the wait's time-out.
TEST(EmulatorProcessSupport, AnEmulatorThatCannotStartFailsAtOnceWithItsReason)
{
    // The constructor does the waiting for the emulator, so the clock is read just before and just
    // after it.
    const auto started = std::chrono::steady_clock::now();
    EmulatorProcess emulator({"--no-such-option"});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(emulator.ready());
    EXPECT_NE(emulator.error().find("unknown option --no-such-option"), std::string::npos) << emulator.error();
    EXPECT_LT(took, EmulatorProcess::kDefaultTimeout) << "it waited for the time-out";
}

// A frame longer than the wire allows is not taken in silence: the
// emulator prints a malformed line naming the limit.
TEST(EmulatorChannels, AFrameOverTheLimitIsReportedAsMalformed)
{
    EmulatorProcess emulator({"--quiet"});
    ASSERT_TRUE(emulator.ready());
    std::string error;
    auto stream = ep::Connect(kPipeChannelName, &error);
    ASSERT_TRUE(stream) << error;
    // The greeting is sent by hand because the test needs the bare stream for a frame that
    // wire::Encode is not used for.
    const auto hello = *wire::Encode(wire::Hello(wire::Role::kPipeClient));
    ASSERT_EQ(stream->Write(hello.data(), hello.size(), 5000), ep::IoStatus::kOk);
    // The greeting must have been accepted first, so that the frame below is judged as one from a
    // connected client.
    ASSERT_TRUE(emulator.WaitForLine(R"("channel":"pipe","event":"connected")"));
    // One byte over the limit, the smallest length that has to be refused.
    const uint32_t length = static_cast<uint32_t>(wire::kMaxPayload + 1);
    // The header starts with the length in four bytes, lowest first, then the type, and the
    // remaining three bytes are zero. No payload follows, so the report has to come from the
    // announced length alone, without the emulator waiting for the data.
    const uint8_t header[wire::kHeaderSize] = {static_cast<uint8_t>(length),
                                               static_cast<uint8_t>(length >> 8),
                                               static_cast<uint8_t>(length >> 16),
                                               static_cast<uint8_t>(length >> 24),
                                               static_cast<uint8_t>(wire::MessageType::kSet),
                                               0,
                                               0,
                                               0};
    ASSERT_EQ(stream->Write(header, sizeof header, 5000), ep::IoStatus::kOk);
    // The id is 1 because this is the first connection to a fresh emulator. The numbers are put in
    // from the constants, so the text follows a change of the limit.
    EXPECT_TRUE(emulator.WaitForLine("\"event\":\"malformed\",\"id\":1,\"reason\":\"malformed frame: frame of " +
                                     std::to_string(length) + " bytes exceeds the limit of " +
                                     std::to_string(wire::kMaxPayload) + "\""));
}

}  // namespace
}  // namespace olun::emu
