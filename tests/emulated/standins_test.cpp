// The two stand-in libraries against a running emulator, over real sockets,
// used as the SDK uses them.
#include <stdarg.h>
#include <stdio.h>
#if defined(_WIN32)
#  include <io.h>
#else
#  include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "emulator_process.h"
#include "os_helpers.h"
#include "recorder.h"
#include "transport/endpoint.h"
#include "vendor/MekraPipeVarClient.h"
#include "vendor/TambServerManageAPI.h"
#include "wire/wire.h"

namespace {

using namespace std::chrono_literals;
using olun::testing::AsOlunText;
using olun::testing::EmulatorProcess;
using olun::testing::Narrow;
using olun::testing::Recorder;
using olun::testing::Widen;
// Makes the matcher that WaitFor, Has and Count take. It matches part of an entry, so an expected
// text may leave out whatever varies.
constexpr auto Contains = &Recorder::Contains;

// TestServer listens under this same name in narrow text; the two must stay equal or client and
// server never meet.
const Olun_WChar kPipeName[] = OLUN_TEXT("\\\\.\\pipe\\Tamb_PC_SDK");

// Every call a host receives is recorded as an event, in order; after
// Close() any further call is counted as late.
struct ViewerHost : CTambStatusViewerHost {
    Recorder record;
    void OnStatus(const Olun_WChar* name, const Olun_WChar* value) override
    {
        record.AddEvent("status " + Narrow(name) + "=" + Narrow(value));
    }
};

// Reads a changed variable back as the SDK's link does.
struct PipeHost : CMekraPipeVarClientHost {
    Recorder record;
    // Must be set before Start(): OnVariableChanged() calls through it without a null check.
    CMekraPipeVarClient* client = nullptr;
    void OnLog(int32_t, int32_t, const Olun_WChar* format, va_list) override
    {
        // Records the format text itself and leaves the va_list unread, so expected log texts are
        // matched against what stands in the format.
        record.AddEvent("log " + Narrow(format));
    }
    // An entry reads "var NAME:TYPE=VALUE". A text variable shows type 4 and a bool type 1, as in
    // "var Battery:4=87" and "var Docked:1=1". The value is what the client holds at the time of
    // this call.
    void OnVariableChanged(const Olun_WChar* name, int32_t type) override
    {
        // Values longer than 4095 units are recorded cut, which is enough here because the tests
        // match their beginnings.
        Olun_WChar buffer[4096];
        const int32_t got = client->GetVariable(name, buffer, 4096);
        // The buffer starts out uninitialised and a result of 0 leaves it so; it is read only
        // after a nonzero result.
        record.AddEvent("var " + Narrow(name) + ":" + std::to_string(type) + "=" + (got ? Narrow(buffer) : "<none>"));
    }
    void OnConnectionChanged(int32_t state) override { record.AddEvent(state ? "link up" : "link down"); }
};

// Through slot 0, as the SDK destroys them.
struct VendorDeleter {
    // A template, so that viewer and pipe client share it. unique_ptr does not call its deleter
    // for null, so a failed create needs no check here.
    template <typename T>
    void operator()(T* object) const
    {
        DestroyVendorObject(object);
    }
};
using Viewer = std::unique_ptr<CTambStatusViewer, VendorDeleter>;
using Client = std::unique_ptr<CMekraPipeVarClient, VendorDeleter>;

// Loads the pipe client library and makes clients from it. The clients' code lives in the library,
// so this object has to outlive each client it makes.
class PipeLibrary {
public:
    PipeLibrary() : library_(OLUN_PIPE_CLIENT_PATH)
    {
        create_ = library_.Function<CreatePipeVarClientFn>("CreatePipeVarClient");
    }
    // Without the entry point this gives an empty Client, which the tests catch with ASSERT_TRUE
    // before using it.
    Client Make() { return Client(create_ ? create_() : nullptr); }

private:
    olun::testing::SharedLibrary library_;
    CreatePipeVarClientFn create_ = nullptr;
};

// An emulator, the pipe library loaded, and a started pipe client.
class StandInPipeClient : public ::testing::Test {
protected:
    void StartEmulator(std::vector<std::string> args = {"--quiet"})
    {
        emulator = std::make_unique<EmulatorProcess>(std::move(args));
        ASSERT_TRUE(emulator->ready());
    }
    // Follows the order the client needs: host.client first, since callbacks use it, then
    // DoInit(), without which Start() returns 0. Pass false where no link can come up, or the wait
    // for "link up" would fail the test.
    void StartClient(bool waitConnected = true)
    {
        client = library.Make();
        ASSERT_TRUE(client);
        host.client = client.get();
        ASSERT_NE(client->DoInit(&host, kPipeName), 0);
        ASSERT_NE(client->Start(), 0);
        if (waitConnected) {
            ASSERT_TRUE(host.record.WaitFor(Contains("link up"))) << host.record.Dump();
        }
    }
    // The client goes first, while its host and the server are still there, so its shutdown does
    // not turn into a lost link that the host hears about.
    void TearDown() override
    {
        client.reset();
        emulator.reset();
    }

    std::unique_ptr<EmulatorProcess> emulator;
    PipeLibrary library;
    PipeHost host;
    // Declared last, so that it is also destroyed before the host it calls and the library it came
    // from.
    Client client;
};

// Follows one viewer through its life: the greeting, commands and their echoes, a change of host
// on the live link, and destruction.
TEST(StatusViewer, ReportsStatusesToTheCurrentHostAndSendsCommands)
{
    // Without periodic reports no status arrives on its own, which the comparison of entry counts
    // after the host change relies on. The greeting stays on, as the five entries awaited below
    // need it.
    EmulatorProcess emulator({"--no-periodic"});
    ASSERT_TRUE(emulator.ready());
    ViewerHost first, second;
    Viewer viewer(CreateStatusViewer());
    ASSERT_TRUE(viewer);
    viewer->SetHost(&first);
    // "Server Version=" is given without its value, so a new version text does not break the test.
    for (const char* entry : {"status HMD Ready=1", "status HMD Name=Olun Emulated HMD",
                              "status Server Version=", "status ConnectType=1", "status ServerState=1"})
        ASSERT_TRUE(first.record.WaitFor(Contains(entry))) << entry << "\n" << first.record.Dump();
    EXPECT_NE(viewer->IsConnected(), 0);

    ASSERT_TRUE(emulator.Command("status Streaming graphic info=1920 x 1080"));
    EXPECT_TRUE(first.record.WaitFor(Contains("status Streaming graphic info=1920 x 1080")));

    // Taken before the send, so that WaitForLine looks just at lines from here on and an older
    // line cannot satisfy it.
    size_t mark = emulator.LineCount();
    EXPECT_EQ(viewer->SendCommandBool(OLUN_TEXT("EnablePassthrough"), true, 0), 1);
    EXPECT_TRUE(
        emulator.WaitForLine(R"("op":"command","id":1,"name":"EnablePassthrough","type":"bool","value":true,"flag":0})",
                             10s, mark));
    EXPECT_TRUE(first.record.WaitFor(Contains("status Passthrough=1")));

    mark = emulator.LineCount();
    // The emulator turns PLAYER01PUM_GUNMODE=1 into the status GunMode=1, so the host's entry
    // proves the way there and back.
    EXPECT_EQ(viewer->SendCommandText(OLUN_TEXT("SET_O2T_PARAMETER"), OLUN_TEXT("PLAYER01PUM_GUNMODE=1"), 0), 1);
    EXPECT_TRUE(
        emulator.WaitForLine(R"("name":"SET_O2T_PARAMETER","type":"text","value":"PLAYER01PUM_GUNMODE=1","flag":0})",
                             10s, mark));
    EXPECT_TRUE(first.record.WaitFor(Contains("status GunMode=1")));

    // A second SetHost on the live viewer: later entries go to the new host only.
    viewer->SetHost(&second);
    // Taken after the switch and before the command. The wait on the second host then makes sure
    // FPS=61 has been delivered before the first host's count is compared.
    const size_t firstCount = first.record.Count();
    ASSERT_TRUE(emulator.Command("status FPS=61"));
    EXPECT_TRUE(second.record.WaitFor(Contains("status FPS=61")));
    EXPECT_EQ(first.record.Count(), firstCount);

    // After the deleting destructor returns, nothing reaches either host.
    viewer.reset();
    // Closing comes after the reset has returned: calls made during the destructor are allowed,
    // and those after it count as late.
    first.record.Close();
    second.record.Close();
    ASSERT_TRUE(emulator.WaitForLine(R"("channel":"status","event":"disconnected")"));
    // A status that a surviving link would deliver; without it, no late call would prove nothing.
    ASSERT_TRUE(emulator.Command("status FPS=62"));
    EXPECT_EQ(first.record.Late() + second.record.Late(), 0);
}

TEST(StatusViewer, SendsNothingWhileNotConnected)
{
    EmulatorProcess emulator({"--quiet"});
    ASSERT_TRUE(emulator.ready());
    // The emulator is started only to be ended, so the viewer has an endpoint that nobody serves.
    emulator.Kill();
    ViewerHost host;
    Viewer viewer(CreateStatusViewer());
    viewer->SetHost(&host);
    EXPECT_EQ(viewer->IsConnected(), 0);
    // The result is 0 at once, where a connected viewer returns 1: the command is refused, not
    // kept for a later link.
    EXPECT_EQ(viewer->SendCommandBool(OLUN_TEXT("EnablePassthrough"), true, 0), 0);
}

TEST_F(StandInPipeClient, ExchangesVariablesBothWays)
{
    StartEmulator();
    StartClient();
    EXPECT_NE(client->IsConnected(), 0);

    ASSERT_TRUE(emulator->Command("var Battery=87"));
    EXPECT_TRUE(host.record.WaitFor(Contains("var Battery:4=87")));
    ASSERT_TRUE(emulator->Command("bool Docked=1"));
    EXPECT_TRUE(host.record.WaitFor(Contains("var Docked:1=1")));
    // Starts as false, so that true can come only from the call; the result 1 tells that the
    // variable was found, not what it holds.
    bool docked = false;
    EXPECT_EQ(client->GetVariableBool(OLUN_TEXT("Docked"), &docked), 1);
    EXPECT_TRUE(docked);

    size_t mark = emulator->LineCount();
    EXPECT_EQ(client->SetVariable(OLUN_TEXT("SET_O2T_PARAMETER_HMD"), OLUN_TEXT("brightness=3"), 1), 1);
    EXPECT_TRUE(emulator->WaitForLine(
        R"("op":"set","id":1,"name":"SET_O2T_PARAMETER_HMD","type":"text","value":"brightness=3","flag":1})", 10s,
        mark));
    // The answer to a request comes back as a variable with the request's name plus _RES, so it
    // reaches the host like any other change.
    EXPECT_TRUE(host.record.WaitFor(Contains("var SET_O2T_PARAMETER_HMD_RES:4=OK")));

    // Reads back what the set request above stored, so the order of the two matters: the answer is
    // "brightness=3" for the name alone.
    EXPECT_EQ(client->SetVariable(OLUN_TEXT("GET_O2T_PARAMETER_HMD"), OLUN_TEXT("brightness"), 1), 1);
    EXPECT_TRUE(host.record.WaitFor(Contains("var GET_O2T_PARAMETER_HMD_RES:4=brightness=3")));

    mark = emulator->LineCount();
    // The argument true picks the overload for bools, which the emulator's line confirms with type
    // bool.
    EXPECT_EQ(client->SetVariable(OLUN_TEXT("CMD_EYE_CALIBRATION"), true, 1), 1);
    EXPECT_TRUE(
        emulator->WaitForLine(R"("name":"CMD_EYE_CALIBRATION","type":"bool","value":true,"flag":1})", 10s, mark));
    EXPECT_TRUE(host.record.WaitFor(Contains("var CMD_EYE_CALIBRATION_RES:4=done")));
}

TEST_F(StandInPipeClient, GetVariableCutsToCapacityAndAlwaysTerminates)
{
    StartEmulator();
    StartClient();
    ASSERT_TRUE(emulator->Command("var Name=abcdef"));
    // GetVariable() reads what the client has received so far, so the test waits for the change
    // before it asks for the name.
    ASSERT_TRUE(host.record.WaitFor(Contains("var Name:4=abcdef")));
    // "ab", U+1F600 as a surrogate pair, "c".
    ASSERT_TRUE(
        emulator->Command("var Smile=ab\xF0\x9F\x98\x80"
                          "c"));
    // Just the start is matched here; the units of the value are checked one by one further down.
    ASSERT_TRUE(host.record.WaitFor(Contains("var Smile:4=")));

    struct {
        // Counts units including the terminator: 6 keeps the five units abcde, 7 the whole text,
        // and 1 an empty string. Below 1 nothing is written and the result is 0. A cut text still
        // gives 1.
        int32_t capacity;
        int32_t result;
        const char* text;  // what the buffer then holds
    } cases[] = {
        {-1, 0, "untouched"}, {0, 0, "untouched"}, {1, 1, ""},          {3, 1, "ab"},
        {6, 1, "abcde"},      {7, 1, "abcdef"},    {4096, 1, "abcdef"},
    };
    for (auto& c : cases) {
        // Eight units hold the longest result, six letters and a terminator, so the claimed
        // capacity of 4096 is never used up.
        std::vector<Olun_WChar> buffer(8, u'#');
        // A zero of the test's own at the end: if the call left out its terminator, the # marks
        // would show in the comparison and the read would still stop.
        buffer[7] = 0;
        const auto untouched = buffer;
        EXPECT_EQ(client->GetVariable(OLUN_TEXT("Name"), buffer.data(), c.capacity), c.result) << c.capacity;
        if (c.result == 0)
            EXPECT_EQ(buffer, untouched) << c.capacity;
        else
            EXPECT_EQ(Narrow(buffer.data()), c.text) << c.capacity;
    }
    // A cut never leaves the high half of a pair without its low half.
    const struct {
        // With 4 there is room for three units and the terminator, but the third unit would be the
        // high half D83D, so "ab" alone is kept. With 5 the whole pair fits.
        int32_t capacity;
        // The c stands in a literal of its own, since a hex escape would take it as one more
        // digit.
        std::u16string text;
    } pairs[] = {
        {3, u"ab"},
        {4, u"ab"},
        {5, u"ab\xD83D\xDE00"},
        {6,
         u"ab\xD83D\xDE00"
         u"c"},
        {64,
         u"ab\xD83D\xDE00"
         u"c"},
    };
    for (auto& c : pairs) {
        // Exactly as long as the capacity claims and filled with # throughout, so the terminator
        // has to come from the call.
        std::vector<Olun_WChar> buffer(static_cast<size_t>(c.capacity), u'#');
        // An ASSERT, because after a failed call the buffer has no terminator and reading it as a
        // string would run past its end.
        ASSERT_EQ(client->GetVariable(OLUN_TEXT("Smile"), buffer.data(), c.capacity), 1) << c.capacity;
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(buffer.data())), c.text) << c.capacity;
    }
    Olun_WChar buffer[8];
    // Name is known and the link is up, so the null buffer is the one reason for this 0.
    EXPECT_EQ(client->GetVariable(OLUN_TEXT("Name"), nullptr, 8), 0);
    EXPECT_EQ(client->GetVariable(OLUN_TEXT("Unknown"), buffer, 8), 0);
}

TEST_F(StandInPipeClient, BothStandInsReconnectAfterTheEmulatorIsKilledAndRestarted)
{
    StartEmulator({"--no-periodic"});
    StartClient();
    ViewerHost viewerHost;
    Viewer viewer(CreateStatusViewer());
    viewer->SetHost(&viewerHost);
    // ServerState and Battery come with the greetings, so these two waits show that both links are
    // fully up before the kill.
    ASSERT_TRUE(viewerHost.record.WaitFor(Contains("status ServerState=1")));
    ASSERT_TRUE(host.record.WaitFor(Contains("var Battery:4=100")));

    emulator->Kill();
    // Until the client has noticed the loss a send might still be accepted, so the refusal is
    // checked after this entry.
    EXPECT_TRUE(host.record.WaitFor(Contains("link down")));
    EXPECT_EQ(client->SetVariable(OLUN_TEXT("CMD_EYE_CALIBRATION"), true, 1), 0);

    // Both marks are taken between the loss and the restart; from zero, the waits would be met by
    // the entries of the first connection.
    const size_t pipeMark = host.record.Count();
    const size_t viewerMark = viewerHost.record.Count();
    ASSERT_TRUE(emulator->Restart());
    EXPECT_TRUE(host.record.WaitFor(Contains("link up"), pipeMark)) << host.record.Dump();
    // The viewer's host gets no call about the connection itself, so a second greeting is the sign
    // that it is back.
    EXPECT_TRUE(viewerHost.record.WaitFor(Contains("status HMD Ready=1"), viewerMark));
    EXPECT_EQ(client->SetVariable(OLUN_TEXT("CMD_EYE_CALIBRATION"), true, 1), 1);
    viewer.reset();
}

TEST_F(StandInPipeClient, StopEndsHostCallsAndStartConnectsAgain)
{
    StartEmulator();
    StartClient();
    client->Stop();
    EXPECT_EQ(client->IsConnected(), 0);
    EXPECT_EQ(client->SetVariable(OLUN_TEXT("SET_O2T_PARAMETER_HMD"), OLUN_TEXT("a=1"), 1), 0);
    // Stop() has returned, so from here on a call from the client is one too many.
    host.record.Close();
    ASSERT_TRUE(emulator->WaitForLine(R"("channel":"pipe","event":"disconnected")"));
    // A new value and a dropped link would each cause a host call if the client were still
    // running.
    ASSERT_TRUE(emulator->Command("var Battery=50"));
    ASSERT_TRUE(emulator->Command("drop all"));
    EXPECT_EQ(host.record.Late(), 0) << host.record.Dump();

    // The first recorder is closed, so the second run gets a host of its own; DoInit() on the
    // stopped client replaces the old one.
    PipeHost again;
    again.client = client.get();
    ASSERT_NE(client->DoInit(&again, kPipeName), 0);
    ASSERT_NE(client->Start(), 0);
    EXPECT_TRUE(again.record.WaitFor(Contains("link up")));
    // The destructor stops a running client.
    client.reset();
    // Closed after the reset, so that calls made while the destructor runs do not count as late.
    again.record.Close();
    ASSERT_TRUE(emulator->Command("var Battery=49"));
    EXPECT_EQ(again.record.Late(), 0);
}

TEST_F(StandInPipeClient, StopIsPromptWhileNoServerAndWhileTheServerStalls)
{
    StartEmulator();
    emulator->Kill();
    StartClient(false);
    // Once this is logged at least one attempt has failed, so Stop() meets a client that is busy
    // retrying.
    ASSERT_TRUE(host.record.WaitFor(Contains("log [MekraPipeVarClient] cannot connect")));
    client->Stop();
    EXPECT_FALSE(host.record.Has(Contains("link up")));

    ASSERT_TRUE(emulator->Restart());
    ASSERT_TRUE(emulator->Command("stall"));
    const size_t mark = emulator->LineCount();
    // No new DoInit(): the host and the name given before the first Start() still hold after
    // Stop().
    ASSERT_NE(client->Start(), 0);
    // The event shows that the client has reached the server and gets no greeting, so Stop() has
    // to break off a connection that is half made.
    ASSERT_TRUE(emulator->WaitForLine(R"("channel":"pipe","event":"stalled")", 10s, mark));
    client->Stop();
    host.record.Close();
    // The recorder has kept both runs, so this covers the stalled one and the one without a
    // server.
    EXPECT_FALSE(host.record.Has(Contains("link up"))) << host.record.Dump();
    EXPECT_EQ(host.record.Late(), 0);
}

TEST_F(StandInPipeClient, MalformedFrameFromTheServerIsLoggedAndTheClientReconnects)
{
    StartEmulator();
    StartClient();
    const struct {
        const char* hex;
        const char* reason;
    } cases[] = {
        {"ffffffff03000000", "exceeds the limit"},
        {"0000000063000000", "unknown message type 99"},
        {"0000000003000100", "reserved"},
        {"0800000003000000 05000000 41004200", "past the end"},
    };
    for (auto& c : cases) {
        // A fresh mark for each case, or the log and link entries of the case before would satisfy
        // the waits.
        const size_t mark = host.record.Count();
        ASSERT_TRUE(emulator->Command(std::string("raw pipe ") + c.hex));
        // The four waits start from the same mark: they require that each entry comes, not in
        // which order.
        EXPECT_TRUE(host.record.WaitFor(Contains(std::string("malformed frame from the server: ")), mark)) << c.hex;
        EXPECT_TRUE(host.record.WaitFor(Contains(c.reason), mark)) << c.hex << "\n" << host.record.Dump();
        EXPECT_TRUE(host.record.WaitFor(Contains("link down"), mark)) << c.hex;
        EXPECT_TRUE(host.record.WaitFor(Contains("link up"), mark)) << c.hex;
        // "link up" speaks for the client's side. This waits for the server's side, so that the
        // next raw frame has a client to go to.
        ASSERT_TRUE(emulator->Command("wait-client pipe"));
    }
}

// The C runtime's descriptor calls, by their names on each OS.
#if defined(_WIN32)
int DuplicateFd(int fd) { return _dup(fd); }
// Makes `to` refer to what `from` refers to and closes what `to` held before; `from` itself stays
// open.
int MoveFd(int from, int to) { return _dup2(from, to); }
int CloseFd(int fd) { return _close(fd); }
int FileFd(FILE* file) { return _fileno(file); }
#else
int DuplicateFd(int fd) { return dup(fd); }
// On success dup2 returns the descriptor and _dup2 returns 0, so a caller must not compare the
// result with `to`.
int MoveFd(int from, int to) { return dup2(from, to); }
int CloseFd(int fd) { return close(fd); }
int FileFd(FILE* file) { return fileno(file); }
#endif

// What this process writes to standard error while it lives.
class StderrCapture {
public:
    // Swaps the file behind descriptor 2 and leaves the stream stderr as it is, so code that
    // prints to stderr needs no change to be captured.
    StderrCapture()
    {
        dir_ = olun::testing::MakeTempDir("olun-stderr");
        path_ = dir_ + olun::testing::PathSeparator() + "stderr.txt";
        file_ = fopen(path_.c_str(), "w+b");
        // Nothing has been redirected yet; the null file_ tells the destructor and Text() so.
        if (!file_) return;
        // Text still buffered from before would otherwise end up in the capture.
        fflush(stderr);
        saved_ = DuplicateFd(2);
        MoveFd(FileFd(file_), 2);
    }
    // The order matters: flush while descriptor 2 still leads to the file, then put the old target
    // back, then close the spare descriptor. The file is closed before the directory is removed,
    // because Windows does not delete a file held open this way.
    ~StderrCapture()
    {
        if (!file_) return;
        fflush(stderr);
        MoveFd(saved_, 2);
        CloseFd(saved_);
        fclose(file_);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    // Reads through a second handle from the start of the file, so the writing position is not
    // disturbed and it can be called while the capture goes on.
    std::string Text()
    {
        if (!file_) return "<no capture>";
        fflush(stderr);
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    std::string dir_;
    std::string path_;
    FILE* file_ = nullptr;
    int saved_ = -1;
};

// Counts without overlaps: "abab" is found once in "ababab", since the search goes on behind each
// hit. `part` must not be empty, or the search would never move on.
size_t Occurrences(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// The server refuses the client's wire version at every retry: the reason
// is told once, to the host and, as OLUN_EMU_VERBOSE asks, on standard
// error; the link comes up once the versions match again.
TEST_F(StandInPipeClient, VersionMismatchIsToldOnceWithAClearMessage)
{
    StartEmulator();
    // Set before the client is made, so that it is in place whenever the client looks at it.
    olun::testing::SetEnv("OLUN_EMU_VERBOSE", "1");
    StderrCapture captured;
    StartClient();
    ASSERT_TRUE(emulator->Command("wire-version 2"));
    const size_t mark = host.record.Count();
    const size_t lines = emulator->LineCount();
    // Makes the client connect and greet anew, now against version 2. Both marks are taken before
    // it, so no refusal is missed.
    ASSERT_TRUE(emulator->Command("drop pipe"));
    const std::string reason = "protocol version mismatch: the server speaks version 2, the client version 1";
    EXPECT_TRUE(host.record.WaitFor(Contains(reason), mark)) << host.record.Dump();
    // Three refused attempts.
    size_t at = lines;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(emulator->WaitForLine(R"("event":"refused")", 10s, at)) << i;
        // Moves past the lines seen so far, so that one refusal cannot count for the next round.
        at = emulator->LineCount();
    }
    EXPECT_FALSE(host.record.Has(Contains("link up"), mark + 1));
    // Checked after three refusals, so a count of one shows that the repeated reason was held
    // back.
    EXPECT_EQ(host.record.Count(Contains(reason)), 1u) << host.record.Dump();
    const std::string text = captured.Text();
    EXPECT_EQ(Occurrences(text,
                          "[MekraPipeVarClient] cannot connect to \\\\.\\pipe\\Tamb_PC_SDK, will retry: "
                          "the server closed the link: " +
                              reason + "\n"),
              1u)
        << text;
    ASSERT_TRUE(emulator->Command("wire-version 1"));
    EXPECT_TRUE(host.record.WaitFor(Contains("link up"), mark + 1));
    olun::testing::UnsetEnv("OLUN_EMU_VERBOSE");
}

// --- servers of the test's own ---------------------------------------------

namespace ep = olun::ep;
namespace wire = olun::wire;

// A server on the pipe endpoint in a private directory, one connection at a
// time: `serve` does what the case does, then the server reads until the
// client goes away. Its pacing waits end at once when the server ends.
class TestServer {
public:
    using Serve = std::function<void(ep::Stream& stream, TestServer& server)>;

    explicit TestServer(Serve serve) : serve_(std::move(serve))
    {
        dir_ = olun::testing::MakeTempDir("olun-standin-server");
        previousDir_ = olun::testing::GetEnv(ep::kDirectoryVariable);
        // Clients started from now on look for the endpoint in this directory, so a TestServer has
        // to be made before its client starts.
        olun::testing::SetEnv(ep::kDirectoryVariable, dir_);
        std::string error;
        listener_ = ep::Listen("\\\\.\\pipe\\Tamb_PC_SDK", &error);
        if (!listener_) {
            ADD_FAILURE() << "cannot listen: " << error;
            return;
        }
        // Started last, because Run() uses the listener. If listening failed there is no thread,
        // which the destructor allows for.
        thread_ = std::thread([this] { Run(); });
    }
    // Wakes the thread wherever it may wait: the stream's Interrupt() ends a read, the
    // notification ends Pause() and WaitOpen(), and the listener's Interrupt() ends Accept(). Only
    // after that can join() return.
    ~TestServer()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Set under the lock Run() takes before it publishes a stream. Either Run() sees the
            // flag and returns, or the stream is already in current_ and is interrupted here; no
            // connection slips between the two.
            ending_ = true;
            if (current_) current_->Interrupt();
        }
        changed_.notify_all();
        if (listener_) listener_->Interrupt();
        if (thread_.joinable()) thread_.join();
        // After the join, since Run() uses the listener until it returns, and before its directory
        // is removed.
        listener_.reset();
        // A variable that was not set is removed again, not left behind as an empty one.
        if (previousDir_)
            olun::testing::SetEnv(ep::kDirectoryVariable, *previousDir_);
        else
            olun::testing::UnsetEnv(ep::kDirectoryVariable);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // Waits `time`; false when the server ends meanwhile.
    bool Pause(std::chrono::milliseconds time)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // wait_for returns the predicate, here ending_, so the negation gives true after the full
        // time and false as soon as the server ends.
        return !changed_.wait_for(lock, time, [&] { return ending_; });
    }
    // The test lets a waiting case go on.
    void Open()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Stays set, so a case that reaches WaitOpen() later goes on at once.
        open_ = true;
        changed_.notify_all();
    }
    bool WaitOpen()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return open_ || ending_; });
        // False tells the case to give up, even if Open() was called as well.
        return !ending_;
    }

private:
    // Serves one client after another until the listener is interrupted. A failed accept for
    // another reason just leads to the next one, which lets a client that reconnects be served
    // again.
    void Run()
    {
        for (;;) {
            std::unique_ptr<ep::Stream> accepted;
            std::string reason;
            const ep::IoStatus r = listener_->Accept(&accepted, &reason);
            if (r == ep::IoStatus::kInterrupted) return;
            if (r != ep::IoStatus::kOk) continue;
            // Shared with current_, through which the destructor interrupts the stream from
            // another thread while it is being served here.
            std::shared_ptr<ep::Stream> stream(std::move(accepted));
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (ending_) return;
                current_ = stream;
            }
            // Called without the lock: the case may call Pause() or WaitOpen(), which take the
            // same mutex and would block for good.
            serve_(*stream, *this);
            uint8_t buffer[4096];
            size_t got = 0;
            while (stream->Read(buffer, sizeof buffer, &got, -1) == ep::IoStatus::kOk) {
            }
            // Takes the finished stream out of the destructor's reach; the last reference goes at
            // the end of this round.
            std::lock_guard<std::mutex> lock(mutex_);
            current_.reset();
        }
    }

    Serve serve_;
    std::string dir_;
    std::optional<std::string> previousDir_;
    std::unique_ptr<ep::Listener> listener_;
    std::thread thread_;
    // Guards current_, ending_ and open_, which the server's thread and the test's thread share.
    std::mutex mutex_;
    std::condition_variable changed_;
    // The stream being served, null between two connections.
    std::shared_ptr<ep::Stream> current_;
    bool ending_ = false;
    bool open_ = false;
};

void Put(ep::Stream& stream, const wire::Message& message)
{
    // Encode() may give no bytes, which ends the function as a test failure before anything is
    // written.
    const auto bytes = wire::Encode(message);
    ASSERT_TRUE(bytes);
    stream.Write(bytes->data(), bytes->size(), 10000);
}

// Reads messages until `take` returns false or the stream ends.
void ReadMessages(ep::Stream& stream, const std::function<bool(const wire::Message&)>& take)
{
    // Lives across the reads, so a message split over two of them is completed by the second
    // Feed().
    wire::Decoder decoder;
    uint8_t buffer[4096];
    for (;;) {
        size_t got = 0;
        if (stream.Read(buffer, sizeof buffer, &got, -1) != ep::IoStatus::kOk) return;
        decoder.Feed(std::span<const uint8_t>(buffer, got));
        wire::Message m;
        // One read can bring several messages, so the decoder is emptied before the next read.
        for (;;) {
            const auto r = decoder.Next(&m);
            if (r == wire::Decoder::kError) return;
            if (r == wire::Decoder::kNeedMore) break;
            // What the decoder still holds goes with it; a later call on the same stream starts
            // with fresh bytes.
            if (!take(m)) return;
        }
    }
}

// Reads the client's hello and answers it.
bool Greet(ep::Stream& stream)
{
    bool hello = false;
    // Looks at the first message and no further. If that is no hello, or the stream ends before
    // it, nothing is answered and the case gives up.
    ReadMessages(stream, [&](const wire::Message& m) {
        hello = m.type == wire::MessageType::kHello;
        return false;
    });
    if (hello) Put(stream, wire::Hello(wire::Role::kServer));
    return hello;
}

// Has no emulator: each test makes a TestServer first and then calls StartClient(). The server is
// local to the test body, so it ends before TearDown() destroys the client.
class PipeClientAgainstTestServer : public ::testing::Test {
protected:
    // Does not wait for the link, because in some cases it never comes up; tests that need it wait
    // themselves.
    void StartClient()
    {
        client = library.Make();
        ASSERT_TRUE(client);
        host.client = client.get();
        ASSERT_NE(client->DoInit(&host, kPipeName), 0);
        ASSERT_NE(client->Start(), 0);
    }
    void TearDown() override { client.reset(); }

    PipeLibrary library;
    PipeHost host;
    decltype(library.Make()) client;
};

// A server that pushes names without end: the table keeps what fits in its
// bounds (names, and code units of all names and values), refuses the rest
// with one log line per connection, and still takes new values of the names
// it holds.
TEST_F(PipeClientAgainstTestServer, VariableTableIsBoundedAndSaysWhenItRefuses)
{
    const struct {
        const char* prefix;
        int pushed;
        size_t units;  // of each value
        // Names count towards the code units too. A value has 1048576 units and a name like long-0
        // has 6, so seven entries take 7340074 units and an eighth would make 8388656, over the
        // limit of 8388608.
        int kept;
    } cases[] = {
        {"many-", 1100, 1, 1024},              // the number of names
        {"long-", 9, wire::kMaxTextUnits, 7},  // the code units
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        TestServer server([&](ep::Stream& stream, TestServer&) {
            if (!Greet(stream)) return;
            const std::u16string value(c.units, u'v');
            for (int i = 0; i < c.pushed; ++i)
                Put(stream, wire::TextValue(wire::MessageType::kVariable, wire::FromUtf8(c.prefix + std::to_string(i)),
                                            value, 0));
            // A name it holds, with a short value: still taken.
            Put(stream,
                wire::TextValue(wire::MessageType::kVariable, wire::FromUtf8(std::string(c.prefix) + "0"), u"end", 0));
        });
        // A host and a client for each case, so that the table and the count of log lines start
        // from nothing.
        PipeHost caseHost;
        auto caseClient = library.Make();
        ASSERT_TRUE(caseClient);
        caseHost.client = caseClient.get();
        ASSERT_NE(caseClient->DoInit(&caseHost, kPipeName), 0);
        ASSERT_NE(caseClient->Start(), 0);
        // The server sends this value last, so once it has arrived all earlier names have been
        // taken or refused. The long time-out leaves room for the megabytes of the second case.
        ASSERT_TRUE(caseHost.record.WaitFor(Contains(std::string("var ") + c.prefix + "0:4=end"), 0, nullptr, 60s))
            << caseHost.record.Dump();
        Olun_WChar buffer[8];
        // Numbers start at 0, so with 1024 names kept the last one held is many-1023 and the first
        // one refused is many-1024.
        const std::string last = c.prefix + std::to_string(c.kept - 1);
        const std::string first = c.prefix + std::to_string(c.kept);
        // The value may be cut to the small buffer; the result alone tells whether the name is
        // held.
        EXPECT_EQ(caseClient->GetVariable(Widen(last).c_str(), buffer, 8), 1) << last;
        EXPECT_EQ(caseClient->GetVariable(Widen(first).c_str(), buffer, 8), 0) << first;
        EXPECT_TRUE(caseHost.record.Has(Contains("var " + last + ":4")));
        EXPECT_FALSE(caseHost.record.Has(Contains("var " + first + ":4")));
        // In the first case 76 names are refused, yet there is one line, and it names the first of
        // them.
        EXPECT_EQ(caseHost.record.Count(Contains("variable table full")), 1u) << caseHost.record.Dump();
        EXPECT_TRUE(caseHost.record.Has(
            Contains("log [MekraPipeVarClient] variable table full (1024 names or 8388608 code units): \"" + first +
                     "\" refused")));
        caseClient.reset();
    }
}

// A server that greets and then reads nothing: sends are never held up by
// it. They fill the outgoing buffer and are then refused at once (one log
// line), the link stays up, and once the server reads everything accepted
// arrives whole and in order.
TEST_F(PipeClientAgainstTestServer, SendsNeverWaitForAServerThatDoesNotRead)
{
    // Declared before the server, whose thread adds to it until the server's destructor has joined
    // it.
    Recorder flags;  // of each set message the server reads
    TestServer server([&](ep::Stream& stream, TestServer& self) {
        // The greeting comes first, so that the link is up; after it nothing is read until the
        // test calls Open().
        if (!Greet(stream) || !self.WaitOpen()) return;
        ReadMessages(stream, [&](const wire::Message& m) {
            if (m.type == wire::MessageType::kSet) flags.AddEvent(std::to_string(m.flag));
            return true;
        });
    });
    StartClient();
    ASSERT_TRUE(host.record.WaitFor(Contains("link up")));

    // Frames of 16 KB: the socket's own buffer and then the client's fill up.
    const std::u16string value(8000, u'x');
    int32_t accepted = 0;
    int refused = 0;
    std::vector<double> microseconds;
    // The cap of 2000 sends, about 32 MB, ends the loop even if no send were ever refused; the
    // check for 50 refusals then fails.
    for (int32_t i = 0; i < 2000 && refused < 50; ++i) {
        const auto start = std::chrono::steady_clock::now();
        // The flag carries the number of sends accepted so far. A refused send does not raise it,
        // so accepted messages are numbered 0, 1, 2 and on without gaps.
        const int32_t sent = client->SetVariable(OLUN_TEXT("SET_O2T_PARAMETER_HMD"), AsOlunText(value), accepted);
        microseconds.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        if (sent == 1)
            ++accepted;
        else
            ++refused;
    }
    std::sort(microseconds.begin(), microseconds.end());
    printf("%zu sends to a server that does not read: %d accepted, %d refused; median %.1f us, longest %.1f us\n",
           microseconds.size(), accepted, refused, microseconds[microseconds.size() / 2], microseconds.back());
    EXPECT_EQ(refused, 50) << "the outgoing buffer has no bound";
    EXPECT_GT(accepted, 0);
    EXPECT_NE(client->IsConnected(), 0);
    EXPECT_FALSE(host.record.Has(Contains("link down"))) << host.record.Dump();
    EXPECT_EQ(host.record.Count(Contains("outgoing buffer")), 1u) << host.record.Dump();

    server.Open();
    ASSERT_TRUE(flags.WaitFor(static_cast<size_t>(accepted))) << flags.Count() << " of " << accepted;
    // Takes the next number in the sequence and shows that a client which refused sends before
    // accepts them again once its buffer has drained.
    EXPECT_EQ(client->SetVariable(OLUN_TEXT("SET_O2T_PARAMETER_HMD"), OLUN_TEXT("after"), accepted), 1);
    // Asks for exactly one more than before: a send reported as refused but delivered all the same
    // would push the count past it.
    ASSERT_TRUE(flags.WaitUntil(
        [&](const std::vector<Recorder::Entry>& all) { return all.size() == static_cast<size_t>(accepted) + 1; }));
    const std::vector<std::string> got = flags.Records();
    // Position and number agree throughout only if nothing was lost, doubled or reordered.
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], std::to_string(i));
}

// A server that dribbles its hello, each byte well within any one read's
// time-out, does not complete the greeting within the client's deadline
// for all of it: the client gives up and the link never comes up.
TEST_F(PipeClientAgainstTestServer, TheGreetingHasOneDeadline)
{
    TestServer server([](ep::Stream& stream, TestServer& self) {
        ReadMessages(stream, [](const wire::Message&) { return false; });  // the client's hello
        const wire::Bytes hello = *wire::Encode(wire::Hello(wire::Role::kServer));
        // At 400 ms a byte, seven bytes are out after 2.8 s, so the deadline of 3 s falls in the
        // middle of the hello. The loop ends early when the server is ending or the client has
        // hung up.
        for (uint8_t byte : hello)
            if (!self.Pause(400ms) || stream.Write(&byte, 1, 1000) != ep::IoStatus::kOk) return;
    });
    StartClient();
    EXPECT_TRUE(host.record.WaitFor(Contains("the server did not complete the greeting within 3 s"), 0, nullptr, 30s))
        << host.record.Dump();
    // Stopped first, so that no "link up" can still arrive after the check.
    client->Stop();
    EXPECT_FALSE(host.record.Has(Contains("link up"))) << host.record.Dump();
}

// A text up to the wire's limit goes out whole; a longer one is refused by
// the client, which says so.
TEST_F(PipeClientAgainstTestServer, TextsUpToTheLimitGoOutWholeAndLongerOnesAreRefusedAndLogged)
{
    Recorder sizes;  // of the text of each message the server reads
    TestServer server([&](ep::Stream& stream, TestServer&) {
        if (!Greet(stream)) return;
        ReadMessages(stream, [&](const wire::Message& m) {
            // The size is enough to show that a text arrived whole, and keeps a million units out
            // of the record.
            sizes.AddEvent(std::to_string(m.text.size()));
            return true;
        });
    });
    StartClient();
    ASSERT_TRUE(host.record.WaitFor(Contains("link up")));
    const std::u16string largest(1024 * 1024, u'p');  // the least the wire must carry
    const std::u16string over(wire::kMaxTextUnits + 1, u'q');
    // The text that is too long goes first: had it been sent, its size would stand ahead of the
    // other in the record below.
    EXPECT_EQ(client->SetVariable(OLUN_TEXT("SET_O2T_PARAMETER_HMD"), AsOlunText(over), 1), 0);
    // Looks without waiting, as the log has to be there by the time SetVariable() has returned.
    EXPECT_TRUE(host.record.Has(Contains("log [MekraPipeVarClient] not sent: a text over 1048576 code units")))
        << host.record.Dump();
    EXPECT_EQ(client->SetVariable(OLUN_TEXT("SET_O2T_PARAMETER_HMD"), AsOlunText(largest), 1), 1);
    ASSERT_TRUE(sizes.WaitFor(1));
    EXPECT_EQ(sizes.Records(), std::vector<std::string>{std::to_string(largest.size())});
}

// A directory the endpoints refuse: one that others may write to where the
// OS has such modes, else a file in place of the directory.
std::string RefusedDirectory(const std::string& inside, std::string* reason)
{
#if defined(_WIN32)
    const std::string path = inside + "\\file";
    std::ofstream(path) << "not a directory";
    *reason = "is not a directory";
#else
    const std::string path = inside + "/open";
    std::filesystem::create_directory(path);
    // Set in a step of its own, because the process's umask would take bits away from the mode at
    // creation.
    std::filesystem::permissions(path, std::filesystem::perms::all);
    *reason = "is writable by other users";
#endif
    return path;
}

TEST_F(StandInPipeClient, RefusedDirectoryIsReportedAndNeverConnects)
{
    StartEmulator();
    std::string reason;
    // The emulator is running, so the directory alone keeps the client from connecting.
    olun::testing::SetEnv("OLUN_EMU_DIR", RefusedDirectory(emulator->dir(), &reason));
    StartClient(false);
    EXPECT_TRUE(host.record.WaitFor(Contains(reason))) << host.record.Dump();
    client->Stop();
    EXPECT_FALSE(host.record.Has(Contains("link up")));
    // The environment belongs to the whole process, so it is pointed back at the running
    // emulator's directory.
    olun::testing::SetEnv("OLUN_EMU_DIR", emulator->dir());
}

// Needs no server: unusable arguments and calls in the wrong order are answered with 0.
TEST_F(StandInPipeClient, InitAndStartRefuseWhatTheyCannotUse)
{
    client = library.Make();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->Start(), 0);  // before DoInit
    EXPECT_EQ(client->DoInit(nullptr, kPipeName), 0);
    EXPECT_EQ(client->DoInit(&host, nullptr), 0);
    Olun_WChar buffer[4];
    // Asking before DoInit() is allowed; nothing has been received, so the name is simply unknown.
    EXPECT_EQ(client->GetVariable(OLUN_TEXT("x"), buffer, 4), 0);
    EXPECT_EQ(client->SetVariable(nullptr, true, 1), 0);
}

}  // namespace
