// Faults of the server during a session: the emulator killed and restarted
// again and again, and hostile servers on the stand-ins' endpoints that send
// garbage, impossible frames, floods, half frames, or nothing at all. In
// each case the process survives, memory stays bounded, Olun_Release returns
// promptly, and threads and open descriptors come back to where they were.
// Each test runs in a process of its own.
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Olun_PC_SDK.h"
#include "api/globals.h"
#include "client/client_link.h"
#include "emulator_process.h"
#include "os_helpers.h"
#include "process_probe.h"
#include "recorder.h"
#include "transport/endpoint.h"
#include "wire/wire.h"

namespace {

using namespace olun::testing;
using namespace std::chrono_literals;
using olun::WText;
using olun::ep::IoStatus;
using olun::testing::Recorder;
using olun::testing::Widen;
namespace wire = olun::wire;

constexpr auto kPromptly = 10s;

const WText kConnectReady = Widen("[TambPipeClient] Connect Ready \n");
const WText kNotConnect = Widen("[TambPipeClient] Not Connect \n");

// The repeat gate reads this clock: a second passes at every command, so
// that no command of these tests is held back by the gate.
int64_t AdvancingClock()
{
    static std::atomic<int64_t> now{0};
    return now += 10000000;
}

// Olun_Release, timed.
std::chrono::milliseconds TimedRelease()
{
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Olun_Release(), 0);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// --- the emulator killed and restarted ---------------------------------------

TEST(EmulatorFaults, KilledAndRestartedManyTimesTheSdkReconnectsAndReportsEachChange)
{
    const int kRestarts = static_cast<int>(15 * StressScale());
    olun::testing::EmulatorProcess emulator({"--quiet"});
    ASSERT_TRUE(emulator.ready());
    std::atomic<int> restarts{0};
    Watchdog watchdog(std::chrono::seconds(240 * StressScale()), [&] {
        return "  restarts survived: " + std::to_string(restarts.load()) + "\n" + Recorder::Get().Summary();
    });
    std::thread([] {}).join();  // a sanitizer's helper thread starts with the first one
    const int threads = ThreadCount();
    const int fds = OpenFdCount();

    Recorder& seen = Recorder::Get();
    seen.Reset();  // what an earlier test of this process recorded is not this one's
    olun::commandTimes.SetClock(&AdvancingClock);
    Olun_SetCallbackFunction(&Recorder::Status, nullptr, &Recorder::Log);
    ASSERT_EQ(Olun_Init(), 0);
    ASSERT_TRUE(seen.WaitForTimes(Recorder::LogIs(kConnectReady), 1));

    for (int i = 1; i <= kRestarts; ++i) {
        emulator.Kill();
        ASSERT_TRUE(seen.WaitForTimes(Recorder::LogIs(kNotConnect), static_cast<size_t>(i))) << "restart " << i;
        // The link is marked down before its line is posted.
        EXPECT_EQ(Olun_QuorSetParameters(0, OLUN_TEXT("while=down")), 0) << "restart " << i;
        ASSERT_TRUE(emulator.Restart()) << "restart " << i;
        ASSERT_TRUE(seen.WaitForTimes(Recorder::LogIs(kConnectReady), static_cast<size_t>(i + 1))) << "restart " << i;

        // Both links carry traffic again, in both directions.
        const std::string n = std::to_string(i);
        ASSERT_TRUE(emulator.Command("wait-client status 30000")) << "restart " << i;
        ASSERT_TRUE(emulator.Command("status FPS=" + n));
        ASSERT_TRUE(seen.WaitFor(Recorder::StatusIs(Widen("2005"), Widen(n)))) << "restart " << i;
        ASSERT_EQ(Olun_QuorSetParameters(i % 3, Widen("k=" + n).c_str()), 1) << "restart " << i << "\n"
                                                                             << seen.Summary();
        ASSERT_TRUE(emulator.WaitForLine("\"op\":\"set\"", 20s, 0, nullptr));
        ASSERT_TRUE(emulator.WaitForLine("\"value\":\"k=" + n + "\""));
        EXPECT_EQ(Olun_EnablePassthrough(), 1);
        ASSERT_TRUE(emulator.WaitForLine("\"name\":\"EnablePassthrough\""));
        ++restarts;
    }
    // Each change reported once: no flapping, none missed.
    EXPECT_EQ(seen.Count(Recorder::LogIs(kConnectReady)), static_cast<size_t>(kRestarts + 1));
    EXPECT_EQ(seen.Count(Recorder::LogIs(kNotConnect)), static_cast<size_t>(kRestarts));

    EXPECT_LT(TimedRelease(), kPromptly);
    ASSERT_TRUE(seen.WaitForCallbackThreadsToEnd());
    EXPECT_EQ(SettledThreadCount(threads), threads);
    EXPECT_EQ(OpenFdCount(), fds);
    printf("survived %d restarts of the emulator within one session\n", restarts.load());
    RecordProperty("restarts_survived", std::to_string(restarts.load()));
}

// Texts up to the wire's limit (1 Mi units) reach the server whole; a longer
// one is refused by the stand-in, and the link goes on; unpaired surrogates
// travel as they are.
TEST(EmulatorFaults, HugeAndMalformedParametersDoNotBreakTheLink)
{
    olun::testing::EmulatorProcess emulator({"--quiet"});
    ASSERT_TRUE(emulator.ready());
    Recorder& seen = Recorder::Get();
    seen.Reset();  // what an earlier test of this process recorded is not this one's
    olun::commandTimes.SetClock(&AdvancingClock);
    Olun_SetCallbackFunction(&Recorder::Status, nullptr, &Recorder::Log);
    ASSERT_EQ(Olun_Init(), 0);
    ASSERT_TRUE(seen.WaitForTimes(Recorder::LogIs(kConnectReady), 1));

    const WText largest(1024 * 1024, u'p');  // 1 Mi units, the least the wire must carry
    const WText over(wire::kMaxTextUnits + 1, u'q');
    EXPECT_EQ(Olun_QuorSetParameters(0, largest.c_str()), 1);
    EXPECT_EQ(Olun_QuorSetParameters(1, over.c_str()), 1);  // handed to the client, which refuses it
    const Olun_WChar surrogates[] = {u'a', 0xD800, u'b', 0xDC00, 0};
    EXPECT_EQ(Olun_QuorGetParameters(1, surrogates), 1);
    EXPECT_EQ(Olun_QuorSetParameters(2, OLUN_TEXT("after=1")), 1);
    ASSERT_TRUE(emulator.WaitForLine("\"value\":\"after=1\""));
    const std::vector<std::string> lines = emulator.Lines();
    size_t sets = 0;
    for (const std::string& line : lines) {
        if (line.find("\"op\":\"set\"") == std::string::npos) continue;
        ++sets;
        EXPECT_EQ(line.find("qqqq"), std::string::npos) << "the text over the limit went out";
        if (line.find("pppp") != std::string::npos) {
            EXPECT_NE(line.find("\"value\":\"" + std::string(largest.size(), 'p') + "\""), std::string::npos)
                << "the largest text arrived cut";
        }
    }
    EXPECT_EQ(sets, 3u);
    EXPECT_TRUE(emulator.WaitForLine("\"value\":\"a\\ud800b\\udc00\""));
    EXPECT_EQ(seen.Count(Recorder::LogIs(kNotConnect)), 0u);
    EXPECT_LT(TimedRelease(), kPromptly);
}

// --- the application's own threads ---------------------------------------

std::atomic<long> fromCallback{0};

void OLUN_CALL CommandsFromTheCallback(const Olun_WChar*, const Olun_WChar*)
{
    Olun_EnableAntiRecoilMode();
    Olun_TriggerEyeCalibration();
    ++fromCallback;
}

// Commands of both kinds on other threads, and from inside the status
// callback, while the session is opened, opened again over itself and
// released, round after round: every command finds the session objects
// whole or finds none, and none is stopped or destroyed while a command
// uses it (ThreadSanitizer and AddressSanitizer watch the objects).
TEST(ApplicationThreads, CommandsDuringInitAndReleaseOnOtherThreads)
{
    olun::testing::EmulatorProcess emulator({"--quiet"});
    ASSERT_TRUE(emulator.ready());
    olun::commandTimes.SetClock(&AdvancingClock);
    std::atomic<bool> done{false};
    std::atomic<long> commands{0};
    Olun_SetCallbackFunction(&CommandsFromTheCallback, nullptr, nullptr);
    std::vector<std::thread> senders;
    for (int t = 0; t < 2; ++t) {
        senders.emplace_back([&, t] {
            while (!done.load()) {
                if (t == 0) {
                    Olun_EnablePassthrough();
                    Olun_DisableAntiRecoilMode();
                } else {
                    Olun_QuorSetParameters(0, OLUN_TEXT("a=1"));
                    Olun_QuorGetParameters(1, OLUN_TEXT("a"));
                }
                ++commands;
            }
        });
    }
    const int rounds = static_cast<int>(2 * StressScale());
    for (int round = 0; round < rounds; ++round) {
        EXPECT_EQ(Olun_Init(), 0);
        ASSERT_TRUE(emulator.Command("status FPS=" + std::to_string(round)));
        EXPECT_EQ(Olun_Init(), 0);
        ASSERT_TRUE(emulator.Command("status FPS=" + std::to_string(round + 100)));
        EXPECT_EQ(Olun_Release(), 0);
        // The callbacks are cleared by every release.
        Olun_SetCallbackFunction(&CommandsFromTheCallback, nullptr, nullptr);
    }
    done = true;
    for (std::thread& sender : senders) sender.join();
    EXPECT_EQ(Olun_Release(), 0);
    EXPECT_GT(commands.load(), 0);
    printf("%d rounds of Init, Init, Release; %ld commands from two threads, %ld status callbacks that sent two\n",
           rounds, commands.load(), fromCallback.load());
}

// --- hostile servers ----------------------------------------------------------

// A server of our own on one of the stand-ins' endpoints, in a private
// directory. It serves one connection at a time: `behave` does what the case
// does, then the server reads until the client goes away.
class HostileServer {
public:
    using Behaviour = std::function<void(olun::ep::Stream& stream)>;

    HostileServer(const std::string& endpoint, Behaviour behave) : behave_(std::move(behave))
    {
        dir_ = olun::testing::MakeTempDir("olun-hostile", olun::testing::LongestEndpointDir(11));
        if (dir_.empty()) return;
        setenv(olun::ep::kDirectoryVariable, dir_.c_str(), 1);
        std::string error;
        listener_ = olun::ep::Listen(endpoint, &error);
        if (!listener_) {
            ADD_FAILURE() << error;
            return;
        }
        thread_ = std::thread([this] { Serve(); });
    }
    ~HostileServer()
    {
        if (listener_) listener_->Interrupt();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (current_) current_->Interrupt();
        }
        if (thread_.joinable()) thread_.join();
        listener_.reset();
        if (!dir_.empty()) rmdir(dir_.c_str());
    }

    bool WaitForConnections(int n, std::chrono::seconds timeout = 60s)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return accepted_ >= n; });
    }
    // Every connection the server took has been closed again.
    bool WaitForAllClosed(std::chrono::seconds timeout = 60s)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return closed_ == accepted_; });
    }
    std::string Summary()
    {
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return "  server: lock held\n";
        return "  server: " + std::to_string(accepted_) + " connections accepted, " + std::to_string(closed_) +
               " closed\n";
    }

private:
    void Serve()
    {
        for (;;) {
            std::unique_ptr<olun::ep::Stream> stream;
            std::string reason;
            const IoStatus r = listener_->Accept(&stream, &reason);
            if (r == IoStatus::kInterrupted) return;
            if (r != IoStatus::kOk) continue;
            std::shared_ptr<olun::ep::Stream> shared(std::move(stream));
            {
                std::lock_guard<std::mutex> lock(mutex_);
                current_ = shared;
                ++accepted_;
            }
            changed_.notify_all();
            behave_(*shared);
            uint8_t buffer[4096];
            size_t got = 0;
            while (shared->Read(buffer, sizeof buffer, &got, -1) == IoStatus::kOk) {
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                current_.reset();
                shared.reset();
                ++closed_;
            }
            changed_.notify_all();
        }
    }

    Behaviour behave_;
    std::string dir_;
    std::unique_ptr<olun::ep::Listener> listener_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::shared_ptr<olun::ep::Stream> current_;
    int accepted_ = 0;
    int closed_ = 0;
};

void Send(olun::ep::Stream& s, const wire::Bytes& bytes) { s.Write(bytes.data(), bytes.size(), 5000); }

// Reads the client's hello and answers as a server would.
bool Greet(olun::ep::Stream& s)
{
    wire::Decoder decoder;
    uint8_t buffer[256];
    for (;;) {
        size_t got = 0;
        if (s.Read(buffer, sizeof buffer, &got, 10000) != IoStatus::kOk) return false;
        decoder.Feed(std::span<const uint8_t>(buffer, got));
        wire::Message m;
        const auto r = decoder.Next(&m);
        if (r == wire::Decoder::kError) return false;
        if (r == wire::Decoder::kMessage) break;
    }
    Send(s, *wire::Encode(wire::Hello(wire::Role::kServer)));
    return true;
}

wire::Bytes Header(uint32_t length, wire::MessageType type)
{
    wire::Bytes h(wire::kHeaderSize, 0);
    for (int i = 0; i < 4; ++i) h[i] = static_cast<uint8_t>(length >> (8 * i));
    h[4] = static_cast<uint8_t>(type);
    return h;
}

wire::Bytes Garbage(size_t n)
{
    wire::Bytes out(n);
    uint32_t x = 0x9E3779B9u;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    out[6] = 0xFF;  // nonzero reserved bytes: never a valid header
    return out;
}

// The big payloads are built once: the server's own buffers are not what
// the memory bound is about.
const wire::Bytes& TenMiBText()
{
    static const wire::Bytes frame = [] {
        constexpr uint32_t kUnits = 5 * 1024 * 1024;
        const wire::Bytes body = *wire::Encode(wire::TextValue(wire::MessageType::kVariable, u"HMD Name", u"", 0));
        // Name and kind as encoded, then a text of kUnits units, then the flag.
        wire::Bytes f = Header(static_cast<uint32_t>(body.size() - wire::kHeaderSize + 2 * size_t{kUnits}),
                               wire::MessageType::kVariable);
        f.reserve(body.size() + 2 * size_t{kUnits});
        f.insert(f.end(), body.begin() + wire::kHeaderSize, body.end() - 8);
        for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(kUnits >> (8 * i)));
        f.resize(f.size() + 2 * size_t{kUnits}, 'x');
        f.insert(f.end(), 4, 0);
        return f;
    }();
    return frame;
}

const wire::Bytes& TenMiBOfLargestFrames()
{
    static const wire::Bytes burst = [] {
        const std::u16string text(wire::kMaxTextUnits, u'7');
        const wire::Bytes frame = *wire::Encode(wire::TextValue(wire::MessageType::kVariable, u"HMD Name", text, 0));
        wire::Bytes b;
        while (b.size() < 10u * 1024 * 1024) b.insert(b.end(), frame.begin(), frame.end());
        return b;
    }();
    return burst;
}

enum class Channel { kPipe, kStatus };

// AddressSanitizer keeps freed blocks in its quarantine (at most 256 MiB),
// and the resident size counts them: a bound on what is kept, not on what
// passes through, has to leave room for it.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kQuarantineMiB = 256;
#else
constexpr long kQuarantineMiB = 0;
#endif

struct HostileCase {
    const char* name;
    Channel channel;
    bool greets;        // the link comes up before the server misbehaves
    int connections;    // connections to see before the session is released
    long maxGrowthMiB;  // of the peak resident size over the session
    HostileServer::Behaviour behave;
};

const HostileCase kHostileCases[] = {
    {"GarbageInsteadOfAGreeting", Channel::kPipe, false, 3, 32, [](olun::ep::Stream& s) { Send(s, Garbage(4096)); }},
    {"GarbageAfterTheGreeting", Channel::kPipe, true, 3, 32,
     [](olun::ep::Stream& s) {
         if (Greet(s)) Send(s, Garbage(64 * 1024));
     }},
    {"AFrameClaiming4GiB", Channel::kPipe, true, 3, 8,
     [](olun::ep::Stream& s) {
         if (Greet(s)) Send(s, Header(0xFFFFFFFFu, wire::MessageType::kVariable));
     }},
    {"AFrameClaiming4GiBOnTheStatusChannel", Channel::kStatus, true, 3, 8,
     [](olun::ep::Stream& s) {
         if (Greet(s)) Send(s, Header(0xFFFFFFFFu, wire::MessageType::kStatus));
     }},
    {"A10MiBText", Channel::kPipe, true, 2, 8,
     [](olun::ep::Stream& s) {
         if (Greet(s)) Send(s, TenMiBText());  // the client hangs up long before the end
     }},
    {"TenMiBOfTheLargestFrames", Channel::kPipe, true, 1, 128,
     [](olun::ep::Stream& s) {
         if (!Greet(s)) return;
         Send(s, TenMiBOfLargestFrames());
         Send(s, *wire::Encode(wire::TextValue(wire::MessageType::kVariable, u"Server Version", u"flood done", 0)));
     }},
    // Each name once: the client keeps what its table's bounds allow (about
    // 40 MB are pushed).
    {"DistinctNamesWithoutEnd", Channel::kPipe, true, 1, 16 + kQuarantineMiB,
     [](olun::ep::Stream& s) {
         if (!Greet(s)) return;
         Send(s, *wire::Encode(wire::TextValue(wire::MessageType::kVariable, u"Server Version", u"flood", 0)));
         const std::u16string value(1000, u'd');
         wire::Bytes burst;
         for (int i = 0; i < 20000; ++i) {
             const std::u16string name = u"Distinct-" + wire::FromUtf8(std::to_string(i));
             const wire::Bytes f = *wire::Encode(wire::TextValue(wire::MessageType::kVariable, name, value, 0));
             burst.insert(burst.end(), f.begin(), f.end());
             if (burst.size() > 1024 * 1024) {
                 Send(s, burst);
                 burst.clear();
             }
         }
         Send(s, burst);
         Send(s, *wire::Encode(wire::TextValue(wire::MessageType::kVariable, u"Server Version", u"flood done", 0)));
     }},
    {"HalfAFrameThenSilence", Channel::kPipe, true, 1, 32,
     [](olun::ep::Stream& s) {
         if (!Greet(s)) return;
         const wire::Bytes frame = *wire::Encode(
             wire::TextValue(wire::MessageType::kVariable, u"HMD Name", u"half", 0));
         Send(s, wire::Bytes(frame.begin(), frame.begin() + static_cast<ptrdiff_t>(frame.size() / 2)));
     }},
    {"HalfAFrameThenSilenceOnTheStatusChannel", Channel::kStatus, true, 1, 32,
     [](olun::ep::Stream& s) {
         if (!Greet(s)) return;
         const wire::Bytes frame = *wire::Encode(wire::Status(u"FPS", u"60"));
         Send(s, wire::Bytes(frame.begin(), frame.begin() + 11));
     }},
    {"AcceptsAndNeverAnswers", Channel::kPipe, false, 1, 32, [](olun::ep::Stream&) {}},
    {"AcceptsAndNeverAnswersOnTheStatusChannel", Channel::kStatus, false, 1, 32, [](olun::ep::Stream&) {}},
};

void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

class HostileServerTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileServerTest, TheSessionSurvivesAndReleasesPromptly)
{
    const HostileCase& c = GetParam();
    HostileServer server(c.channel == Channel::kPipe ? olun::emu::kPipeChannelName : olun::emu::kStatusChannelName,
                         c.behave);
    Recorder& seen = Recorder::Get();
    seen.Reset();  // what an earlier test of this process recorded is not this one's
    Watchdog watchdog(180s, [&] { return server.Summary() + seen.Summary(); });
    std::thread([] {}).join();
    TenMiBText();
    TenMiBOfLargestFrames();
    const int threads = ThreadCount();
    const int fds = OpenFdCount();
    const long residentBefore = PeakResidentKiB();
    const long currentBefore = ResidentKiB();

    Olun_SetCallbackFunction(&Recorder::Status, nullptr, &Recorder::Log);
    ASSERT_EQ(Olun_Init(), 0);  // the pipe client starts whether or not a server answers
    ASSERT_TRUE(server.WaitForConnections(c.connections)) << server.Summary();
    if (c.channel == Channel::kPipe && c.greets) {
        ASSERT_TRUE(seen.WaitForTimes(Recorder::LogIs(kConnectReady), 1));
    }
    const std::string name = c.name;
    if (name == "TenMiBOfTheLargestFrames" || name == "DistinctNamesWithoutEnd") {
        // Every frame was taken; the values came cut to the link's buffer.
        ASSERT_TRUE(seen.WaitFor(Recorder::StatusIs(Widen("2007"), Widen("flood done"))));
        for (const auto& [code, value] : seen.WideStatuses())
            if (code == Widen("2004")) {
                EXPECT_EQ(value, WText(4095, u'7'));
            }
        EXPECT_EQ(seen.Count(Recorder::LogIs(kNotConnect)), 0u);
    }

    const long currentInSession = ResidentKiB();
    const auto released = TimedRelease();
    EXPECT_LT(released, kPromptly);
    ASSERT_TRUE(server.WaitForAllClosed()) << server.Summary();
    const long peak = PeakResidentKiB();

    ASSERT_TRUE(seen.WaitForCallbackThreadsToEnd());
    EXPECT_EQ(SettledThreadCount(threads), threads);
    EXPECT_EQ(OpenFdCount(), fds);
    // Nothing like the 4 GiB or 10 MiB claimed was ever held at once (the
    // flood's bound leaves room for a sanitizer's quarantine).
    EXPECT_LT(peak - residentBefore, c.maxGrowthMiB * 1024) << "KiB";
    const size_t ready = seen.Count(Recorder::LogIs(kConnectReady));
    const size_t down = seen.Count(Recorder::LogIs(kNotConnect));
    if (c.channel == Channel::kPipe && c.greets) {
        EXPECT_GE(ready, 1u);
        EXPECT_TRUE(down == ready || down + 1 == ready) << ready << " up, " << down << " down";
    } else if (c.channel == Channel::kPipe) {
        EXPECT_EQ(ready, 0u) << "the link came up without a greeting";
    }
    printf("%s: released in %lld ms, peak RSS %+ld KiB, RSS before release %+ld KiB, link up %zu times\n", c.name,
           static_cast<long long>(released.count()), peak - residentBefore, currentInSession - currentBefore, ready);
}

INSTANTIATE_TEST_SUITE_P(Faults, HostileServerTest, ::testing::ValuesIn(kHostileCases),
                         [](const ::testing::TestParamInfo<HostileCase>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
