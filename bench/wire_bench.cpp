// End to end through the shipped library and both stand-in libraries, with
// the server side of the wire format in this process: a pushed status entry
// or variable until the application's status callback, commands until the
// server has read them, a suppressed command, and batches of many distinct
// names. Each beside one Unix-socket write read by another thread (plus one
// condition-variable handoff where the SDK hands over to its worker).
#include <stdlib.h>
#include <time.h>

#include <memory>
#include <optional>

#include "client/client_link.h"
#include "common.h"
#include "platform/utf.h"
#include "transport/endpoint.h"
#include "wire/wire.h"

namespace {

using bench::NowNs;
using namespace olun;

void OLUN_CALL IgnoreLog(const Olun_WChar*) {}

// One channel of the server: accepts one client, answers its greeting, then
// reads; every command or variable set that arrives is noted and signalled.
class ServerChannel {
public:
    explicit ServerChannel(const char* endpoint)
    {
        std::string error;
        listener_ = ep::Listen(endpoint, &error);
        if (!listener_) {
            fprintf(stderr, "cannot listen on %s: %s\n", endpoint, error.c_str());
            return;
        }
        thread_ = std::thread([this] { Serve(); });
    }
    ~ServerChannel()
    {
        if (listener_) listener_->Interrupt();
        if (auto s = stream()) s->Interrupt();
        if (thread_.joinable()) thread_.join();
    }

    bool WaitGreeted() { return greeted_.Wait(std::chrono::milliseconds(10000)); }
    std::shared_ptr<ep::Stream> stream()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return stream_;
    }
    bool Push(const wire::Bytes& bytes)
    {
        auto s = stream();
        return s && s->Write(bytes.data(), bytes.size(), 1000) == ep::IoStatus::kOk;
    }

    std::atomic<int64_t> readAt{0};
    bench::Flag read;

private:
    void Serve()
    {
        std::unique_ptr<ep::Stream> accepted;
        std::string reason;
        if (listener_->Accept(&accepted, &reason) != ep::IoStatus::kOk) return;
        std::shared_ptr<ep::Stream> s(std::move(accepted));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stream_ = s;
        }
        wire::Decoder decoder;
        uint8_t buffer[4096];
        bool greeted = false;
        for (;;) {
            size_t got = 0;
            if (s->Read(buffer, sizeof buffer, &got, -1) != ep::IoStatus::kOk) return;
            decoder.Feed(std::span<const uint8_t>(buffer, got));
            wire::Message m;
            while (decoder.Next(&m) == wire::Decoder::kMessage) {
                if (!greeted) {
                    const auto hello = wire::Encode(wire::Hello(wire::Role::kServer));
                    s->Write(hello->data(), hello->size(), 1000);
                    greeted = true;
                    greeted_.Signal();
                } else if (m.type == wire::MessageType::kCommand || m.type == wire::MessageType::kSet) {
                    readAt.store(NowNs());
                    read.Signal();
                }
            }
        }
    }

    std::unique_ptr<ep::Listener> listener_;
    std::mutex mutex_;
    std::shared_ptr<ep::Stream> stream_;
    bench::Flag greeted_;
    std::thread thread_;
};

struct Server {
    ServerChannel status{emu::kStatusChannelName};
    ServerChannel pipe{emu::kPipeChannelName};
};
Server* g_server = nullptr;

// The floor of a push: one socket write, read by another thread, which hands
// the entry on by condition variable to a third thread that runs the callback.
struct FloorPush {
    bench::FloorStatusQueue handoff{&bench::NoteStatus, false};
    const Olun_WChar* code = u"2005";
    bench::FloorSocket socket{[this] { handoff.Post(code, u"60"); }};
};

wire::Bytes Frame(const wire::Message& m) { return *wire::Encode(m); }

// Not a goal's baseline but the cost of the stand-ins' transport alone: a
// pair of the emulated world's endpoints in this process, read as the
// stand-ins and the emulator read them (poll on a non-blocking socket, then
// the wire decoder), with no SDK in between. The SDK's own share of a figure
// is what it adds to this.
class TransportPair {
public:
    using OnMessage = std::function<void(const wire::Message&)>;

    explicit TransportPair(OnMessage onMessage) : onMessage_(std::move(onMessage))
    {
        std::string error;
        listener_ = ep::Listen("\\\\.\\pipe\\Olun_Bench_Transport", &error);
        if (!listener_) return;
        std::thread accept([&] {
            std::unique_ptr<ep::Stream> s;
            std::string reason;
            if (listener_->Accept(&s, &reason) == ep::IoStatus::kOk) reader_ = std::move(s);
        });
        writer_ = ep::Connect("\\\\.\\pipe\\Olun_Bench_Transport", &error);
        accept.join();
        if (reader_) thread_ = std::thread([this] { Run(); });
    }
    ~TransportPair()
    {
        if (reader_) reader_->Interrupt();
        if (thread_.joinable()) thread_.join();
    }
    bool ok() const { return writer_ && reader_; }
    // Encodes into a buffer of its own and writes it with one blocking
    // call; the stand-ins encode into their connection's outgoing buffer
    // and write it with one non-blocking call.
    bool Send(const wire::Message& m)
    {
        const auto bytes = wire::Encode(m);
        return bytes && writer_->Write(bytes->data(), bytes->size(), 1000) == ep::IoStatus::kOk;
    }
    bool Write(const wire::Bytes& bytes)
    {
        return writer_->Write(bytes.data(), bytes.size(), 1000) == ep::IoStatus::kOk;
    }

private:
    void Run()
    {
        wire::Decoder decoder;
        uint8_t buffer[4096];
        for (;;) {
            size_t got = 0;
            if (reader_->Read(buffer, sizeof buffer, &got, -1) != ep::IoStatus::kOk) return;
            decoder.Feed(std::span<const uint8_t>(buffer, got));
            wire::Message m;
            while (decoder.Next(&m) == wire::Decoder::kMessage) onMessage_(m);
        }
    }

    OnMessage onMessage_;
    std::unique_ptr<ep::Listener> listener_;
    std::unique_ptr<ep::Stream> writer_;
    std::unique_ptr<ep::Stream> reader_;
    std::thread thread_;
};

// --- 3. pushed entry to status callback ------------------------------------

template <typename PushFn>
void PushLatency(benchmark::State& state, const Olun_WChar* code, PushFn push)
{
    bench::g_awaitedCode.store(code);
    bench::Samples samples;
    samples.Reserve(static_cast<size_t>(state.max_iterations));
    for (auto _ : state) {
        const int64_t start = NowNs();
        if (!push() || !bench::g_statusDone.Wait()) {
            state.SkipWithError("entry not delivered");
            break;
        }
        samples.Add(bench::g_statusAt.load() - start);
    }
    samples.Report(state);
}

const wire::Bytes& StatusFrame()
{
    static const wire::Bytes frame = Frame(wire::Status(u"FPS", u"60"));
    return frame;
}

const wire::Bytes& VariableFrame()
{
    static const wire::Bytes frame = Frame(
        wire::TextValue(wire::MessageType::kVariable, u"SET_O2T_PARAMETER_HMD_RES", u"OK", 0));
    return frame;
}

void PushStatusSdk(benchmark::State& state)
{
    PushLatency(state, u"2005", [] { return g_server->status.Push(StatusFrame()); });
}

void PushVariableSdk(benchmark::State& state)
{
    PushLatency(state, u"3001", [] { return g_server->pipe.Push(VariableFrame()); });
}

void PushFloor(benchmark::State& state)
{
    FloorPush floor;
    PushLatency(state, u"2005", [&] { return floor.socket.Write(StatusFrame()); });
}

// The stand-ins' transport with a condition-variable handoff, no SDK.
void PushTransport(benchmark::State& state)
{
    bench::FloorStatusQueue handoff(&bench::NoteStatus, true);
    TransportPair pair(
        [&](const wire::Message& m) { handoff.Post(olun::AsOlunText(m.name), olun::AsOlunText(m.text)); });
    if (!pair.ok()) {
        state.SkipWithError("no transport pair");
        return;
    }
    PushLatency(state, u"2005", [&] { return pair.Write(StatusFrame()); });
}

// --- 9. batches of N distinct names, pushed in one write --------------------

wire::Bytes BatchFrames(int n)
{
    wire::Bytes out;
    for (int i = 0; i + 1 < n; ++i) {
        char text[32];
        snprintf(text, sizeof text, "Bench-%04d", i);
        const auto f = Frame(wire::Status(wire::FromUtf8(text), u"1"));
        out.insert(out.end(), f.begin(), f.end());
    }
    const auto last = Frame(wire::Status(u"ServerState", u"1"));
    out.insert(out.end(), last.begin(), last.end());
    return out;
}

// The stand-in status viewer's side of a batch alone, without the SDK: the
// stand-ins' own client link (its I/O thread, reads and wire decoder) on a
// channel of its own, each status message handed on under a recursive lock
// as the stand-in hands it to its host, and the last one ("ServerState") on
// to another thread by condition variable. The SDK's share of a batch is
// what the SDK's push adds to this.
class LinkAlone final : private emu::LinkEvents {
public:
    static constexpr const char* kEndpoint = "\\\\.\\pipe\\Olun_Bench_Link";

    LinkAlone() : link_(this, wire::Role::kStatusViewer) {}
    ~LinkAlone() { link_.Stop(); }

    bool Start() { return link_.Start(kEndpoint) && up_.Wait(); }

private:
    void OnLinkUp() override { up_.Signal(); }
    void OnLinkDown() override {}
    void OnLinkLog(int, int, const std::string&) override {}
    void OnLinkMessage(const wire::Message& message) override
    {
        if (message.type != wire::MessageType::kStatus) return;
        std::lock_guard<std::recursive_mutex> lock(hostMutex_);
        if (message.name == u"ServerState") handoff_.Post(AsOlunText(message.name), AsOlunText(message.text));
    }

    bench::FloorStatusQueue handoff_{&bench::NoteStatus, true};
    std::recursive_mutex hostMutex_;
    bench::Flag up_;
    emu::ClientLink link_;
};

// The SDK's push, the floor's write and the stand-ins' link alone in turns,
// one batch each, in an order that turns from round to round. This
// machine's wake-ups are quick for some seconds and slow for others: run
// one after another, the three met states of their own, and their ratio
// followed the machine instead of the code; in turns they meet the same.
void PushBatch(benchmark::State& state)
{
    const auto frames = BatchFrames(static_cast<int>(state.range(0)));
    FloorPush floor;
    floor.code = u"2105";
    ServerChannel linkServer(LinkAlone::kEndpoint);
    LinkAlone link;
    if (!link.Start() || !linkServer.WaitGreeted()) {
        state.SkipWithError("the stand-ins' link did not connect");
        return;
    }
    bench::g_awaitedCode.store(u"2105");
    bench::Samples sdk, base, alone;
    const auto timed = [](bool pushed, bench::Samples& samples, int64_t start) {
        if (!pushed || !bench::g_statusDone.Wait()) return false;
        samples.Add(bench::g_statusAt.load() - start);
        return true;
    };
    int round = 0;
    for (auto _ : state) {
        for (int k = 0; k < 3; ++k) {
            const int path = (round + k) % 3;
            const int64_t start = NowNs();
            bool ok = false;
            if (path == 0)
                ok = timed(g_server->status.Push(frames), sdk, start);
            else if (path == 1)
                ok = timed(floor.socket.Write(frames), base, start);
            else
                ok = timed(linkServer.Push(frames), alone, start);
            if (!ok) {
                state.SkipWithError("a batch was not delivered");
                return;
            }
        }
        ++round;
    }
    sdk.Report(state, "sdk_");
    base.Report(state, "floor_");
    alone.Report(state, "link_");
}

// --- 4. commands -------------------------------------------------------------

struct Command {
    int32_t (*call)();
    bool pipe;
    wire::Message message;  // what it puts on the wire, for the floor's write
};

int32_t QuorSetHmd() { return Olun_QuorSetParameters(0, u"a=1;b=2"); }
int32_t QuorSetRight() { return Olun_QuorSetParameters(1, u"a=1;b=2"); }
int32_t QuorSetLeft() { return Olun_QuorSetParameters(2, u"a=1;b=2"); }
int32_t QuorGetHmd() { return Olun_QuorGetParameters(0, u"a;b"); }
int32_t QuorGetRight() { return Olun_QuorGetParameters(1, u"a;b"); }
int32_t QuorGetLeft() { return Olun_QuorGetParameters(2, u"a;b"); }
int32_t Passthrough() { return Olun_EnablePassthrough(); }
int32_t AntiRecoil() { return Olun_EnableAntiRecoilMode(); }
int32_t EyeCalibration() { return Olun_TriggerEyeCalibration(); }

// One of each gate key, so that a round of them all passes the gate.
std::vector<Command> Commands()
{
    using wire::MessageType;
    return {
        {Passthrough, false, wire::BoolValue(MessageType::kCommand, u"EnablePassthrough", true, 0)},
        {AntiRecoil, false, wire::TextValue(MessageType::kCommand, u"SET_O2T_PARAMETER", u"PLAYER01PUM_GUNMODE=1", 0)},
        {QuorSetHmd, true, wire::TextValue(MessageType::kSet, u"SET_O2T_PARAMETER_HMD", u"a=1;b=2", 1)},
        {QuorSetRight, true, wire::TextValue(MessageType::kSet, u"SET_O2T_PARAMETER_RCTRL", u"a=1;b=2", 1)},
        {QuorSetLeft, true, wire::TextValue(MessageType::kSet, u"SET_O2T_PARAMETER_LCTRL", u"a=1;b=2", 1)},
        {QuorGetHmd, true, wire::TextValue(MessageType::kSet, u"GET_O2T_PARAMETER_HMD", u"a;b", 1)},
        {QuorGetRight, true, wire::TextValue(MessageType::kSet, u"GET_O2T_PARAMETER_RCTRL", u"a;b", 1)},
        {QuorGetLeft, true, wire::TextValue(MessageType::kSet, u"GET_O2T_PARAMETER_LCTRL", u"a;b", 1)},
        {EyeCalibration, true, wire::BoolValue(MessageType::kSet, u"CMD_EYE_CALIBRATION", true, 1)},
    };
}

constexpr auto kGateWindow = std::chrono::milliseconds(210);  // past the 200 ms repeat gate

// Rounds of one command per gate key, a gate window between rounds. In each
// round the SDK's nine commands, nine writes of the floor and nine sends of
// the stand-ins' transport run as three blocks, in an order that turns from
// round to round: each of the three then starts a block as often as the
// others, right after the pause or right after another's block, and runs the
// rest of it on a path it has just used. Interleaving them one by one would
// charge the SDK, whose two channels have reading threads of their own, for
// waking a thread the floor's one reader never lets sleep.
void CommandLatency(benchmark::State& state)
{
    const auto commands = Commands();
    std::vector<wire::Bytes> frames;
    for (const Command& c : commands) frames.push_back(Frame(c.message));
    std::atomic<int64_t> floorReadAt{0};
    bench::Flag floorRead;
    bench::FloorSocket floor([&] {
        floorReadAt.store(NowNs());
        floorRead.Signal();
    });
    std::atomic<int64_t> transportReadAt{0};
    bench::Flag transportRead;
    TransportPair transport([&](const wire::Message&) {
        transportReadAt.store(NowNs());
        transportRead.Signal();
    });
    if (!transport.ok()) {
        state.SkipWithError("no transport pair");
        return;
    }
    bench::Samples sdk, base, stack;
    auto sdkBlock = [&] {
        for (const Command& c : commands) {
            ServerChannel& channel = c.pipe ? g_server->pipe : g_server->status;
            const int64_t start = NowNs();
            if (c.call() != 1 || !channel.read.Wait()) return false;
            sdk.Add(channel.readAt.load() - start);
        }
        return true;
    };
    auto floorBlock = [&] {
        for (const auto& bytes : frames) {
            const int64_t start = NowNs();
            if (!floor.Write(bytes) || !floorRead.Wait()) return false;
            base.Add(floorReadAt.load() - start);
        }
        return true;
    };
    auto transportBlock = [&] {
        for (const Command& c : commands) {
            const int64_t start = NowNs();
            if (!transport.Send(c.message) || !transportRead.Wait()) return false;
            stack.Add(transportReadAt.load() - start);
        }
        return true;
    };
    int round = 0;
    for (auto _ : state) {
        for (int k = 0; k < 3; ++k) {
            const int block = (round + k) % 3;
            const bool ok = block == 0 ? sdkBlock() : block == 1 ? floorBlock() : transportBlock();
            if (!ok) {
                state.SkipWithError("a command or a baseline write did not reach its reader");
                return;
            }
        }
        ++round;
        std::this_thread::sleep_for(kGateWindow);
    }
    sdk.Report(state, "sdk_");
    base.Report(state, "floor_");
    stack.Report(state, "transport_");
}

// A command within its gate window returns on the caller's thread.
void SuppressedSdk(benchmark::State& state)
{
    std::this_thread::sleep_for(kGateWindow);
    if (Olun_TriggerEyeCalibration() != 1 || !g_server->pipe.read.Wait()) {
        state.SkipWithError("the first command did not pass");
        return;
    }
    int64_t passed = 0;
    for (auto _ : state) passed += Olun_TriggerEyeCalibration();
    if (passed != 0) state.SkipWithError("the gate window ended during the run");
}

// The floor of a gate: the system clock in milliseconds and a map lookup.
void SuppressedFloor(benchmark::State& state)
{
    auto nowMs = [] {
        timespec t{};
        clock_gettime(CLOCK_REALTIME, &t);
        return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
    };
    std::map<std::u16string, int64_t> times{{u"CMD_EYE_CALIBRATION", nowMs()}};
    int64_t suppressed = 0;
    for (auto _ : state) {
        const auto found = times.find(std::u16string(u"CMD_EYE_CALIBRATION"));
        suppressed += (found != times.end() && nowMs() - found->second <= 200) ? 1 : 0;
    }
    benchmark::DoNotOptimize(suppressed);
}

}  // namespace

int main(int argc, char** argv)
{
    bench::ParseSmoke(&argc, argv);
    benchmark::Initialize(&argc, argv);

    // A private endpoint directory; the stand-ins read its name from the
    // environment when they connect.
    char dir[] = "/tmp/olun-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr || setenv(ep::kDirectoryVariable, dir, 1) != 0) {
        perror("endpoint directory");
        return 1;
    }
    auto server = std::make_unique<Server>();
    g_server = server.get();
    Olun_SetCallbackFunction(&bench::NoteStatus, nullptr, &IgnoreLog);
    const int32_t started = Olun_Init();
    if (started != 0 || !server->status.WaitGreeted() || !server->pipe.WaitGreeted()) {
        fprintf(stderr, "the session did not connect (Olun_Init gave %d)\n", started);
        return 1;
    }

    const int64_t samples = bench::Size(5000, 10);
    benchmark::RegisterBenchmark("push/sdk-status", PushStatusSdk)->Iterations(samples)->UseRealTime();
    benchmark::RegisterBenchmark("push/sdk-variable", PushVariableSdk)->Iterations(samples)->UseRealTime();
    benchmark::RegisterBenchmark("push/floor", PushFloor)->Iterations(samples)->UseRealTime();
    benchmark::RegisterBenchmark("push/transport", PushTransport)->Iterations(samples)->UseRealTime();
    benchmark::RegisterBenchmark("commands", CommandLatency)
        ->Iterations(bench::Size(30, 1))
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    // Well inside one gate window.
    const int64_t calls = bench::Size(100000, 100);
    benchmark::RegisterBenchmark("suppressed/sdk", SuppressedSdk)->Iterations(calls);
    benchmark::RegisterBenchmark("suppressed/floor", SuppressedFloor)->Iterations(calls);
    for (int n : {1, 10, 100, 1000}) {
        const int64_t batches = bench::Size(n >= 100 ? 1000 : 3000, 3);
        benchmark::RegisterBenchmark("pushbatch", PushBatch)->Arg(n)->Iterations(batches)->UseRealTime();
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    Olun_Release();
    server.reset();
    rmdir(dir);
    return 0;
}
