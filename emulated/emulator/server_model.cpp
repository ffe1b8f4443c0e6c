/*
 * Keeps the emulated state behind mutex_ and turns changes to it into messages. Commands and the
 * report thread pass numeric values through Report, which stores or computes a value under the
 * lock and sends it after letting go, one report at a time. Greeting hands a new client a snapshot
 * of the same state, while Receive answers device parameter requests to the asking client and
 * broadcasts status changes. The report thread sleeps until the nearer of two deadlines and is
 * woken early when reports are switched or stopped.
 */
#include "emulator/server_model.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace olun::emu {
namespace {

using Clock = std::chrono::steady_clock;

std::string TrimSpaces(const std::string& s)
{
    // Strips spaces only; tabs stay. For " a b " the first kept index is 1 and the last 3, which
    // gives "a b".
    const size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// The pieces of "a;b,c" (';' or ',' between them), trimmed, empty ones left out.
std::vector<std::string> Pieces(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    // The bound includes size() because a text may end in a separator: for "a;" the second pass
    // starts at 2, finds an empty piece and drops it, and start becomes 3.
    while (start <= text.size()) {
        size_t end = text.find_first_of(";,", start);
        if (end == std::string::npos) end = text.size();
        std::string piece = TrimSpaces(text.substr(start, end - start));
        start = end + 1;
        if (!piece.empty()) out.push_back(std::move(piece));
    }
    return out;
}

wire::Message TextVariable(std::u16string_view name, std::u16string_view value)
{
    return wire::TextValue(wire::MessageType::kVariable, name, value, 0);
}

}  // namespace

ServerModel::ServerModel(ModelOptions options, Broadcast broadcast)
    : options_(options), broadcast_(std::move(broadcast)), periodic_(options.periodic), greeting_(options.greeting),
      rng_(options.seed)
{
    // Matches the initial battery_ of 100, so a pipe client that connects before the first report
    // already gets a level. With both options off the table starts empty.
    if (options.greeting || options.periodic) variables_[u"Battery"] = TextVariable(u"Battery", u"100");
}

// The report thread uses the members, so it must be joined before they are destroyed.
ServerModel::~ServerModel() { StopReports(); }

uint16_t ServerModel::WireVersion() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return wireVersion_;
}

std::vector<wire::Message> ServerModel::Greeting(Channel which) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<wire::Message> out;
    if (which == Channel::kStatus) {
        if (!greeting_) return out;
        // Clients get these in the order listed. The last two are read from the current state, so
        // a viewer that connects late sees what the setters last stored.
        const std::u16string entries[][2] = {
            {u"HMD Ready", u"1"},
            {u"HMD Name", u"Olun Emulated HMD"},
            {u"Server Version", u"1.0.0-emulator"},
            {u"ConnectType", wire::FromUtf8(std::to_string(connectType_))},
            {u"ServerState", wire::FromUtf8(std::to_string(serverState_))},
        };
        for (auto& entry : entries) out.push_back(wire::Status(entry[0], entry[1]));
        return out;
    }
    // A flag apart from greeting_: a model built with the greeting off still pushes its variables,
    // while SetGreeting(false) stops both.
    if (!pushTable_) return out;
    for (auto& [name, v] : variables_) out.push_back(v);
    return out;
}

// Runs without mutex_, since SetParameters, GetParameters and a broadcast's receiver may each need
// it free. Status commands return no answers; their effect goes to the viewers through SendStatus.
std::vector<wire::Message> ServerModel::Receive(Channel from, const wire::Message& m)
{
    if (from == Channel::kStatus) {
        if (m.name == u"EnablePassthrough" && m.kind == wire::ValueKind::kBool)
            SendStatus(u"Passthrough", m.boolValue ? u"1" : u"0");
        static const std::u16string kGunMode = u"PLAYER01PUM_GUNMODE=";
        if (m.name == u"SET_O2T_PARAMETER" && m.kind == wire::ValueKind::kText &&
            m.text.compare(0, kGunMode.size(), kGunMode) == 0)
            SendStatus(u"GunMode", m.text.substr(kGunMode.size()));
        return {};
    }
    std::vector<wire::Message> answers;
    const std::string name = wire::ToUtf8(m.name);
    for (const char* device : {"HMD", "RCTRL", "LCTRL"}) {
        const bool isSet = name == std::string("SET_O2T_PARAMETER_") + device;
        const bool isGet = name == std::string("GET_O2T_PARAMETER_") + device;
        if ((!isSet && !isGet) || m.kind != wire::ValueKind::kText) continue;
        const std::string answer = isSet ? SetParameters(device, wire::ToUtf8(m.text))
                                         : GetParameters(device, wire::ToUtf8(m.text));
        // The answer goes out under the request's name: SET_O2T_PARAMETER_HMD with "a=1" is
        // answered by SET_O2T_PARAMETER_HMD_RES holding "OK".
        answers.push_back(TextVariable(m.name + u"_RES", wire::FromUtf8(answer)));
    }
    if (name == "CMD_EYE_CALIBRATION" && m.kind == wire::ValueKind::kBool && m.boolValue)
        answers.push_back(TextVariable(u"CMD_EYE_CALIBRATION_RES", u"done"));
    return answers;
}

// "a=1;b=2" is stored per device: "OK", or "ERROR:" and the first piece that
// is not NAME=VALUE (nothing stored).
std::string ServerModel::SetParameters(const std::string& device, const std::string& text)
{
    // Collected first and stored only when every piece has parsed: "a=1;b" returns "ERROR:b" and
    // leaves a unchanged.
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const std::string& piece : Pieces(text)) {
        // The first '=' splits, so "a=b=c" stores "b=c" under a, and "a=" stores an empty value.
        // "=1" has no name and is refused.
        const size_t eq = piece.find('=');
        if (eq == std::string::npos || eq == 0) return "ERROR:" + piece;
        pairs.emplace_back(TrimSpaces(piece.substr(0, eq)), TrimSpaces(piece.substr(eq + 1)));
    }
    if (pairs.empty()) return "ERROR:empty";
    std::lock_guard<std::mutex> lock(mutex_);
    // Names not mentioned keep their values; for a name given twice the later value wins.
    for (auto& [k, v] : pairs) parameters_[device][k] = v;
    return "OK";
}

// "a;b" gives "a=1;b=" (empty for unknown names); "" gives every stored one.
std::string ServerModel::GetParameters(const std::string& device, const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Creates an empty entry for a device not seen before, so such a device simply has no
    // parameters.
    auto& stored = parameters_[device];
    std::string out;
    auto append = [&](const std::string& k, const std::string& v) {
        if (!out.empty()) out += ';';
        out += k + "=" + v;
    };
    if (TrimSpaces(text).empty()) {
        for (auto& [k, v] : stored) append(k, v);
        return out;
    }
    // Answers in the order asked, repeats included: with a=1 stored, "b;a" gives "b=;a=1". A text
    // of separators alone is not blank, yet has no pieces, and gives an empty answer.
    for (const std::string& key : Pieces(text)) {
        auto it = stored.find(key);
        append(key, it == stored.end() ? std::string() : it->second);
    }
    return out;
}

// Stores nothing: a ServerState sent this way leaves serverState_, and so later greetings, as they
// were.
void ServerModel::SendStatus(const std::u16string& name, const std::u16string& value)
{
    broadcast_(Channel::kStatus, wire::Status(name, value));
}

void ServerModel::SetVariable(wire::Message variable)
{
    variable.type = wire::MessageType::kVariable;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Stored before it is broadcast, so a client greeted in between finds the new value in the
        // table. The broadcast has to wait for the unlock, because its receiver may call back into
        // Greeting or WireVersion.
        variables_[variable.name] = variable;
    }
    broadcast_(Channel::kPipe, variable);
}

void ServerModel::SendBattery(int level)
{
    SetVariable(TextVariable(u"Battery", wire::FromUtf8(std::to_string(level))));
}

void ServerModel::SetFps(int fps)
{
    // A value above 0 is repeated by later reports; 0 or less brings the variation around 72 back.
    Report([&] { return fps_ = fps; }, [&](int rate) { SendStatus(u"FPS", wire::FromUtf8(std::to_string(rate))); });
}

void ServerModel::SetBattery(int level)
{
    // Later reports count down from this level: after 50 the next one says 49.
    Report([&] { return battery_ = level; }, [&](int value) { SendBattery(value); });
}

void ServerModel::SetServerState(int state)
{
    Report([&] { return serverState_ = state; },
           [&](int value) { SendStatus(u"ServerState", wire::FromUtf8(std::to_string(value))); });
}

void ServerModel::SetConnectType(int type)
{
    Report([&] { return connectType_ = type; },
           [&](int value) { SendStatus(u"ConnectType", wire::FromUtf8(std::to_string(value))); });
}

// Sends nothing; the new version shows when WireVersion is next asked.
void ServerModel::SetWireVersion(uint16_t version)
{
    std::lock_guard<std::mutex> lock(mutex_);
    wireVersion_ = version;
}

void ServerModel::SetGreeting(bool on)
{
    std::lock_guard<std::mutex> lock(mutex_);
    greeting_ = on;
    pushTable_ = on;
}

void ServerModel::SetPeriodic(bool on)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        periodic_ = on;
    }
    // Wakes ReportLoop from either wait, so that a switch takes effect without sitting out the
    // current interval.
    changed_.notify_all();
}

ModelState ServerModel::State() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    ModelState state;
    state.fps = fps_;
    state.battery = battery_;
    state.serverState = serverState_;
    state.connectType = connectType_;
    state.wireVersion = wireVersion_;
    state.greeting = greeting_;
    state.periodic = periodic_;
    return state;
}

// reportTurn_ is held across both steps. Otherwise the report thread could take 99, a command set
// and send 50, and the stale 99 go out last. send runs with mutex_ free, as SetVariable locks it,
// but must not call Report again: reportTurn_ is not recursive.
void ServerModel::Report(const std::function<int()>& take, const std::function<void(int)>& send)
{
    std::lock_guard<std::mutex> turn(reportTurn_);
    int value;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        value = take();
    }
    send(value);
}

bool ServerModel::StartReports()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Allows a new start after StopReports. The earlier thread must have been joined by then,
        // since assigning over a joinable std::thread terminates the process.
        stopReports_ = false;
    }
    try {
        reportThread_ = std::thread(&ServerModel::ReportLoop, this);
    } catch (...) {
        return false;
    }
    return true;
}

void ServerModel::StopReports()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopReports_ = true;
    }
    changed_.notify_all();
    if (reportThread_.joinable()) reportThread_.join();
}

void ServerModel::ReportLoop()
{
    const auto fpsInterval = std::chrono::milliseconds(options_.fpsIntervalMs);
    const auto batteryInterval = std::chrono::milliseconds(options_.batteryIntervalMs);
    std::unique_lock<std::mutex> lock(mutex_);
    auto nextFps = Clock::now() + fpsInterval;
    auto nextBattery = Clock::now() + batteryInterval;
    while (!stopReports_) {
        if (!periodic_) {
            changed_.wait(lock, [&] { return stopReports_ || periodic_; });
            // Intervals start afresh after a pause; with the old deadlines, every report missed
            // meanwhile would come in a burst.
            nextFps = Clock::now() + fpsInterval;
            nextBattery = Clock::now() + batteryInterval;
            continue;
        }
        // True means that a flag changed before the deadline, so the loop looks at both flags
        // again; false means that a report is due.
        if (changed_.wait_until(lock, std::min(nextFps, nextBattery), [&] { return stopReports_ || !periodic_; }))
            continue;
        const auto now = Clock::now();
        if (now >= nextFps) {
            // Counted from the last deadline, not from now, so lateness does not add up.
            nextFps += fpsInterval;
            // The remainder 0 to 4 becomes -2 to 2, so the rate lies between 70 and 74.
            const int variation = static_cast<int>(rng_() % 5) - 2;
            // Report locks mutex_ itself, so it has to be released around the call.
            lock.unlock();
            Report([&] { return fps_ > 0 ? fps_ : 72 + variation; },
                   [&](int rate) { SendStatus(u"FPS", wire::FromUtf8(std::to_string(rate))); });
            lock.lock();
        }
        // Uses the time taken before the FPS report, so when both are due in one pass FPS goes
        // first and Battery follows.
        if (now >= nextBattery) {
            nextBattery += batteryInterval;
            lock.unlock();
            // Counts down by one and starts over after 5: 6 becomes 5, and 5 becomes 100.
            Report([&] { return battery_ = battery_ <= 5 ? 100 : battery_ - 1; },
                   [&](int level) { SendBattery(level); });
            lock.lock();
        }
    }
}

}  // namespace olun::emu
