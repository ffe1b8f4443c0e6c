#include "emulator/emulator.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "client/client_link.h"
#include "emulator/json.h"
#include "transport/endpoint.h"
#include "wire/wire.h"

namespace olun::emu {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kWriteTimeoutMs = 1000;
constexpr auto kDropWait = 5s;

struct Connection {
    int id = 0;
    std::shared_ptr<ep::Stream> stream;
    std::thread thread;
    bool stalled = false;         // accepted during a stall: no thread, never answered
    std::mutex sendMutex;         // one frame at a time; held from the hello until the greeting is sent
    std::atomic<bool> greeted{false};
    std::atomic<bool> announced{false};  // its connected line is out
    std::atomic<bool> done{false};
};

struct ChannelState {
    Channel which;
    const char* label;
    const char* endpoint;
    wire::Role role;
    std::unique_ptr<ep::Listener> listener;
    std::thread acceptThread;
    std::vector<std::shared_ptr<Connection>> connections;  // guarded by Impl::mutex
};

const char* KindName(wire::ValueKind kind)
{
    switch (kind) {
    case wire::ValueKind::kBool: return "bool";
    case wire::ValueKind::kInt: return "int";
    case wire::ValueKind::kText: break;
    }
    return "text";
}

std::string TrimSpaces(const std::string& s)
{
    const size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

}  // namespace

struct Emulator::Impl {
    Impl(EmulatorOptions o, LineSink s)
        : options(o), sink(std::move(s)), periodic(o.periodic), greeting(o.greeting), rng(o.seed),
          status{Channel::kStatus, "status", kStatusChannelName, wire::Role::kStatusViewer, {}, {}, {}},
          pipe{Channel::kPipe, "pipe", kPipeChannelName, wire::Role::kPipeClient, {}, {}, {}}
    {
    }

    EmulatorOptions options;
    LineSink sink;
    std::mutex printMutex;

    std::mutex reportMutex;  // one periodic report or setter at a time; taken before mutex
    std::mutex mutex;        // taken before printMutex when both are held
    std::condition_variable changed;
    bool quit = false;
    bool stall = false;
    bool periodic;
    bool greeting;                 // the greeting entries for viewers on connect
    bool pushTable = true;         // the variable table for pipe clients on connect
    bool opened = false;
    bool keepTime = false;         // sleeps follow on from `timeline` (KeepTime)
    Clock::time_point timeline;
    uint16_t wireVersion = wire::kVersion;
    int nextId = 1;
    int battery = 100;
    int fps = 0;  // 0: around 72
    int serverState = 1;
    int connectType = 1;
    std::unique_ptr<ep::EndpointLock> endpointLock;
    std::mt19937 rng;
    std::map<wire::Text, wire::Message> variables;                   // pushed to every pipe client
    std::map<std::string, std::map<std::string, std::string>> parameters;  // device -> name -> value
    std::thread periodicThread;

    ChannelState status;
    ChannelState pipe;

    void Print(const JsonLine& line) { Print(line.str()); }
    void Print(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(printMutex);
        sink(line);
    }

    std::vector<ChannelState*> Channels(Channel which)
    {
        std::vector<ChannelState*> out;
        if (which != Channel::kPipe) out.push_back(&status);
        if (which != Channel::kStatus) out.push_back(&pipe);
        return out;
    }

    // --- sending ---------------------------------------------------------

    void SendTo(Connection& c, const wire::Message& message)
    {
        std::lock_guard<std::mutex> lock(c.sendMutex);
        SendLocked(c, message);
    }

    void SendBytes(Connection& c, const std::vector<uint8_t>& bytes)
    {
        std::lock_guard<std::mutex> lock(c.sendMutex);
        SendBytesLocked(c, bytes);
    }

    void SendLocked(Connection& c, const wire::Message& message)
    {
        const auto bytes = wire::Encode(message);
        if (bytes) SendBytesLocked(c, *bytes);
    }

    void SendBytesLocked(Connection& c, const std::vector<uint8_t>& bytes)
    {
        // A client that does not read is cut off rather than waited for.
        if (c.stream->Write(bytes.data(), bytes.size(), kWriteTimeoutMs) != ep::IoStatus::kOk) c.stream->Interrupt();
    }

    std::vector<std::shared_ptr<Connection>> Greeted(ChannelState& ch)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::shared_ptr<Connection>> out;
        for (auto& c : ch.connections)
            if (c->greeted.load() && !c->done.load()) out.push_back(c);
        return out;
    }

    void Broadcast(ChannelState& ch, const wire::Message& message)
    {
        const auto bytes = wire::Encode(message);
        if (!bytes) return;
        for (auto& c : Greeted(ch)) SendBytes(*c, *bytes);
    }

    void BroadcastStatus(const std::u16string& name, const std::u16string& value)
    {
        Broadcast(status, wire::Status(name, value));
    }

    void SetVariable(wire::Message variable)
    {
        variable.type = wire::MessageType::kVariable;
        {
            std::lock_guard<std::mutex> lock(mutex);
            variables[variable.name] = variable;
        }
        Broadcast(pipe, variable);
    }

    // --- serving ---------------------------------------------------------

    void AcceptLoop(ChannelState* ch)
    {
        for (;;) {
            std::unique_ptr<ep::Stream> stream;
            std::string reason;
            const ep::IoStatus result = ch->listener->Accept(&stream, &reason);
            if (result == ep::IoStatus::kInterrupted) return;
            if (result != ep::IoStatus::kOk) {
                Print(JsonLine().Add("channel", ch->label).Add("event", "refused").Add("reason", reason));
                continue;
            }
            auto c = std::make_shared<Connection>();
            c->stream = std::move(stream);
            std::unique_lock<std::mutex> lock(mutex);
            Reap(*ch);
            if (ch->connections.size() >= options.maxConnections) {
                lock.unlock();
                const std::string why = "too many connections: " + std::to_string(options.maxConnections) +
                                        " on the " + ch->label + " channel already";
                Print(JsonLine().Add("channel", ch->label).Add("event", "refused").Add("reason", why));
                // Told without waiting: a client that does not read learns it from the close.
                const auto bytes = wire::Encode(wire::ErrorMessage(wire::FromUtf8(why)));
                if (bytes) c->stream->Write(bytes->data(), bytes->size(), 0);
                continue;
            }
            c->id = nextId++;
            if (stall) {
                c->stalled = true;
                ch->connections.push_back(c);
                lock.unlock();
                Print(JsonLine().Add("channel", ch->label).Add("event", "stalled").Add("id", c->id));
                continue;
            }
            try {
                c->thread = std::thread(&Impl::Serve, this, ch, c.get());
                ch->connections.push_back(c);
            } catch (...) {
                lock.unlock();
                Print(JsonLine().Add("channel", ch->label).Add("event", "refused").Add("reason", "no thread"));
            }
        }
    }

    // Joins and forgets the connections whose threads have ended. mutex held.
    void Reap(ChannelState& ch)
    {
        auto& list = ch.connections;
        for (auto it = list.begin(); it != list.end();) {
            if ((*it)->done.load() && !(*it)->stalled) {
                (*it)->thread.join();
                it = list.erase(it);
            } else {
                ++it;
            }
        }
    }

    void Serve(ChannelState* ch, Connection* c)
    {
        const std::string why = ServeSession(*ch, *c);
        {
            // Done as its line goes out: whoever has read the line finds its place under the cap free.
            std::lock_guard<std::mutex> lock(mutex);
            if (c->greeted.load())
                Print(JsonLine().Add("channel", ch->label).Add("event", "disconnected").Add("id", c->id).Add(
                    "reason", why));
            c->done.store(true);
        }
        changed.notify_all();
    }

    std::string Refuse(ChannelState& ch, Connection& c, const char* event, const std::string& reason)
    {
        Print(JsonLine().Add("channel", ch.label).Add("event", event).Add("id", c.id).Add("reason", reason));
        SendTo(c, wire::ErrorMessage(wire::FromUtf8(reason)));
        return reason;
    }

    std::string ServeSession(ChannelState& ch, Connection& c)
    {
        wire::Decoder decoder;
        uint8_t buffer[4096];
        // One deadline for the whole greeting: a client that sends it a byte at a time
        // must not hold a connection for ever.
        const auto greetingDeadline = Clock::now() + std::chrono::milliseconds(options.greetingTimeoutMs);
        for (;;) {
            int timeoutMs = -1;
            if (!c.greeted.load()) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(greetingDeadline - Clock::now()).count();
                timeoutMs = left > 0 ? static_cast<int>(left) : 0;
            }
            size_t got = 0;
            const ep::IoStatus r = timeoutMs == 0 ? ep::IoStatus::kTimedOut
                                            : c.stream->Read(buffer, sizeof buffer, &got, timeoutMs);
            if (r == ep::IoStatus::kInterrupted) return "dropped by the emulator";
            if (r == ep::IoStatus::kTimedOut) {
                Print(JsonLine().Add("channel", ch.label).Add("event", "refused").Add("id", c.id).Add(
                    "reason", "no greeting in time"));
                return "no greeting in time";
            }
            if (r == ep::IoStatus::kClosed) return "closed by the client";
            if (r != ep::IoStatus::kOk) return std::string("read ") + ep::IoStatusName(r);
            decoder.Feed(std::span<const uint8_t>(buffer, got));
            wire::Message m;
            for (;;) {
                const auto result = decoder.Next(&m);
                if (result == wire::Decoder::kNeedMore) break;
                if (result == wire::Decoder::kError)
                    return Refuse(ch, c, "malformed", "malformed frame: " + decoder.error());
                if (m.type == wire::MessageType::kError)
                    return "the client closed the link: " + wire::ToUtf8(m.text);
                if (!c.greeted.load()) {
                    const std::string why = CheckGreeting(ch, m);
                    if (!why.empty()) return Refuse(ch, c, "refused", why);
                    uint16_t version;
                    {
                        std::lock_guard<std::mutex> lock(mutex);
                        version = wireVersion;
                    }
                    {
                        // The client may act as soon as it reads the hello, so the connection
                        // counts as greeted before the hello goes out. What another thread sends it
                        // meanwhile waits for the send lock: it follows the greeting, never precedes it.
                        std::lock_guard<std::mutex> send(c.sendMutex);
                        {
                            std::lock_guard<std::mutex> lock(mutex);
                            c.greeted.store(true);
                        }
                        SendLocked(c, wire::Hello(wire::Role::kServer, version));
                        Greet(ch, c);
                    }
                    changed.notify_all();
                    Print(JsonLine().Add("channel", ch.label).Add("event", "connected").Add("id", c.id));
                    {
                        std::lock_guard<std::mutex> lock(mutex);
                        c.announced.store(true);
                    }
                    changed.notify_all();
                    continue;
                }
                const std::string why = Handle(ch, c, m);
                if (!why.empty()) return Refuse(ch, c, "malformed", why);
            }
        }
    }

    std::string CheckGreeting(ChannelState& ch, const wire::Message& m)
    {
        if (m.type != wire::MessageType::kHello) return "the first message is not a hello";
        uint16_t version;
        {
            std::lock_guard<std::mutex> lock(mutex);
            version = wireVersion;
        }
        if (m.version != version)
            return "protocol version mismatch: the server speaks version " + std::to_string(version) +
                   ", the client version " + std::to_string(m.version);
        if (m.role != ch.role)
            return std::string("a ") + wire::RoleName(m.role) + " on the " + ch.label + " channel";
        return {};
    }

    // Called with c.sendMutex held.
    void Greet(ChannelState& ch, Connection& c)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!(&ch == &status ? greeting : pushTable)) return;
        }
        if (&ch == &status) {
            std::u16string connect, state;
            {
                std::lock_guard<std::mutex> lock(mutex);
                connect = wire::FromUtf8(std::to_string(connectType));
                state = wire::FromUtf8(std::to_string(serverState));
            }
            const std::u16string entries[][2] = {
                {u"HMD Ready", u"1"},
                {u"HMD Name", u"Olun Emulated HMD"},
                {u"Server Version", u"1.0.0-emulator"},
                {u"ConnectType", connect},
                {u"ServerState", state},
            };
            for (auto& entry : entries) SendLocked(c, wire::Status(entry[0], entry[1]));
            return;
        }
        std::vector<wire::Message> table;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (auto& [name, v] : variables) table.push_back(v);
        }
        for (auto& v : table) SendLocked(c, v);
    }

    void PrintReceived(ChannelState& ch, Connection& c, const wire::Message& m, const char* op)
    {
        JsonLine line;
        line.Add("channel", ch.label).Add("op", op).Add("id", c.id).Add("name", m.name).Add("type", KindName(m.kind));
        switch (m.kind) {
        case wire::ValueKind::kBool: line.Add("value", m.boolValue); break;
        case wire::ValueKind::kInt: line.Add("value", m.intValue); break;
        case wire::ValueKind::kText: line.Add("value", m.text); break;
        }
        line.Add("flag", m.flag);
        Print(line);
    }

    // Acts on one message after the greeting; a reason to close, or empty.
    std::string Handle(ChannelState& ch, Connection& c, const wire::Message& m)
    {
        if (&ch == &status) {
            if (m.type != wire::MessageType::kCommand) return "unexpected message on the status channel";
            PrintReceived(ch, c, m, "command");
            if (m.name == u"EnablePassthrough" && m.kind == wire::ValueKind::kBool)
                BroadcastStatus(u"Passthrough", m.boolValue ? u"1" : u"0");
            static const std::u16string kGunMode = u"PLAYER01PUM_GUNMODE=";
            if (m.name == u"SET_O2T_PARAMETER" && m.kind == wire::ValueKind::kText &&
                m.text.compare(0, kGunMode.size(), kGunMode) == 0)
                BroadcastStatus(u"GunMode", m.text.substr(kGunMode.size()));
            return {};
        }
        if (m.type != wire::MessageType::kSet) return "unexpected message on the pipe";
        PrintReceived(ch, c, m, "set");
        const std::string name = wire::ToUtf8(m.name);
        for (const char* device : {"HMD", "RCTRL", "LCTRL"}) {
            const bool isSet = name == std::string("SET_O2T_PARAMETER_") + device;
            const bool isGet = name == std::string("GET_O2T_PARAMETER_") + device;
            if ((!isSet && !isGet) || m.kind != wire::ValueKind::kText) continue;
            const std::string answer = isSet ? SetParameters(device, wire::ToUtf8(m.text))
                                             : GetParameters(device, wire::ToUtf8(m.text));
            SendTo(c, wire::TextValue(wire::MessageType::kVariable, m.name + u"_RES", wire::FromUtf8(answer), 0));
        }
        if (name == "CMD_EYE_CALIBRATION" && m.kind == wire::ValueKind::kBool && m.boolValue)
            SendTo(c, wire::TextValue(wire::MessageType::kVariable, u"CMD_EYE_CALIBRATION_RES", u"done", 0));
        return {};
    }

    // "a=1;b=2" (';' or ',' between pairs) is stored per device: "OK", or
    // "ERROR:" and the first piece that is not NAME=VALUE (nothing stored).
    std::string SetParameters(const std::string& device, const std::string& text)
    {
        std::vector<std::pair<std::string, std::string>> pairs;
        size_t start = 0;
        while (start <= text.size()) {
            size_t end = text.find_first_of(";,", start);
            if (end == std::string::npos) end = text.size();
            const std::string piece = TrimSpaces(text.substr(start, end - start));
            start = end + 1;
            if (piece.empty()) continue;
            const size_t eq = piece.find('=');
            if (eq == std::string::npos || eq == 0) return "ERROR:" + piece;
            pairs.emplace_back(TrimSpaces(piece.substr(0, eq)), TrimSpaces(piece.substr(eq + 1)));
        }
        if (pairs.empty()) return "ERROR:empty";
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& [k, v] : pairs) parameters[device][k] = v;
        return "OK";
    }

    // "a;b" gives "a=1;b=" (empty for unknown names); "" gives every stored one.
    std::string GetParameters(const std::string& device, const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto& stored = parameters[device];
        std::string out;
        auto append = [&](const std::string& k, const std::string& v) {
            if (!out.empty()) out += ';';
            out += k + "=" + v;
        };
        if (TrimSpaces(text).empty()) {
            for (auto& [k, v] : stored) append(k, v);
            return out;
        }
        size_t start = 0;
        while (start <= text.size()) {
            size_t end = text.find_first_of(";,", start);
            if (end == std::string::npos) end = text.size();
            const std::string key = TrimSpaces(text.substr(start, end - start));
            start = end + 1;
            if (key.empty()) continue;
            auto it = stored.find(key);
            append(key, it == stored.end() ? std::string() : it->second);
        }
        return out;
    }

    // --- life cycle ------------------------------------------------------

    bool Listen(std::string* error)
    {
        for (ChannelState* ch : Channels(Channel::kBoth)) {
            ch->listener = ep::Listen(ch->endpoint, error);
            if (!ch->listener) {
                Unlisten();
                return false;
            }
        }
        for (ChannelState* ch : Channels(Channel::kBoth)) ch->acceptThread = std::thread(&Impl::AcceptLoop, this, ch);
        return true;
    }

    void Unlisten()
    {
        for (ChannelState* ch : Channels(Channel::kBoth)) {
            if (ch->listener) ch->listener->Interrupt();
            if (ch->acceptThread.joinable()) ch->acceptThread.join();
            ch->listener.reset();
        }
    }

    // Closes the connections of `which` (stalled ones too) and waits until
    // their threads have reported the disconnection.
    void Drop(Channel which)
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (ChannelState* ch : Channels(which)) {
            for (auto it = ch->connections.begin(); it != ch->connections.end();) {
                (*it)->stream->Interrupt();
                if ((*it)->stalled) {
                    const int id = (*it)->id;
                    it = ch->connections.erase(it);
                    lock.unlock();
                    Print(JsonLine().Add("channel", ch->label).Add("event", "disconnected").Add("id", id).Add(
                        "reason", "dropped by the emulator"));
                    lock.lock();
                } else {
                    ++it;
                }
            }
        }
        changed.wait_for(lock, kDropWait, [&] {
            for (ChannelState* ch : Channels(which))
                for (auto& c : ch->connections)
                    if (!c->done.load()) return false;
            return true;
        });
        for (ChannelState* ch : Channels(which)) Reap(*ch);
    }

    void PeriodicLoop()
    {
        std::unique_lock<std::mutex> lock(mutex);
        auto nextFps = Clock::now() + std::chrono::milliseconds(options.fpsIntervalMs);
        auto nextBattery = Clock::now() + std::chrono::milliseconds(options.batteryIntervalMs);
        while (!quit) {
            if (!periodic) {
                changed.wait(lock, [&] { return quit || periodic; });
                nextFps = Clock::now() + std::chrono::milliseconds(options.fpsIntervalMs);
                nextBattery = Clock::now() + std::chrono::milliseconds(options.batteryIntervalMs);
                continue;
            }
            if (changed.wait_until(lock, std::min(nextFps, nextBattery), [&] { return quit || !periodic; }))
                continue;
            const auto now = Clock::now();
            if (now >= nextFps) {
                nextFps += std::chrono::milliseconds(options.fpsIntervalMs);
                const int variation = static_cast<int>(rng() % 5) - 2;
                lock.unlock();
                Report([&] { return fps > 0 ? fps : 72 + variation; }, [&](int rate) {
                    BroadcastStatus(u"FPS", wire::FromUtf8(std::to_string(rate)));
                });
                lock.lock();
            }
            if (now >= nextBattery) {
                nextBattery += std::chrono::milliseconds(options.batteryIntervalMs);
                lock.unlock();
                Report([&] { return battery = battery <= 5 ? 100 : battery - 1; }, [&](int level) { SendBattery(level); });
                lock.lock();
            }
        }
    }

    // Takes a value with `take` (mutex held) and sends it with `send`, in
    // turn with every other report: a value set by a command is never
    // followed by an older one computed before it.
    void Report(const std::function<int()>& take, const std::function<void(int)>& send)
    {
        std::lock_guard<std::mutex> turn(reportMutex);
        int value;
        {
            std::lock_guard<std::mutex> lock(mutex);
            value = take();
        }
        send(value);
    }

    void SendBattery(int level)
    {
        SetVariable(wire::TextValue(wire::MessageType::kVariable, u"Battery", wire::FromUtf8(std::to_string(level)), 0));
    }

    bool WaitFor(std::chrono::milliseconds ms, const std::function<bool()>& done)
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, ms, [&] { return quit || done(); });
        return done();
    }

    // A recorded time at the chosen speed.
    Clock::duration Scaled(int64_t ms) const
    {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(
            static_cast<double>(ms) / options.speed));
    }

    void Sleep(int64_t ms)
    {
        std::unique_lock<std::mutex> lock(mutex);
        const Clock::time_point until = (keepTime ? timeline : Clock::now()) + Scaled(ms);
        changed.wait_until(lock, until, [&] { return quit; });
        if (keepTime) timeline = until;
    }

    // Runs a parsed command; an error text, or empty.
    std::string Execute(const ScriptCommand& cmd)
    {
        const wire::Text& name = cmd.wideName;
        switch (cmd.kind) {
        case ScriptCommand::kNothing:
        case ScriptCommand::kQuit: return {};
        case ScriptCommand::kStatus: BroadcastStatus(name, cmd.wideValue); return {};
        case ScriptCommand::kVarText:
            SetVariable(wire::TextValue(wire::MessageType::kVariable, name, cmd.wideValue, 0));
            return {};
        case ScriptCommand::kVarBool:
            SetVariable(wire::BoolValue(wire::MessageType::kVariable, name, cmd.flag, 0));
            return {};
        case ScriptCommand::kVarInt:
            SetVariable(wire::IntValue(wire::MessageType::kVariable, name, static_cast<int32_t>(cmd.number), 0));
            return {};
        case ScriptCommand::kFps:
        case ScriptCommand::kServerState:
        case ScriptCommand::kConnectType: {
            int& kept = cmd.kind == ScriptCommand::kFps ? fps
                        : cmd.kind == ScriptCommand::kServerState ? serverState
                                                                   : connectType;
            const char16_t* entry = cmd.kind == ScriptCommand::kFps ? u"FPS"
                                    : cmd.kind == ScriptCommand::kServerState ? u"ServerState"
                                                                               : u"ConnectType";
            Report([&] { return kept = static_cast<int>(cmd.number); },
                   [&](int value) { BroadcastStatus(entry, wire::FromUtf8(std::to_string(value))); });
            return {};
        }
        case ScriptCommand::kBattery:
            Report([&] { return battery = static_cast<int>(cmd.number); }, [&](int level) { SendBattery(level); });
            return {};
        case ScriptCommand::kHelp:
            for (const char* at = kScriptHelp; *at != 0;) {
                const char* end = strchr(at, '\n');
                if (end == nullptr) end = at + strlen(at);
                Print(std::string(at, end));
                at = *end == '\n' ? end + 1 : end;
            }
            return {};
        case ScriptCommand::kDrop: Drop(cmd.channel); return {};
        case ScriptCommand::kDown: {
            Unlisten();
            Drop(Channel::kBoth);
            Print(JsonLine().Add("event", "down"));
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait_for(lock, Scaled(cmd.number), [&] { return quit; });
            }
            if (QuitRequested()) return {};
            std::string error;
            if (!Listen(&error)) return "cannot come back: " + error;
            Print(JsonLine().Add("event", "up"));
            return {};
        }
        case ScriptCommand::kStall:
            {
                std::lock_guard<std::mutex> lock(mutex);
                stall = true;
            }
            Drop(Channel::kBoth);
            return {};
        case ScriptCommand::kResume:
            {
                std::lock_guard<std::mutex> lock(mutex);
                stall = false;
            }
            Drop(Channel::kBoth);
            return {};
        case ScriptCommand::kRaw: {
            for (auto& c : Greeted(cmd.channel == Channel::kStatus ? status : pipe)) SendBytes(*c, cmd.bytes);
            return {};
        }
        case ScriptCommand::kWireVersion: {
            std::lock_guard<std::mutex> lock(mutex);
            wireVersion = static_cast<uint16_t>(cmd.number);
            return {};
        }
        case ScriptCommand::kGreeting: {
            std::lock_guard<std::mutex> lock(mutex);
            greeting = cmd.flag;
            pushTable = cmd.flag;
            return {};
        }
        case ScriptCommand::kPeriodic:
            {
                std::lock_guard<std::mutex> lock(mutex);
                periodic = cmd.flag;
            }
            changed.notify_all();
            return {};
        case ScriptCommand::kWaitClient: {
            ChannelState& ch = cmd.channel == Channel::kStatus ? status : pipe;
            // Acknowledged after the client's connected line, never before it.
            const bool ok = WaitFor(std::chrono::milliseconds(cmd.number), [&] {
                for (auto& c : ch.connections)
                    if (c->announced.load() && !c->done.load()) return true;
                return false;
            });
            return ok ? std::string() : "no " + std::string(ch.label) + " client within " + std::to_string(cmd.number) + " ms";
        }
        case ScriptCommand::kSleep: Sleep(cmd.number); return {};
        }
        return {};
    }

    bool QuitRequested()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return quit;
    }
};

Emulator::Emulator(EmulatorOptions options, LineSink sink) : impl_(std::make_unique<Impl>(options, std::move(sink)))
{
}

Emulator::~Emulator() { Close(); }

bool Emulator::Open(std::string* error)
{
    Impl& d = *impl_;
    const std::string dir = ep::EndpointDirectory(error);
    if (dir.empty()) return false;
    if (d.options.greeting || d.options.periodic)
        d.variables[u"Battery"] = wire::TextValue(wire::MessageType::kVariable, u"Battery", u"100", 0);
    d.endpointLock = ep::LockEndpoints(error);
    if (!d.endpointLock) return false;
    if (!d.Listen(error)) return false;
    d.opened = true;
    d.periodicThread = std::thread(&Impl::PeriodicLoop, &d);
    std::string ignored;
    d.Print(JsonLine()
                .Add("event", "ready")
                .Add("dir", dir)
                .Add("status", ep::EndpointLocation(kStatusChannelName, &ignored))
                .Add("pipe", ep::EndpointLocation(kPipeChannelName, &ignored)));
    return true;
}

bool Emulator::Run(const std::string& line)
{
    Impl& d = *impl_;
    std::string error;
    const auto command = ParseScriptLine(line, &error);
    std::string shown = line;
    while (!shown.empty() && (shown.back() == '\r' || shown.back() == ' ')) shown.pop_back();
    if (!command) {
        d.Print(JsonLine().Add("event", "error").Add("command", shown).Add("reason", error));
        return true;
    }
    if (command->kind == ScriptCommand::kNothing) return true;
    error = d.Execute(*command);
    switch (command->kind) {
    case ScriptCommand::kDown:
    case ScriptCommand::kDrop:
    case ScriptCommand::kStall:
    case ScriptCommand::kResume:
    case ScriptCommand::kWaitClient: {
        std::lock_guard<std::mutex> lock(d.mutex);
        d.timeline = Clock::now();
        break;
    }
    default: break;
    }
    if (!error.empty())
        d.Print(JsonLine().Add("event", "error").Add("command", shown).Add("reason", error));
    else
        d.Print(JsonLine().Add("event", "ack").Add("command", shown));
    return command->kind != ScriptCommand::kQuit;
}

void Emulator::KeepTime()
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->keepTime = true;
    impl_->timeline = Clock::now();
}

void Emulator::Quit()
{
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->quit = true;
    }
    impl_->changed.notify_all();
}

bool Emulator::QuitRequested() const { return impl_->QuitRequested(); }

void Emulator::Close()
{
    Impl& d = *impl_;
    Quit();
    if (d.periodicThread.joinable()) d.periodicThread.join();
    d.Unlisten();
    d.Drop(Channel::kBoth);
    d.endpointLock.reset();
}

}  // namespace olun::emu
