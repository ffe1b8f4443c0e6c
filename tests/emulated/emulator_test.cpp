// The emulator's command language: the parser on its own, then scripts run
// by the real program against a status-channel client.
#include <stdio.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "client/client_link.h"
#include "emulator/json.h"
#include "emulator/script.h"
#include "emulator_process.h"
#include "os_helpers.h"
#include "platform/endpoint.h"
#include "wire/wire.h"

namespace olun::emu {
namespace {

using namespace std::chrono_literals;
using olun::testing::EmulatorProcess;

TEST(ScriptParser, ReadsEveryCommand)
{
    struct {
        const char* line;
        ScriptCommand::Kind kind;
        const char* name;
        const char* value;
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
        {"# a comment", ScriptCommand::kNothing, "", "", 0},
        {"", ScriptCommand::kNothing, "", "", 0},
        {"quit", ScriptCommand::kQuit, "", "", 0},
    };
    for (auto& c : cases) {
        std::string error;
        auto cmd = ParseScriptLine(c.line, &error);
        ASSERT_TRUE(cmd) << c.line << ": " << error;
        EXPECT_EQ(cmd->kind, c.kind) << c.line;
        EXPECT_EQ(cmd->name, c.name) << c.line;
        EXPECT_EQ(cmd->value, c.value) << c.line;
        EXPECT_EQ(cmd->number, c.number) << c.line;
    }
    std::string error;
    auto raw = ParseScriptLine("raw pipe 01 ff A0", &error);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->channel, Channel::kPipe);
    EXPECT_EQ(raw->bytes, (std::vector<uint8_t>{0x01, 0xff, 0xa0}));
    auto drop = ParseScriptLine("drop", &error);
    ASSERT_TRUE(drop);
    EXPECT_EQ(drop->channel, Channel::kBoth);
    auto on = ParseScriptLine("bool Docked=true", &error);
    ASSERT_TRUE(on);
    EXPECT_TRUE(on->flag);
}

TEST(ScriptParser, RefusesMalformedLinesWithAReason)
{
    struct {
        const char* line;
        const char* error;
    } cases[] = {
        {"bogus", "unknown command"},        {"status NoEquals", "expected NAME=VALUE"},
        {"status =value", "empty name"},     {"bool X=maybe", "0, 1, true or false"},
        {"int X=99999999999", "32-bit"},     {"down -1", "milliseconds"},
        {"down soon", "milliseconds"},       {"drop everything", "status, pipe or all"},
        {"raw pipe 0", "even number"},       {"raw pipe zz", "hex digit"},
        {"raw both 00", "status or pipe"},   {"quit now", "no arguments"},
        {"periodic maybe", "on or off"},     {"wait-client pipe x", "timeout"},
        {"wire-version 70000", "version"},
    };
    for (auto& c : cases) {
        std::string error;
        EXPECT_FALSE(ParseScriptLine(c.line, &error)) << c.line;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.line << ": " << error;
    }
}

TEST(Json, EscapesWhatJsonRequires)
{
    EXPECT_EQ(JsonEscape(std::string_view("a\"b\\c\n\t\x01")), "a\\\"b\\\\c\\n\\t\\u0001");
    EXPECT_EQ(JsonEscape(std::u16string_view(u"\u00e9\U0001F600")), "\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(JsonEscape(std::u16string(1, u'\xDC00')), "\\udc00");
    EXPECT_EQ(JsonLine().Add("s", "x").Add("n", -3).Add("b", true).str(), R"({"s":"x","n":-3,"b":true})");
}

// A status-channel client that records what arrives.
class StatusClient : public LinkEvents {
public:
    StatusClient() : link_(this, wire::Role::kStatusViewer) { link_.Start(kStatusChannelName); }
    ~StatusClient() override { link_.Stop(); }

    // Waits for an entry that begins with `entry`.
    bool WaitFor(const std::string& entry, size_t from = 0)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return grew_.wait_for(lock, 10s, [&] {
            for (size_t i = from; i < events_.size(); ++i)
                if (events_[i].rfind(entry, 0) == 0) return true;
            return false;
        });
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_.size();
    }

private:
    void Add(std::string e)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(e));
        grew_.notify_all();
    }
    void OnLinkUp() override { Add("up"); }
    void OnLinkDown() override { Add("down"); }
    void OnLinkLog(int, int, const std::string&) override {}
    void OnLinkMessage(const wire::Message& m) override
    {
        if (m.type == wire::MessageType::kStatus) Add(wire::ToUtf8(m.name) + "=" + wire::ToUtf8(m.text));
    }

    std::mutex mutex_;
    std::condition_variable grew_;
    std::vector<std::string> events_;
    ClientLink link_;
};

TEST(EmulatorScript, RunsAScriptFileInOrderAndQuits)
{
    const std::string dir = olun::testing::MakeTempDir("olun-emu-script");
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + olun::testing::PathSeparator() + "script.txt";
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
    EXPECT_TRUE(emulator.WaitForLine(R"({"event":"error","command":"nonsense here","reason":"unknown command \"nonsense\""})"));
    EXPECT_TRUE(emulator.WaitForLine(R"({"event":"quit"})"));
    const auto lines = emulator.Lines();
    std::vector<std::string> acks;
    for (auto& l : lines)
        if (l.find(R"("event":"ack")") != std::string::npos) acks.push_back(l);
    ASSERT_EQ(acks.size(), 6u);
    EXPECT_EQ(acks[1], R"({"event":"ack","command":"status HMD Name=Olun Test Rig"})");
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

TEST(EmulatorScript, GoesDownAndComesBackAndReportsEachConnection)
{
    EmulatorProcess emulator({"--no-periodic"});
    ASSERT_TRUE(emulator.ready());
    StatusClient client;
    ASSERT_TRUE(client.WaitFor("ServerState=1"));
    ASSERT_TRUE(emulator.WaitForLine(R"({"channel":"status","event":"connected","id":1})"));

    const size_t mark = emulator.LineCount();
    const size_t seen = client.Count();
    ASSERT_TRUE(emulator.Command("down 100"));
    EXPECT_TRUE(emulator.WaitForLine(R"({"event":"down"})", 1s, mark));
    EXPECT_TRUE(emulator.WaitForLine(R"({"event":"up"})", 1s, mark));
    EXPECT_TRUE(emulator.WaitForLine(R"({"channel":"status","event":"disconnected","id":1)", 1s, mark));
    // Back up: the client reconnects on its own and is greeted again.
    EXPECT_TRUE(client.WaitFor("HMD Ready=1", seen));
    EXPECT_TRUE(emulator.WaitForLine(R"("event":"connected")", 10s, mark));

    EXPECT_FALSE(emulator.Command("status without value"));
    EXPECT_TRUE(emulator.Command("periodic on"));
    EXPECT_TRUE(client.WaitFor("FPS=7", seen));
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
    const auto hello = *wire::Encode(wire::Hello(wire::Role::kPipeClient));
    ASSERT_EQ(stream->Write(hello.data(), hello.size(), 5000), ep::IoStatus::kOk);
    ASSERT_TRUE(emulator.WaitForLine(R"("channel":"pipe","event":"connected")"));
    const uint32_t length = static_cast<uint32_t>(wire::kMaxPayload + 1);
    const uint8_t header[wire::kHeaderSize] = {static_cast<uint8_t>(length),       static_cast<uint8_t>(length >> 8),
                                               static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24),
                                               static_cast<uint8_t>(wire::MessageType::kSet), 0, 0, 0};
    ASSERT_EQ(stream->Write(header, sizeof header, 5000), ep::IoStatus::kOk);
    EXPECT_TRUE(emulator.WaitForLine("\"event\":\"malformed\",\"id\":1,\"reason\":\"malformed frame: frame of " +
                                     std::to_string(length) + " bytes exceeds the limit of " +
                                     std::to_string(wire::kMaxPayload) + "\""));
}

}  // namespace
}  // namespace olun::emu
