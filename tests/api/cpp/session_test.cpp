// olun::Session against the emulator: the callbacks in both modes, the
// commands, both channels' states, waiting for an entry, the rules of one
// session at a time, closing from inside a callback, a callback that throws
// (where exceptions are on), and the queued mode's order and bound. Built
// with exceptions on and off. Every test runs in a process of its own, with
// its own emulator.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "code_table.h"
#include "emulator_process.h"
#include "olun/pc_sdk.hpp"
#include "recorder.h"

using olun::Device;
using olun::Session;
using olun::Status;
using olun::Text;
using olun::testing::EmulatorProcess;
using olun::testing::kGenerousTimeout;
using olun::testing::Latch;

namespace {

constexpr std::chrono::milliseconds kWait = kGenerousTimeout;

// What a session's callbacks were given, in order, and on which threads.
// Shared with the callbacks through a shared_ptr: a late callback finds it
// alive.
struct Seen {
    struct Entry {
        Status code;
        std::string name;
        std::string value;
        std::string code_text;
        std::thread::id thread;
    };

    std::mutex mutex;
    std::condition_variable grew;
    std::vector<Entry> entries;
    std::vector<std::string> lines;
    std::vector<bool> changes;
    std::vector<std::string> errors;  // "callback: what"
    std::vector<std::thread::id> threads;

    void Add(const olun::StatusEntry& e)
    {
        std::lock_guard<std::mutex> lock(mutex);
        entries.push_back(
            {e.code, std::string(e.name), e.value_utf8(), olun::to_utf8(e.code_text), std::this_thread::get_id()});
        threads.push_back(std::this_thread::get_id());
        grew.notify_all();
    }
    void AddLine(Text line)
    {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(olun::to_utf8(line));
        threads.push_back(std::this_thread::get_id());
        grew.notify_all();
    }
    void AddChange(bool connected)
    {
        std::lock_guard<std::mutex> lock(mutex);
        changes.push_back(connected);
        threads.push_back(std::this_thread::get_id());
        grew.notify_all();
    }
    void AddError(std::string_view callback, std::exception_ptr error)
    {
        std::lock_guard<std::mutex> lock(mutex);
        errors.push_back(std::string(callback) + ": " + olun::describe(error));
        grew.notify_all();
    }

    bool WaitUntil(const std::function<bool()>& done)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return grew.wait_for(lock, kWait, done);
    }
    bool WaitForEntry(Status code, const std::string& value)
    {
        return WaitUntil([&] { return FindLocked(code, value) != nullptr; });
    }
    bool WaitForLine(const std::string& line)
    {
        return WaitUntil([&] {
            for (const std::string& l : lines)
                if (l == line) return true;
            return false;
        });
    }
    bool WaitForChanges(const std::vector<bool>& expected)
    {
        return WaitUntil([&] { return changes == expected; });
    }
    const Entry* FindLocked(Status code, const std::string& value)
    {
        for (const Entry& e : entries)
            if (e.code == code && e.value == value) return &e;
        return nullptr;
    }
    std::optional<Entry> Find(Status code, const std::string& value)
    {
        std::lock_guard<std::mutex> lock(mutex);
        const Entry* e = FindLocked(code, value);
        return e ? std::optional<Entry>(*e) : std::nullopt;
    }
    std::vector<bool> Changes()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return changes;
    }
    std::vector<std::string> Errors()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return errors;
    }
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
    std::vector<std::thread::id> Threads()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return threads;
    }
};

// Options whose callbacks record into `seen`.
Session::Options Recording(const std::shared_ptr<Seen>& seen, bool queued = false)
{
    Session::Options options;
    options.queued = queued;
    options.on_status = [seen](const olun::StatusEntry& e) { seen->Add(e); };
    options.on_log = [seen](Text line) { seen->AddLine(line); };
    options.on_connection = [seen](bool connected) { seen->AddChange(connected); };
    options.on_error = [seen](std::string_view callback, std::exception_ptr error) { seen->AddError(callback, error); };
    return options;
}

// In queued mode the test thread hands over until `done`; in direct mode it
// only waits.
bool PollUntil(Session& session, Seen& seen, const std::function<bool()>& done)
{
    if (!session.queued()) return seen.WaitUntil(done);
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(seen.mutex);
            if (done()) return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        session.poll(left);
    }
}

// The line a refused parameter request posts, in posting order: a fence
// and a sequence number the test controls, with no server needed.
std::string RefusalLine(int type)
{
    return "Olun_SetDeviceParameter() not define device type for nDeviceType:" + std::to_string(type) + ".\n";
}
void PostRefusals(Session& session, int first, int count)
{
    for (int type = first; type < first + count; ++type)
        ASSERT_EQ(session.set_parameters(static_cast<Device>(type), OLUN_TEXT("x")), olun::kCommandNotSent);
}

// The emulator of a test, for tests that need none: started for its private
// folder, then killed, so that the stand-ins find no server there and the
// library posts no line of its own.
struct NoServer {
    NoServer() { emulator.Kill(); }
    EmulatorProcess emulator{{"--quiet"}};
};

// A session opened with `options`; a failure to open fails the test.
Session Opened(Session::Options options = {})
{
    Session session;
    const std::error_code error = session.open(std::move(options));
    EXPECT_FALSE(error) << error.message();
    return session;
}

class SessionModes : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Modes, SessionModes, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& mode) { return mode.param ? "Queued" : "Direct"; });

}  // namespace

// The table test: the emulator's greeting reaches the session with the codes
// and names of the one table, on the worker thread or, queued, on the thread
// that polls; the link's state follows the "Connect Ready" line.
TEST_P(SessionModes, TheGreetingArrivesWithTheNamesOfTheTable)
{
    EmulatorProcess emulator{{"--no-periodic"}};
    ASSERT_TRUE(emulator.ready()) << emulator.error();
    auto seen = std::make_shared<Seen>();
    Session session;
    ASSERT_FALSE(session.open(Recording(seen, GetParam())));
    EXPECT_EQ(session.init_result(), olun::kInitOk);
    ASSERT_TRUE(session.wait_connected(kWait));
    EXPECT_TRUE(session.connected());

    std::map<int, std::string> names;
    for (const olun::testing::TableRow& row : olun::testing::ReadTable("status"))
        names[std::stoi(row.fields[0])] = row.Upper();
    const std::map<Status, std::string> greeting = {
        {Status::kHmdReady, "1"},
        {Status::kHmdName, "Olun Emulated HMD"},
        {Status::kServerVersion, "1.0.0-emulator"},
        {Status::kConnectType, "1"},
        {Status::kServerState, "1"},
        {Status::kBattery, "100"},
    };
    ASSERT_TRUE(PollUntil(session, *seen, [&] {
        for (const auto& [code, value] : greeting)
            if (!seen->FindLocked(code, value)) return false;
        return !seen->changes.empty();
    }));
    for (const auto& [code, value] : greeting) {
        const auto entry = seen->Find(code, value);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->name, names.at(static_cast<int>(code)));
        EXPECT_EQ(entry->code_text, std::to_string(static_cast<int>(code)));
    }
    EXPECT_EQ(seen->Changes(), std::vector<bool>{true});
    EXPECT_EQ(session.status_value(Status::kConnectType), 1);
    EXPECT_EQ(session.status_value(Status::kHmdName), std::nullopt);

    // One thread for every callback: the worker, or the one that polls.
    const std::vector<std::thread::id> threads = seen->Threads();
    ASSERT_FALSE(threads.empty());
    for (const std::thread::id id : threads) EXPECT_EQ(id, threads.front());
    EXPECT_EQ(threads.front() == std::this_thread::get_id(), GetParam());
}

// Every row of the table, sent by its server name on its channel, arrives
// with its code and name; the numeric ones are recorded.
TEST(Session, EveryRowOfTheTableArrivesWithItsCodeAndName)
{
    EmulatorProcess emulator{{"--quiet"}};
    ASSERT_TRUE(emulator.ready()) << emulator.error();
    auto seen = std::make_shared<Seen>();
    Session session = Opened(Recording(seen));
    ASSERT_TRUE(session.wait_connected(kWait));
    for (const olun::testing::TableRow& row : olun::testing::ReadTable("status")) {
        const std::string value = row.fields[0] + "7";
        const std::string verb = row.fields[4] == "pipe" ? "var " : "status ";
        ASSERT_TRUE(emulator.Command(verb + row.fields[2] + "=" + value)) << row.fields[2];
        const auto code = static_cast<Status>(std::stoi(row.fields[0]));
        ASSERT_TRUE(seen->WaitForEntry(code, value)) << row.fields[2];
        EXPECT_EQ(seen->Find(code, value)->name, row.Upper());
        if (row.fields[3] == "numeric")
            EXPECT_EQ(session.status_value(code), std::stoi(value));
        else
            EXPECT_EQ(session.status_value(code), std::nullopt);
    }
}

TEST(Session, CommandsGiveTheExportsResultsAndReachTheServer)
{
    EmulatorProcess emulator{{"--quiet"}};
    ASSERT_TRUE(emulator.ready()) << emulator.error();
    auto seen = std::make_shared<Seen>();
    Session session = Opened(Recording(seen));
    ASSERT_TRUE(session.wait_connected(kWait));
    const auto arrived = [&](const std::string& name, const std::string& value) {
        return emulator.WaitForLine([&](const std::string& line) {
            return line.find("\"name\":" + olun::testing::JsonQuoted(name)) != std::string::npos &&
                   line.find("\"value\":" + value) != std::string::npos;
        });
    };

    EXPECT_EQ(session.enable_passthrough(), olun::kCommandSent);
    EXPECT_TRUE(arrived("EnablePassthrough", "true"));
    EXPECT_EQ(session.disable_anti_recoil_mode(), olun::kCommandSent);
    EXPECT_TRUE(arrived("SET_O2T_PARAMETER", olun::testing::JsonQuoted("PLAYER01PUM_GUNMODE=0")));
    EXPECT_EQ(session.trigger_eye_calibration(), olun::kCommandSent);
    EXPECT_TRUE(arrived("CMD_EYE_CALIBRATION", "true"));

    // UTF-8 in, the server's answer back as a status entry.
    const std::string name = "\xE5\x90\x8D\xE5\x89\x8D";  // two CJK characters
    EXPECT_EQ(session.set_parameters(Device::kHmd, name + "=1"), olun::kCommandSent);
    EXPECT_TRUE(arrived("SET_O2T_PARAMETER_HMD", olun::testing::JsonQuoted(name + "=1")));
    EXPECT_TRUE(seen->WaitForEntry(Status::kSetParameterHmdResult, "OK"));
    EXPECT_EQ(session.get_parameters(Device::kHmd, olun::from_utf8(name)), olun::kCommandSent);
    EXPECT_TRUE(seen->WaitForEntry(Status::kGetParameterHmdResult, name + "=1"));

    // Refused: the exports' own results, nothing sent.
    EXPECT_EQ(session.set_parameters(static_cast<Device>(7), OLUN_TEXT("x")), olun::kCommandNotSent);
    EXPECT_TRUE(seen->WaitForLine(RefusalLine(7)));
    EXPECT_EQ(session.get_parameters(Device::kLeftController, static_cast<const olun::Char*>(nullptr)),
              olun::kCommandNotSent);
    const olun::Char with_null[] = {'a', 0, 'b'};
#if OLUN_PC_SDK_EXCEPTIONS
    EXPECT_THROW(session.get_parameters(Device::kLeftController, Text(with_null, 3)), std::invalid_argument);
#else
    EXPECT_EQ(session.get_parameters(Device::kLeftController, Text(with_null, 3)), olun::kCommandNotSent);
#endif
    // Neither used up the window of the left controller's request.
    EXPECT_EQ(session.get_parameters(Device::kLeftController, std::string("a")), olun::kCommandSent);
    EXPECT_TRUE(arrived("GET_O2T_PARAMETER_LCTRL", olun::testing::JsonQuoted("a")));
    for (const std::string& line : emulator.Lines()) EXPECT_EQ(line.find("\"value\":\"x\""), std::string::npos);
}

#if OLUN_PC_SDK_EXCEPTIONS
// On the worker thread an exception is reported and delivery goes on; the
// link's change still reaches on_connection after the log callback threw.
TEST(Session, ACallbackThatThrowsIsReportedAndDeliveryGoesOn)
{
    EmulatorProcess emulator{{"--quiet"}};
    ASSERT_TRUE(emulator.ready()) << emulator.error();
    auto seen = std::make_shared<Seen>();
    Session::Options options = Recording(seen);
    options.on_status = [seen](const olun::StatusEntry& e) {
        if (e.value == OLUN_TEXT("throw")) throw std::runtime_error("status boom");
        seen->Add(e);
    };
    options.on_log = [](Text) { throw 42; };
    Session session = Opened(std::move(options));
    ASSERT_TRUE(seen->WaitForChanges({true}));
    ASSERT_TRUE(emulator.Command("status Server Version=throw"));
    ASSERT_TRUE(seen->WaitUntil([&] { return seen->errors.size() >= 2; }));
    ASSERT_TRUE(emulator.Command("status HMD Name=after"));
    EXPECT_TRUE(seen->WaitForEntry(Status::kHmdName, "after"));
    const std::vector<std::string> errors = seen->Errors();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], "log: an exception that is not a std::exception");
    EXPECT_EQ(errors[1], "status: status boom");
}

// poll() lets the exception through; the entries after it stay queued.
TEST(Session, APollCallbackThatThrowsLeavesTheRestQueued)
{
    NoServer none;
    std::vector<std::string> lines;
    Session::Options options;
    options.queued = true;
    options.on_log = [&](Text line) {
        lines.push_back(olun::to_utf8(line));
        if (line == olun::from_utf8(RefusalLine(101))) throw std::runtime_error("poll boom");
    };
    Session session = Opened(std::move(options));
    PostRefusals(session, 100, 3);
    ASSERT_TRUE(session.wait_received(3, kWait));
    EXPECT_THROW(session.poll(), std::runtime_error);
    EXPECT_EQ(lines, (std::vector<std::string>{RefusalLine(100), RefusalLine(101)}));
    EXPECT_EQ(session.pending(), 1u);
    EXPECT_EQ(session.poll(), 1u);
    EXPECT_EQ(lines.back(), RefusalLine(102));
}
#endif  // OLUN_PC_SDK_EXCEPTIONS

TEST(Session, OneSessionAtATime)
{
    EmulatorProcess emulator{{"--quiet"}};
    ASSERT_TRUE(emulator.ready()) << emulator.error();
    Session first;
    ASSERT_FALSE(first.open({}));
    EXPECT_EQ(first.init_result(), olun::kInitOk);

    Session second;
    const std::error_code refused = second.open({});
    EXPECT_EQ(refused, olun::Errc::kAnotherSession);
    EXPECT_STREQ(refused.category().name(), "olun");
    EXPECT_NE(refused.message().find("a session is open already"), std::string::npos) << refused.message();
    EXPECT_FALSE(second.is_open());
    EXPECT_EQ(first.open({}), olun::Errc::kAnotherSession);  // itself, too
    EXPECT_TRUE(first.is_open());
#if OLUN_PC_SDK_EXCEPTIONS
    try {
        Session third{Session::Options()};
        ADD_FAILURE() << "a second session opened";
    } catch (const olun::Error& error) {
        EXPECT_EQ(error.code(), olun::Errc::kAnotherSession);
        EXPECT_NE(std::string(error.what()).find("a session is open already"), std::string::npos) << error.what();
    }
#endif

    // Moved, the session stays one; closed, it makes room for the next, and
    // opens again.
    Session moved = std::move(first);
    EXPECT_FALSE(first.is_open());
    EXPECT_FALSE(first.connected());
    ASSERT_TRUE(moved.is_open());
    EXPECT_TRUE(moved.wait_connected(kWait));
    moved.close();
    EXPECT_FALSE(moved.is_open());
    EXPECT_FALSE(moved.connected());
    EXPECT_FALSE(moved.wait_connected(kWait));  // at once: closed
    ASSERT_FALSE(second.open({}));
    EXPECT_TRUE(second.wait_connected(kWait));
    second.close();
    ASSERT_FALSE(moved.open({}));
    EXPECT_TRUE(moved.wait_connected(kWait));
}

// Made without options, a session is closed until open(): it registers
// nothing, so it can be a member of an object made before the application
// is ready, and every question gets its closed answer at once.
TEST(Session, ADefaultSessionIsClosedUntilOpened)
{
    EmulatorProcess emulator{{"--no-periodic"}};
    ASSERT_TRUE(emulator.ready()) << emulator.error();
    struct Game {
        Session session;
        int frames = 0;
    } game;
    EXPECT_FALSE(game.session.is_open());
    EXPECT_FALSE(game.session.queued());
    EXPECT_FALSE(game.session.links().pipe || game.session.links().viewer);
    EXPECT_FALSE(game.session.wait_connected(kWait));
    EXPECT_FALSE(game.session.wait_links(kWait).both());
    EXPECT_FALSE(game.session.wait_for_status(Status::kHmdReady, kWait));
    EXPECT_EQ(game.session.poll(kWait), 0u);
    EXPECT_FALSE(game.session.wait_received(1, kWait));

    // Another session may open meanwhile: the default one holds nothing.
    {
        Session other = Opened();
        EXPECT_TRUE(other.wait_links(kWait).both());
    }
    Session::Options options;
    options.queued = true;
    ASSERT_FALSE(game.session.open(std::move(options)));
    EXPECT_TRUE(game.session.queued());
    EXPECT_TRUE(game.session.wait_links(kWait).both());
}

// Opening from a callback on the worker thread is refused, and waiting
// there for the link returns at once.
TEST(Session, OpeningFromACallbackIsRefused)
{
    EmulatorProcess emulator{{"--quiet"}};
    ASSERT_TRUE(emulator.ready()) << emulator.error();
    Latch done;
    std::optional<std::error_code> refusal;
    bool waited = true;
    bool both = false;
    std::optional<std::string> taken, absent;
    Session* self = nullptr;
    Session::Options options;
    options.on_status = [&](const olun::StatusEntry& entry) {
        if (entry.code != Status::kHmdName) return;
        waited = self->wait_connected(kWait);
        both = self->wait_links(kWait).both();
        if (auto e = self->wait_for_status(Status::kHmdName, kWait)) taken = e->value_utf8();
        if (auto e = self->wait_for_status(Status::kServerVersion, kWait)) absent = e->value_utf8();
        Session other;
        refusal = other.open({});
        done.Open();
    };
    Session session = Opened(std::move(options));
    self = &session;
    ASSERT_TRUE(session.wait_connected(kWait));
    ASSERT_TRUE(emulator.Command("status HMD Name=now"));
    ASSERT_TRUE(done.Wait());
    EXPECT_EQ(refusal, olun::Errc::kInsideCallback);
    EXPECT_TRUE(waited);
    EXPECT_TRUE(both);  // the entry in hand is the status viewer's first
    EXPECT_EQ(taken, "now");
    EXPECT_EQ(absent, std::nullopt);
}

// Destroying the session from its own callback on the worker thread: the
// release finishes on a thread of its own, nothing more reaches that
// session's callbacks, and the next session opens once it is done.
TEST(Session, DestroyingTheSessionFromItsCallbackWorks)
{
    EmulatorProcess emulator{{"--quiet"}};
    ASSERT_TRUE(emulator.ready()) << emulator.error();
    std::optional<Session> holder;
    Latch destroyed;
    std::atomic<bool> gone{false};
    std::atomic<int> late{0};
    Session::Options options;
    options.on_status = [&](const olun::StatusEntry& e) {
        if (gone) ++late;
        if (e.value != OLUN_TEXT("close")) return;
        holder.reset();
        gone = true;
        destroyed.Open();
    };
    holder.emplace(Opened(std::move(options)));
    ASSERT_TRUE(holder->wait_connected(kWait));
    ASSERT_TRUE(emulator.Command("status HMD Name=close"));
    ASSERT_TRUE(destroyed.Wait());
    ASSERT_TRUE(emulator.Command("status HMD Name=too late"));

    auto seen = std::make_shared<Seen>();
    Session next = Opened(Recording(seen));
    EXPECT_TRUE(next.wait_connected(kWait));
    ASSERT_TRUE(emulator.Command("status HMD Name=next"));
    EXPECT_TRUE(seen->WaitForEntry(Status::kHmdName, "next"));
    EXPECT_EQ(late, 0);
}

// Destroying it from a callback that poll() runs: poll() returns, the
// entries after it are not handed over.
TEST(Session, DestroyingTheSessionFromAPollCallbackWorks)
{
    NoServer none;
    std::optional<Session> holder;
    std::vector<std::string> lines;
    Session::Options options;
    options.queued = true;
    options.on_log = [&](Text line) {
        lines.push_back(olun::to_utf8(line));
        holder.reset();
    };
    holder.emplace(Opened(std::move(options)));
    PostRefusals(*holder, 100, 3);
    ASSERT_TRUE(holder->wait_received(3, kWait));
    EXPECT_EQ(holder->poll(), 1u);  // the line whose callback destroyed it
    EXPECT_FALSE(holder);
    EXPECT_EQ(lines, std::vector<std::string>{RefusalLine(100)});
    Session next = Opened();
    EXPECT_TRUE(next.is_open());
}

// The destructor returns only once the session's callback in progress on the
// worker thread has: what the callbacks touch may go right after it.
TEST(Session, TheDestructorWaitsForTheCallbackInProgress)
{
    EmulatorProcess emulator{{"--quiet"}};
    ASSERT_TRUE(emulator.ready()) << emulator.error();
    Latch entered, release;
    std::atomic<bool> destroyed{false};
    std::atomic<bool> destroyed_at_return{true};
    std::optional<Session> holder;
    Session::Options options;
    options.on_log = [&](Text line) {
        if (line != olun::from_utf8(RefusalLine(77))) return;
        entered.Open();
        release.Wait();
        destroyed_at_return = destroyed.load();
    };
    holder.emplace(Opened(std::move(options)));
    ASSERT_TRUE(holder->wait_connected(kWait));
    PostRefusals(*holder, 77, 1);
    ASSERT_TRUE(entered.Wait());
    const size_t mark = emulator.LineCount();
    std::thread destroyer([&] {
        holder.reset();
        destroyed = true;
    });
    // Olun_Release has run: the emulator saw the pipe client go.
    EXPECT_TRUE(emulator.WaitForLine("\"channel\":\"pipe\",\"event\":\"disconnected\"",
                                     EmulatorProcess::kDefaultTimeout, mark));
    EXPECT_FALSE(destroyed);
    release.Open();
    destroyer.join();
    EXPECT_TRUE(destroyed);
    EXPECT_FALSE(destroyed_at_return);
}

// connected() and on_connection follow the pipe link through a drop and the
// server's end; the status viewer has no say in it.
TEST_P(SessionModes, TheLinksStateFollowsItsLines)
{
    EmulatorProcess emulator{{"--quiet"}};
    ASSERT_TRUE(emulator.ready()) << emulator.error();
    auto seen = std::make_shared<Seen>();
    Session session = Opened(Recording(seen, GetParam()));
    ASSERT_TRUE(PollUntil(session, *seen, [&] { return seen->changes == std::vector<bool>{true}; }));
    EXPECT_TRUE(session.connected());
    ASSERT_TRUE(emulator.Command("drop status"));
    ASSERT_TRUE(emulator.Command("drop pipe"));
    ASSERT_TRUE(PollUntil(session, *seen, [&] { return seen->changes == std::vector<bool>{true, false, true}; }));
    EXPECT_TRUE(session.wait_connected(kWait));
    emulator.Kill();
    ASSERT_TRUE(PollUntil(session, *seen, [&] { return seen->changes.size() == 4; }));
    EXPECT_EQ(seen->Changes(), (std::vector<bool>{true, false, true, false}));
    EXPECT_FALSE(session.connected());
    const std::vector<std::string> lines = seen->Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), olun::to_utf8(olun::kConnectReadyLine)), 2);
}

// Queued: everything reaches poll() in the order it came, on the thread
// that polls.
TEST(Session, QueuedModeHandsOverInOrder)
{
    NoServer none;
    std::vector<std::string> lines;
    std::vector<std::thread::id> threads;
    Session::Options options;
    options.queued = true;
    options.on_log = [&](Text line) {
        lines.push_back(olun::to_utf8(line));
        threads.push_back(std::this_thread::get_id());
    };
    Session session = Opened(std::move(options));
    PostRefusals(session, 100, 50);
    ASSERT_TRUE(session.wait_received(50, kWait));
    EXPECT_EQ(session.pending(), 50u);
    EXPECT_EQ(session.poll(), 50u);
    std::vector<std::string> expected;
    for (int type = 100; type < 150; ++type) expected.push_back(RefusalLine(type));
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(threads, std::vector<std::thread::id>(50, std::this_thread::get_id()));
    EXPECT_EQ(session.dropped(), 0u);
    EXPECT_EQ(session.poll(), 0u);
}

// Queued: at most queue_limit are kept; the rest is dropped and counted
// until poll() makes room.
TEST(Session, QueuedModeKeepsItsBoundAndCountsWhatItDropped)
{
    NoServer none;
    std::vector<std::string> lines;
    Session::Options options;
    options.queued = true;
    options.queue_limit = 5;
    options.on_log = [&](Text line) { lines.push_back(olun::to_utf8(line)); };
    Session session = Opened(std::move(options));
    PostRefusals(session, 100, 20);
    ASSERT_TRUE(session.wait_received(20, kWait));
    EXPECT_EQ(session.pending(), 5u);
    EXPECT_EQ(session.dropped(), 15u);
    EXPECT_EQ(session.poll(), 5u);
    EXPECT_EQ(lines, (std::vector<std::string>{RefusalLine(100), RefusalLine(101), RefusalLine(102), RefusalLine(103),
                                               RefusalLine(104)}));
    PostRefusals(session, 200, 2);
    ASSERT_TRUE(session.wait_received(22, kWait));
    EXPECT_EQ(session.poll(), 2u);
    EXPECT_EQ(lines.back(), RefusalLine(201));
    EXPECT_EQ(session.dropped(), 15u);
}

// Queued: when the line that changed the link's state was dropped, poll()
// still ends with the link's last state.
TEST(Session, QueuedModeHandsOverTheLastStateOfTheLinkWhenItsLineWasDropped)
{
    EmulatorProcess emulator{{"--quiet"}};
    ASSERT_TRUE(emulator.ready()) << emulator.error();
    auto seen = std::make_shared<Seen>();
    Session::Options options = Recording(seen, true);
    options.queue_limit = 1;
    Session session = Opened(std::move(options));
    ASSERT_TRUE(session.wait_connected(kWait));  // "Connect Ready" fills the queue
    emulator.Kill();                             // "Not Connect" finds no room
    ASSERT_TRUE(session.wait_received(2, kWait));
    EXPECT_FALSE(session.connected());
    EXPECT_EQ(session.dropped(), 1u);
    EXPECT_EQ(session.poll(), 1u);
    EXPECT_EQ(seen->Lines(), std::vector<std::string>{olun::to_utf8(olun::kConnectReadyLine)});
    EXPECT_EQ(seen->Changes(), (std::vector<bool>{true, false}));
}

// Each channel shows the server its own way: the pipe link by its line, the
// status viewer by its first entry, which an entry of the pipe link is not.
TEST(Session, TheTwoChannelsAreSeenApart)
{
    EmulatorProcess emulator{{"--quiet"}};  // no greeting: the status viewer says nothing by itself
    ASSERT_TRUE(emulator.ready()) << emulator.error();
    auto seen = std::make_shared<Seen>();
    Session session = Opened(Recording(seen));
    ASSERT_TRUE(session.wait_connected(kWait));
    ASSERT_TRUE(emulator.Command("var Battery=50"));
    ASSERT_TRUE(seen->WaitForEntry(Status::kBattery, "50"));
    olun::Links links = session.links();
    EXPECT_TRUE(links.pipe);
    EXPECT_FALSE(links.viewer);
    EXPECT_FALSE(links.both());

    ASSERT_TRUE(emulator.Command("status Server Version=2"));
    links = session.wait_links(kWait);
    EXPECT_TRUE(links.both());
    ASSERT_TRUE(seen->WaitForEntry(Status::kServerVersion, "2"));

    // The pipe link's end leaves the status viewer up; closing ends both.
    ASSERT_TRUE(emulator.Command("drop pipe"));
    ASSERT_TRUE(seen->WaitUntil([&] { return seen->changes.size() >= 2; }));  // it may connect again soon
    EXPECT_TRUE(session.links().viewer);
    session.close();
    links = session.links();
    EXPECT_FALSE(links.pipe || links.viewer);
    EXPECT_FALSE(session.wait_links(kWait).both());  // at once: closed
}

// wait_for_status takes the newest entry of its code that no call took yet,
// also one that came before the call; queued, without poll(), and poll()
// still hands every entry to on_status.
TEST_P(SessionModes, WaitForStatusTakesTheNewestEntryNotTakenYet)
{
    EmulatorProcess emulator{{"--quiet"}};
    ASSERT_TRUE(emulator.ready()) << emulator.error();
    Session::Options options;
    options.queued = GetParam();
    Latch second_fps;
    options.on_status = [&](const olun::StatusEntry& e) {
        if (e.code == Status::kFps && e.value_int() == 72) second_fps.Open();
    };
    Session session = Opened(std::move(options));
    ASSERT_TRUE(session.wait_connected(kWait));
    // The status viewer's entries come in order: once the fence is there,
    // both frame rates are.
    ASSERT_TRUE(emulator.Command("status FPS=71"));
    ASSERT_TRUE(emulator.Command("status FPS=72"));
    ASSERT_TRUE(emulator.Command("status Server Version=fence"));
    ASSERT_TRUE(session.wait_for_status(Status::kServerVersion, kWait));

    const std::optional<olun::OwnedStatusEntry> fps = session.wait_for_status(Status::kFps, kWait);
    ASSERT_TRUE(fps);
    EXPECT_EQ(fps->code, Status::kFps);
    EXPECT_EQ(fps->name(), "FPS");
    EXPECT_EQ(fps->value_utf8(), "72");
    EXPECT_EQ(fps->value_int(), 72);
    EXPECT_FALSE(session.wait_for_status(Status::kFps, std::chrono::milliseconds(20)));  // taken

    // An answer to a request, however soon it comes.
    ASSERT_EQ(session.set_parameters(Device::kHmd, "a=1"), olun::kCommandSent);
    const auto answer = session.wait_for_status(Status::kSetParameterHmdResult, kWait);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->value_utf8(), "OK");
    EXPECT_EQ(answer->value_int(), std::nullopt);

    if (session.queued()) {
        EXPECT_FALSE(second_fps.Wait(std::chrono::milliseconds(0)));
        session.poll();
    }
    EXPECT_TRUE(second_fps.Wait());
    session.close();
    EXPECT_FALSE(session.wait_for_status(Status::kFps, kWait));  // at once: closed
}
