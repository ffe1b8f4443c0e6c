// The two stand-in libraries against a running emulator, over real sockets,
// used as the SDK uses them.
#include <stdarg.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MekraPipeVarClient.h"
#include "TambServerManageAPI.h"
#include "emulator_process.h"
#include "os_helpers.h"

namespace {

using namespace std::chrono_literals;
using olun::testing::EmulatorProcess;

const Olun_WChar kPipeName[] = OLUN_TEXT("\\\\.\\pipe\\Tamb_PC_SDK");

std::string Narrow(const Olun_WChar* text)
{
    std::string out;
    for (; text && *text; ++text) out.push_back(*text < 0x80 ? static_cast<char>(*text) : '?');
    return out;
}

// Every call a host receives, as text, in order. After Close() any further
// call is counted as late.
class Record {
public:
    void Add(std::string event)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) ++late_;
        events_.push_back(std::move(event));
        grew_.notify_all();
    }
    bool WaitFor(const std::string& text, size_t from = 0, std::chrono::milliseconds timeout = 10s)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return grew_.wait_for(lock, timeout, [&] { return Find(text, from) != SIZE_MAX; });
    }
    bool Has(const std::string& text, size_t from = 0)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return Find(text, from) != SIZE_MAX;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_.size();
    }
    void Close()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    int Late()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return late_;
    }
    std::string Dump()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string out;
        for (auto& e : events_) out += "  " + e + "\n";
        return out;
    }

private:
    size_t Find(const std::string& text, size_t from)
    {
        for (size_t i = from; i < events_.size(); ++i)
            if (events_[i].find(text) != std::string::npos) return i;
        return SIZE_MAX;
    }

    std::mutex mutex_;
    std::condition_variable grew_;
    std::vector<std::string> events_;
    bool closed_ = false;
    int late_ = 0;
};

struct ViewerHost : CTambStatusViewerHost {
    Record record;
    void OnStatus(const Olun_WChar* name, const Olun_WChar* value) override
    {
        record.Add("status " + Narrow(name) + "=" + Narrow(value));
    }
};

// Reads a changed variable back as the SDK's link does.
struct PipeHost : CMekraPipeVarClientHost {
    Record record;
    CMekraPipeVarClient* client = nullptr;
    void OnLog(int32_t, int32_t, const Olun_WChar* format, va_list) override { record.Add("log " + Narrow(format)); }
    void OnVariableChanged(const Olun_WChar* name, int32_t type) override
    {
        Olun_WChar buffer[4096];
        const int32_t got = client->GetVariable(name, buffer, 4096);
        record.Add("var " + Narrow(name) + ":" + std::to_string(type) + "=" + (got ? Narrow(buffer) : "<none>"));
    }
    void OnConnectionChanged(int32_t state) override { record.Add(state ? "link up" : "link down"); }
};

// Through slot 0, as the SDK destroys them.
struct VendorDeleter {
    template <typename T>
    void operator()(T* object) const
    {
        DestroyVendorObject(object);
    }
};
using Viewer = std::unique_ptr<CTambStatusViewer, VendorDeleter>;
using Client = std::unique_ptr<CMekraPipeVarClient, VendorDeleter>;

class PipeLibrary {
public:
    PipeLibrary() : library_(OLUN_PIPE_CLIENT_PATH)
    {
        create_ = library_.Function<CreatePipeVarClientFn>("CreatePipeVarClient");
    }
    Client Make() { return Client(create_ ? create_() : nullptr); }

private:
    olun::testing::SharedLibrary library_;
    CreatePipeVarClientFn create_ = nullptr;
};

// An emulator, the pipe library loaded, and a started pipe client.
class PipeClientTest : public ::testing::Test {
protected:
    void StartEmulator(std::vector<std::string> args = {"--quiet"})
    {
        emulator = std::make_unique<EmulatorProcess>(std::move(args));
        ASSERT_TRUE(emulator->ready());
    }
    void StartClient(bool waitConnected = true)
    {
        client = library.Make();
        ASSERT_TRUE(client);
        host.client = client.get();
        ASSERT_NE(client->DoInit(&host, kPipeName), 0);
        ASSERT_NE(client->Start(), 0);
        if (waitConnected) {
            ASSERT_TRUE(host.record.WaitFor("link up")) << host.record.Dump();
        }
    }
    void TearDown() override
    {
        client.reset();
        emulator.reset();
    }

    std::unique_ptr<EmulatorProcess> emulator;
    PipeLibrary library;
    PipeHost host;
    Client client;
};

TEST(StatusViewer, ReportsStatusesToTheCurrentHostAndSendsCommands)
{
    EmulatorProcess emulator({"--no-periodic"});
    ASSERT_TRUE(emulator.ready());
    ViewerHost first, second;
    Viewer viewer(CreateStatusViewer());
    ASSERT_TRUE(viewer);
    viewer->SetHost(&first);
    for (const char* entry : {"status HMD Ready=1", "status HMD Name=Olun Emulated HMD", "status Server Version=",
                              "status ConnectType=1", "status ServerState=1"})
        ASSERT_TRUE(first.record.WaitFor(entry)) << entry << "\n" << first.record.Dump();
    EXPECT_NE(viewer->IsConnected(), 0);

    ASSERT_TRUE(emulator.Command("status Streaming graphic info=1920 x 1080"));
    EXPECT_TRUE(first.record.WaitFor("status Streaming graphic info=1920 x 1080"));

    size_t mark = emulator.LineCount();
    EXPECT_EQ(viewer->SendCommandBool(OLUN_TEXT("EnablePassthrough"), true, 0), 1);
    EXPECT_TRUE(emulator.WaitForLine(
        R"("op":"command","id":1,"name":"EnablePassthrough","type":"bool","value":true,"flag":0})", 10s, mark));
    EXPECT_TRUE(first.record.WaitFor("status Passthrough=1"));

    mark = emulator.LineCount();
    EXPECT_EQ(viewer->SendCommandText(OLUN_TEXT("SET_O2T_PARAMETER"), OLUN_TEXT("PLAYER01PUM_GUNMODE=1"), 0), 1);
    EXPECT_TRUE(emulator.WaitForLine(
        R"("name":"SET_O2T_PARAMETER","type":"text","value":"PLAYER01PUM_GUNMODE=1","flag":0})", 10s, mark));
    EXPECT_TRUE(first.record.WaitFor("status GunMode=1"));

    // A second SetHost on the live viewer: later entries go to the new host only.
    viewer->SetHost(&second);
    const size_t firstCount = first.record.Count();
    ASSERT_TRUE(emulator.Command("status FPS=61"));
    EXPECT_TRUE(second.record.WaitFor("status FPS=61"));
    EXPECT_EQ(first.record.Count(), firstCount);

    // After the deleting destructor returns, nothing reaches either host.
    viewer.reset();
    first.record.Close();
    second.record.Close();
    ASSERT_TRUE(emulator.WaitForLine(R"("channel":"status","event":"disconnected")"));
    ASSERT_TRUE(emulator.Command("status FPS=62"));
    EXPECT_EQ(first.record.Late() + second.record.Late(), 0);
}

TEST(StatusViewer, SendsNothingWhileNotConnected)
{
    EmulatorProcess emulator({"--quiet"});
    ASSERT_TRUE(emulator.ready());
    emulator.Kill();
    ViewerHost host;
    Viewer viewer(CreateStatusViewer());
    viewer->SetHost(&host);
    EXPECT_EQ(viewer->IsConnected(), 0);
    EXPECT_EQ(viewer->SendCommandBool(OLUN_TEXT("EnablePassthrough"), true, 0), 0);
}

TEST_F(PipeClientTest, ExchangesVariablesBothWays)
{
    StartEmulator();
    StartClient();
    EXPECT_NE(client->IsConnected(), 0);

    ASSERT_TRUE(emulator->Command("var Battery=87"));
    EXPECT_TRUE(host.record.WaitFor("var Battery:4=87"));
    ASSERT_TRUE(emulator->Command("bool Docked=1"));
    EXPECT_TRUE(host.record.WaitFor("var Docked:1=1"));
    bool docked = false;
    EXPECT_EQ(client->GetVariableBool(OLUN_TEXT("Docked"), &docked), 1);
    EXPECT_TRUE(docked);

    size_t mark = emulator->LineCount();
    EXPECT_EQ(client->SetVariable(OLUN_TEXT("SET_O2T_PARAMETER_HMD"), OLUN_TEXT("brightness=3"), 1), 1);
    EXPECT_TRUE(emulator->WaitForLine(
        R"("op":"set","id":1,"name":"SET_O2T_PARAMETER_HMD","type":"text","value":"brightness=3","flag":1})", 10s,
        mark));
    EXPECT_TRUE(host.record.WaitFor("var SET_O2T_PARAMETER_HMD_RES:4=OK"));

    EXPECT_EQ(client->SetVariable(OLUN_TEXT("GET_O2T_PARAMETER_HMD"), OLUN_TEXT("brightness"), 1), 1);
    EXPECT_TRUE(host.record.WaitFor("var GET_O2T_PARAMETER_HMD_RES:4=brightness=3"));

    mark = emulator->LineCount();
    EXPECT_EQ(client->SetVariable(OLUN_TEXT("CMD_EYE_CALIBRATION"), true, 1), 1);
    EXPECT_TRUE(emulator->WaitForLine(R"("name":"CMD_EYE_CALIBRATION","type":"bool","value":true,"flag":1})", 10s, mark));
    EXPECT_TRUE(host.record.WaitFor("var CMD_EYE_CALIBRATION_RES:4=done"));
}

TEST_F(PipeClientTest, GetVariableCutsToCapacityAndAlwaysTerminates)
{
    StartEmulator();
    StartClient();
    ASSERT_TRUE(emulator->Command("var Name=abcdef"));
    ASSERT_TRUE(host.record.WaitFor("var Name:4=abcdef"));

    struct {
        int32_t capacity;
        int32_t result;
        const char* text;  // what the buffer then holds
    } cases[] = {
        {-1, 0, "untouched"}, {0, 0, "untouched"}, {1, 1, ""},          {3, 1, "ab"},
        {6, 1, "abcde"},      {7, 1, "abcdef"},    {4096, 1, "abcdef"},
    };
    for (auto& c : cases) {
        std::vector<Olun_WChar> buffer(8, u'#');
        buffer[7] = 0;
        const auto untouched = buffer;
        EXPECT_EQ(client->GetVariable(OLUN_TEXT("Name"), buffer.data(), c.capacity), c.result) << c.capacity;
        if (c.result == 0)
            EXPECT_EQ(buffer, untouched) << c.capacity;
        else
            EXPECT_EQ(Narrow(buffer.data()), c.text) << c.capacity;
    }
    Olun_WChar buffer[8];
    EXPECT_EQ(client->GetVariable(OLUN_TEXT("Name"), nullptr, 8), 0);
    EXPECT_EQ(client->GetVariable(OLUN_TEXT("Unknown"), buffer, 8), 0);
}

TEST_F(PipeClientTest, BothStandInsReconnectAfterTheEmulatorIsKilledAndRestarted)
{
    StartEmulator({"--no-periodic"});
    StartClient();
    ViewerHost viewerHost;
    Viewer viewer(CreateStatusViewer());
    viewer->SetHost(&viewerHost);
    ASSERT_TRUE(viewerHost.record.WaitFor("status ServerState=1"));
    ASSERT_TRUE(host.record.WaitFor("var Battery:4=100"));

    emulator->Kill();
    EXPECT_TRUE(host.record.WaitFor("link down"));
    EXPECT_EQ(client->SetVariable(OLUN_TEXT("CMD_EYE_CALIBRATION"), true, 1), 0);

    const size_t pipeMark = host.record.Count();
    const size_t viewerMark = viewerHost.record.Count();
    ASSERT_TRUE(emulator->Restart());
    EXPECT_TRUE(host.record.WaitFor("link up", pipeMark)) << host.record.Dump();
    EXPECT_TRUE(viewerHost.record.WaitFor("status HMD Ready=1", viewerMark));
    EXPECT_EQ(client->SetVariable(OLUN_TEXT("CMD_EYE_CALIBRATION"), true, 1), 1);
    viewer.reset();
}

TEST_F(PipeClientTest, StopEndsHostCallsAndStartConnectsAgain)
{
    StartEmulator();
    StartClient();
    client->Stop();
    EXPECT_EQ(client->IsConnected(), 0);
    EXPECT_EQ(client->SetVariable(OLUN_TEXT("SET_O2T_PARAMETER_HMD"), OLUN_TEXT("a=1"), 1), 0);
    host.record.Close();
    ASSERT_TRUE(emulator->WaitForLine(R"("channel":"pipe","event":"disconnected")"));
    ASSERT_TRUE(emulator->Command("var Battery=50"));
    ASSERT_TRUE(emulator->Command("drop all"));
    EXPECT_EQ(host.record.Late(), 0) << host.record.Dump();

    PipeHost again;
    again.client = client.get();
    ASSERT_NE(client->DoInit(&again, kPipeName), 0);
    ASSERT_NE(client->Start(), 0);
    EXPECT_TRUE(again.record.WaitFor("link up"));
    // The destructor stops a running client.
    client.reset();
    again.record.Close();
    ASSERT_TRUE(emulator->Command("var Battery=49"));
    EXPECT_EQ(again.record.Late(), 0);
}

TEST_F(PipeClientTest, StopIsPromptWhileNoServerAndWhileTheServerStalls)
{
    StartEmulator();
    emulator->Kill();
    StartClient(false);
    ASSERT_TRUE(host.record.WaitFor("log [MekraPipeVarClient] cannot connect"));
    client->Stop();
    EXPECT_FALSE(host.record.Has("link up"));

    ASSERT_TRUE(emulator->Restart());
    ASSERT_TRUE(emulator->Command("stall"));
    const size_t mark = emulator->LineCount();
    ASSERT_NE(client->Start(), 0);
    ASSERT_TRUE(emulator->WaitForLine(R"("channel":"pipe","event":"stalled")", 10s, mark));
    client->Stop();
    host.record.Close();
    EXPECT_FALSE(host.record.Has("link up")) << host.record.Dump();
    EXPECT_EQ(host.record.Late(), 0);
}

TEST_F(PipeClientTest, MalformedFrameFromTheServerIsLoggedAndTheClientReconnects)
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
        const size_t mark = host.record.Count();
        ASSERT_TRUE(emulator->Command(std::string("raw pipe ") + c.hex));
        EXPECT_TRUE(host.record.WaitFor(std::string("malformed frame from the server: "), mark)) << c.hex;
        EXPECT_TRUE(host.record.WaitFor(c.reason, mark)) << c.hex << "\n" << host.record.Dump();
        EXPECT_TRUE(host.record.WaitFor("link down", mark)) << c.hex;
        EXPECT_TRUE(host.record.WaitFor("link up", mark)) << c.hex;
        ASSERT_TRUE(emulator->Command("wait-client pipe"));
    }
}

TEST_F(PipeClientTest, VersionMismatchClosesWithAClearMessage)
{
    StartEmulator();
    StartClient();
    ASSERT_TRUE(emulator->Command("wire-version 2"));
    const size_t mark = host.record.Count();
    const size_t lines = emulator->LineCount();
    ASSERT_TRUE(emulator->Command("drop pipe"));
    EXPECT_TRUE(emulator->WaitForLine(R"("event":"refused")", 10s, lines));
    EXPECT_TRUE(host.record.WaitFor(
        "protocol version mismatch: the server speaks version 2, the client version 1", mark))
        << host.record.Dump();
    EXPECT_FALSE(host.record.Has("link up", mark + 1));
    ASSERT_TRUE(emulator->Command("wire-version 1"));
    EXPECT_TRUE(host.record.WaitFor("link up", mark + 1));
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
    std::filesystem::permissions(path, std::filesystem::perms::all);
    *reason = "is writable by other users";
#endif
    return path;
}

TEST_F(PipeClientTest, RefusedDirectoryIsReportedAndNeverConnects)
{
    StartEmulator();
    std::string reason;
    olun::testing::SetEnv("OLUN_EMU_DIR", RefusedDirectory(emulator->dir(), &reason));
    StartClient(false);
    EXPECT_TRUE(host.record.WaitFor(reason)) << host.record.Dump();
    client->Stop();
    EXPECT_FALSE(host.record.Has("link up"));
    olun::testing::SetEnv("OLUN_EMU_DIR", emulator->dir());
}

TEST_F(PipeClientTest, InitAndStartRefuseWhatTheyCannotUse)
{
    client = library.Make();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->Start(), 0);  // before DoInit
    EXPECT_EQ(client->DoInit(nullptr, kPipeName), 0);
    EXPECT_EQ(client->DoInit(&host, nullptr), 0);
    Olun_WChar buffer[4];
    EXPECT_EQ(client->GetVariable(OLUN_TEXT("x"), buffer, 4), 0);
    EXPECT_EQ(client->SetVariable(nullptr, true, 1), 0);
}

}  // namespace
