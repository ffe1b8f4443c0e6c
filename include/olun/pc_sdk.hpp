// Olun PC SDK for C++: a header-only layer over the thirteen exports of
// Olun_PC_SDK.h, C++17 and later.
//
//   olun::Session::Options options;
//   options.queued = true;                                  // callbacks run in poll()
//   options.on_status = [](const olun::StatusEntry& e) { ... e.code, e.name, e.value ... };
//   olun::Session session(options);                         // Olun_Init; the destructor calls Olun_Release
//   if (!session.wait_connected(std::chrono::seconds(5))) { /* no server answers */ }
//   session.enable_passthrough();                           // the export's result: kCommandSent, ...
//   std::optional<int> fps = session.status_value(olun::Status::kFps);
//   session.poll();                                         // once a frame, on the application's thread
//
// Names. The codes, device types, results, versions and log lines are those of
// Olun_PC_SDK_codes.h (one table for C, C++, Python and C#): olun::Status::kFps
// is 2005, OLUN_STATUS_FPS in C, Status.FPS in Python, StatusCode.Fps in C#.
//
// Threads. The library calls back on its one worker thread. By default the
// session's callbacks run there, one at a time: keep them short. With
// Options::queued the worker only keeps entries and lines (at most
// Options::queue_limit; what did not fit is counted by dropped()) and poll()
// runs the callbacks on the thread that calls it, in the order they came.
// An exception thrown by a callback on the worker thread is caught there and
// handed to Options::on_error (without one, written to standard error); it
// never returns into the library. An exception thrown by a callback that
// poll() runs leaves poll(), and the entries after it stay queued.
//
// One session at a time, as the library has one set of callbacks per process:
// opening a second one while one is open is refused (Refusal::kAnotherSession),
// and so is opening one from inside a callback on the worker thread
// (Refusal::kInsideCallback: Olun_Init pauses 1000 ms, and nothing is
// delivered meanwhile). Closing or destroying a session works from anywhere:
// from inside a callback on the worker thread, Olun_Release runs on a thread
// of its own, so that it never waits for the callback that asked for it; the
// next session opened waits until that release has finished.
//
// Texts are the library's 16-bit units, olun::Text (std::u16string_view, on
// Windows std::wstring_view). A text handed to a callback is valid only during
// the call; to_utf8() and StatusEntry::value_utf8() give UTF-8 copies.
//
// The pipe link's state. Olun_Init's 0 says only that the pipe client started.
// connected() is true after the link's "[TambPipeClient] Connect Ready \n"
// line, until its "[TambPipeClient] Not Connect \n" line, a release line or
// close(); Options::on_connection is told each change, in order with the lines
// (link_state_after() is the rule). The Python and C# bindings keep the same
// rule. The lines come only through the log callback, which the session always
// registers.
//
// Needs std::mutex and std::thread: with mingw-w64's GCC before 13, the -posix
// compilers (x86_64-w64-mingw32-g++-posix).
#ifndef OLUN_PC_SDK_HPP
#define OLUN_PC_SDK_HPP

#if !(__cplusplus >= 201703L || (defined(_MSVC_LANG) && _MSVC_LANG >= 201703L))
#  error "olun/pc_sdk.hpp needs C++17 or later"
#endif

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#if defined(__MINGW32__) && defined(__GLIBCXX__) && !defined(_GLIBCXX_HAS_GTHREADS)
#  error "olun/pc_sdk.hpp needs std::mutex and std::thread: use mingw-w64's -posix g++ (x86_64-w64-mingw32-g++-posix)"
#endif

#include "Olun_PC_SDK_codes.h"

namespace olun {

// The library's text: 16-bit units, UTF-16.
using Char = Olun_WChar;
using Text = std::basic_string_view<Olun_WChar>;
using OwnedText = std::basic_string<Olun_WChar>;

// ---------------------------------------------------------------------------
// Names, all from Olun_PC_SDK_codes.h.

// Status codes. A code the table does not know keeps its number
// (static_cast<Status>(2999)); status_name() of it is empty.
enum class Status : std::int32_t {
#define OLUN_DETAIL_STATUS(NAME, Name, number, server_name, numeric) k##Name = number,
    OLUN_STATUS_LIST(OLUN_DETAIL_STATUS)
#undef OLUN_DETAIL_STATUS
};

// Device types of set_parameters() and get_parameters().
enum class Device : std::int32_t {
#define OLUN_DETAIL_DEVICE(NAME, Name, value) k##Name = OLUN_DEVICE_##NAME,
    OLUN_DEVICE_LIST(OLUN_DETAIL_DEVICE)
#undef OLUN_DETAIL_DEVICE
};
#define OLUN_DETAIL_DEVICE(NAME, Name, value) \
  static_assert(OLUN_DEVICE_##NAME == (value), "OLUN_DEVICE_" #NAME " has the value of the names table");
OLUN_DEVICE_LIST(OLUN_DETAIL_DEVICE)
#undef OLUN_DETAIL_DEVICE

// Results of the exports: kInitOk, kInitPipeLinkFailed, kReleaseOk,
// kCommandSent, kCommandNotSent, kValueFound, kValueNone.
#define OLUN_DETAIL_RESULT(NAME, Name, value) inline constexpr std::int32_t k##Name = value;
OLUN_RESULT_LIST(OLUN_DETAIL_RESULT)
#undef OLUN_DETAIL_RESULT

// What Olun_Version and Olun_SDKVersion return.
inline constexpr std::int32_t kVersion = OLUN_VERSION;
inline constexpr Text kSdkVersion = OLUN_SDK_VERSION;

// Log lines whole: kConnectReadyLine, kNotConnectLine, kReleaseStartLine,
// kReleaseEndLine.
#define OLUN_DETAIL_LINE(NAME, Name, line) inline constexpr Text k##Name##Line = OLUN_TEXT(line);
OLUN_LINE_LIST(OLUN_DETAIL_LINE)
#undef OLUN_DETAIL_LINE

// "FPS" for Status::kFps: the name in upper case, as C (OLUN_STATUS_FPS) and
// Python (Status.FPS) spell it; empty for a code not in the table.
constexpr std::string_view status_name(Status code) noexcept
{
    switch (code) {
#define OLUN_DETAIL_STATUS(NAME, Name, number, server_name, numeric) \
case Status::k##Name: return #NAME;
        OLUN_STATUS_LIST(OLUN_DETAIL_STATUS)
#undef OLUN_DETAIL_STATUS
    }
    return {};
}

// The server's status name that the SDK translates into `code` ("HMD Name"
// for kHmdName); it never reaches a callback. Empty for a code not in the table.
constexpr std::string_view server_name(Status code) noexcept
{
    switch (code) {
#define OLUN_DETAIL_STATUS(NAME, Name, number, server_name, numeric) \
case Status::k##Name: return server_name;
        OLUN_STATUS_LIST(OLUN_DETAIL_STATUS)
#undef OLUN_DETAIL_STATUS
    }
    return {};
}

// True for the three codes whose last value status_value() reads.
constexpr bool is_numeric(Status code) noexcept { return OLUN_STATUS_IS_NUMERIC(static_cast<std::int32_t>(code)); }

// The four-digit text the library uses for `code` (u"2005"); empty for a code
// not in the table.
constexpr Text code_text(Status code) noexcept
{
    switch (code) {
#define OLUN_DETAIL_CODE_TEXT(number) OLUN_TEXT(#number)
#define OLUN_DETAIL_STATUS(NAME, Name, number, server_name, numeric) \
case Status::k##Name: return OLUN_DETAIL_CODE_TEXT(number);
        OLUN_STATUS_LIST(OLUN_DETAIL_STATUS)
#undef OLUN_DETAIL_STATUS
#undef OLUN_DETAIL_CODE_TEXT
    }
    return {};
}

// The code of a four-digit code text ("2005"), known to the table or not;
// nothing for any other text.
constexpr std::optional<Status> parse_code(Text text) noexcept
{
    if (text.size() != 4) return std::nullopt;
    std::int32_t number = 0;
    for (const Char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + static_cast<std::int32_t>(c - '0');
    }
    return static_cast<Status>(number);
}

// ---------------------------------------------------------------------------
// Text.

// UTF-16 to UTF-8. A lone surrogate, or one out of order, becomes U+FFFD.
inline std::string to_utf8(Text text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t c = static_cast<std::uint16_t>(text[i]);
        const std::uint32_t next = i + 1 < text.size() ? static_cast<std::uint16_t>(text[i + 1]) : 0;
        if (c >= 0xD800 && c <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
            continue;
        }
        const int extra = c < 0x800 ? 1 : c < 0x10000 ? 2 : 3;
        static constexpr unsigned char kLead[] = {0x00, 0xC0, 0xE0, 0xF0};
        out += static_cast<char>(kLead[extra] | (c >> (6 * extra)));
        for (int k = extra - 1; k >= 0; --k) out += static_cast<char>(0x80 | ((c >> (6 * k)) & 0x3F));
    }
    return out;
}

// UTF-8 to UTF-16. Malformed UTF-8 becomes U+FFFD: a byte that starts no
// sequence is one; a sequence cut short is one for the bytes it had; an
// overlong form, a surrogate or a value above U+10FFFF is one for the whole
// sequence.
inline OwnedText from_utf8(std::string_view utf8)
{
    OwnedText out;
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto c = static_cast<std::uint8_t>(utf8[i]);
        std::uint32_t cp = 0xFFFD;
        std::size_t n = 1;
        if (c < 0x80) {
            cp = c;
        } else if (c >= 0xC2 && c <= 0xF4) {
            const std::size_t need = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            std::uint32_t v = c & (need == 2 ? 0x1F : need == 3 ? 0x0F : 0x07);
            std::size_t k = 1;
            for (; k < need && i + k < utf8.size(); ++k) {
                const auto d = static_cast<std::uint8_t>(utf8[i + k]);
                if ((d & 0xC0) != 0x80) break;
                v = (v << 6) | (d & 0x3F);
            }
            if (k == need) {
                const bool overlong = (need == 3 && v < 0x800) || (need == 4 && v < 0x10000);
                if (!overlong && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) cp = v;
                n = need;
            } else {
                n = k;
            }
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<Char>(0xD800 + (cp >> 10));
            out += static_cast<Char>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<Char>(cp);
        }
        i += n;
    }
    return out;
}

// ---------------------------------------------------------------------------
// What the session hands over.

// One status entry. The texts are valid only during the callback.
struct StatusEntry {
    Status code;
    std::string_view name;  // status_name(code): "FPS"; empty for a code not in the table
    Text value;             // the server's value text, unchanged
    Text code_text;         // the code as the library gave it: u"2005"
    std::string value_utf8() const { return to_utf8(value); }
};

// The pipe link's state after `line`: true after kConnectReadyLine, false
// after kNotConnectLine or a release line, nothing after any other line. The
// one place where the layer reads the link's lines.
constexpr std::optional<bool> link_state_after(Text line) noexcept
{
    if (line == kConnectReadyLine) return true;
    if (line == kNotConnectLine || line == kReleaseStartLine || line == kReleaseEndLine) return false;
    return std::nullopt;
}

// Why Session::open() gave no session.
enum class Refusal {
    kNone,
    kAnotherSession,  // a session is open: close it first
    kInsideCallback,  // called from a callback on the library's worker thread
};

constexpr std::string_view describe(Refusal refusal) noexcept
{
    switch (refusal) {
    case Refusal::kNone: return "no refusal";
    case Refusal::kAnotherSession:
        return "Olun PC SDK: a session is open already; the library has one set of callbacks per process, so close "
               "it first";
    case Refusal::kInsideCallback:
        return "Olun PC SDK: a session cannot be opened from inside a callback on the library's worker thread "
               "(Olun_Init pauses 1000 ms and nothing is delivered meanwhile); open it from a thread of your own";
    }
    return {};
}

// What an exception says: its what(), or that it is no std::exception.
inline std::string describe(std::exception_ptr error)
{
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an exception that is not a std::exception";
    }
    return "no exception";
}

// The session could not be opened (Refusal); thrown by the constructor only.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& what) : std::runtime_error(what) {}
};

// Olun_Init gave kInitPipeLinkFailed (-2): the pipe link did not start, mostly
// because MekraPipeVarClient64U_MT is not beside the SDK's library (the log
// line says). Thrown by the constructor, after releasing again.
class InitError : public Error {
public:
    explicit InitError(std::int32_t result)
        : Error("Olun PC SDK: Olun_Init returned " + std::to_string(result) +
                ": the pipe link did not start (is the pipe-variable client library next to the SDK?)"),
          result_(result)
    {
    }
    std::int32_t result() const noexcept { return result_; }

private:
    std::int32_t result_;
};

// ---------------------------------------------------------------------------
// Values and versions: any thread, any time, with or without a session.

inline std::int32_t version() noexcept { return Olun_Version(); }
inline Text sdk_version() noexcept { return Olun_SDKVersion(); }

// The last value the library recorded for a numeric code (kFps, kConnectType,
// kServerState), or nothing: none yet, or not a numeric code. Values outlive
// the session that recorded them.
inline std::optional<int> status_value(Status code) noexcept
{
    const auto number = static_cast<std::int32_t>(code);
    if (number < 0 || number > 9999) return std::nullopt;
    const Char text[] = {static_cast<Char>('0' + number / 1000), static_cast<Char>('0' + number / 100 % 10),
                         static_cast<Char>('0' + number / 10 % 10), static_cast<Char>('0' + number % 10), 0};
    std::int32_t value = 0;
    if (Olun_GetStatusValueInt(text, &value) != kValueFound) return std::nullopt;
    return static_cast<int>(value);
}

class Session;

namespace detail {

// An entry or a line kept for poll().
struct Item {
    bool log = false;
    Status code{};
    OwnedText code_text;
    OwnedText text;         // the value, or the line
    signed char link = -1;  // a line that changed the link's state: 0 or 1
};

}  // namespace detail

// ---------------------------------------------------------------------------
// The session.

class Session {
public:
    // Each callback is any copyable callable, or empty; the session keeps a
    // copy until its last callback has returned.
    struct Options {
        // Every status entry.
        std::function<void(const StatusEntry&)> on_status;
        // Every log line of the library; some end in a line feed, some do not.
        std::function<void(Text line)> on_log;
        // The pipe link's state changed (see connected()).
        std::function<void(bool connected)> on_connection;
        // A callback on the worker thread threw: which one ("status", "log",
        // "connection") and what. Runs on the worker thread; without it the
        // exception is written to standard error. Either way it is dropped.
        std::function<void(std::string_view callback, std::exception_ptr error)> on_error;
        // Keep entries and lines for poll() instead of calling back on the
        // worker thread.
        bool queued = false;
        // At most this many entries and lines kept for poll(); later ones are
        // dropped and counted (dropped()) until poll() makes room.
        std::size_t queue_limit = 10000;
    };

    // What open() gives: a session, or the reason there is none.
    struct Opened;

    // Registers the session's callbacks and calls Olun_Init (which pauses
    // 1000 ms). Never throws for the SDK's sake: a refusal gives no session;
    // Olun_Init's -2 gives an open session with that result (the anti-recoil
    // and passthrough commands still work, the pipe link never connects).
    // Waits for a session closed from inside a callback to finish releasing.
    static Opened open(Options options);
    static Opened open();

    // The same, throwing: Error on a refusal, InitError (after releasing
    // again) when Olun_Init gives -2.
    explicit Session(Options options);
    Session();

    // Closes the session (close()), from any thread.
    ~Session() { Destroy(); }

    Session(Session&& other) noexcept : state_(std::move(other.state_)), init_result_(other.init_result_) {}
    Session& operator=(Session&& other) noexcept
    {
        if (this != &other) {
            Destroy();
            state_ = std::move(other.state_);
            init_result_ = other.init_result_;
        }
        return *this;
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Olun_Release, once. From then on nothing more is delivered or queued
    // and connected() is false; what was queued before stays for poll().
    // Returns when the release is done and no callback of this session runs
    // any more on the worker thread; from inside such a callback it returns
    // at once and the release finishes on a thread of its own.
    void close() { Close(state_, false); }

    // False once closed (or moved from).
    bool is_open() const;
    // Olun_Init's result: kInitOk, or kInitPipeLinkFailed.
    std::int32_t init_result() const noexcept { return init_result_; }
    bool queued() const noexcept;

    // The pipe link is connected to a server: after its "Connect Ready" line,
    // until its "Not Connect" line, a release line or close(). Any thread; in
    // queued mode too it changes when the worker sees the line, not at poll().
    bool connected() const;
    // Waits up to `timeout` for connected(); returns it. Returns at once once
    // the session is closed or its pipe link did not start, and from inside a
    // callback on the worker thread (which is the one that brings the line).
    bool wait_connected(std::chrono::milliseconds timeout) const;

    // The commands, with the exports' results (kCommandSent, kCommandNotSent).
    // Any thread, inside callbacks too. None waits for an answer; the answers
    // to the parameter requests come as status entries (3001-3013).
    std::int32_t enable_anti_recoil_mode() noexcept { return Olun_EnableAntiRecoilMode(); }
    std::int32_t disable_anti_recoil_mode() noexcept { return Olun_DisableAntiRecoilMode(); }
    std::int32_t enable_passthrough() noexcept { return Olun_EnablePassthrough(); }
    std::int32_t disable_passthrough() noexcept { return Olun_DisablePassthrough(); }
    std::int32_t trigger_eye_calibration() noexcept { return Olun_TriggerEyeCalibration(); }
    // `parameters` is passed on unchanged: a null-terminated text (nullptr:
    // kCommandNotSent, nothing sent), a Text, or UTF-8. A Text with a null
    // unit inside throws std::invalid_argument and sends nothing.
    std::int32_t set_parameters(Device device, const Char* parameters) noexcept
    {
        return Olun_QuorSetParameters(static_cast<std::int32_t>(device), parameters);
    }
    std::int32_t set_parameters(Device device, Text parameters)
    {
        return set_parameters(device, Terminated(parameters).c_str());
    }
    std::int32_t set_parameters(Device device, std::string_view utf8)
    {
        return set_parameters(device, Text(from_utf8(utf8)));
    }
    std::int32_t get_parameters(Device device, const Char* parameters) noexcept
    {
        return Olun_QuorGetParameters(static_cast<std::int32_t>(device), parameters);
    }
    std::int32_t get_parameters(Device device, Text parameters)
    {
        return get_parameters(device, Terminated(parameters).c_str());
    }
    std::int32_t get_parameters(Device device, std::string_view utf8)
    {
        return get_parameters(device, Text(from_utf8(utf8)));
    }

    // olun::status_value(code).
    std::optional<int> status_value(Status code) const noexcept { return olun::status_value(code); }

    // Queued mode: runs the callbacks for what was kept, in order, on the
    // calling thread; returns how many entries and lines it handed over.
    // Waits up to `wait` for the first when none is kept. A change of the
    // link's state goes to on_connection in order with the lines; when a line
    // that changed it was dropped, the last state is handed over at the end.
    // One thread polls. 0 at once without queued mode, from inside a callback
    // that poll() runs, and once nothing more can come. Destroying the
    // session from a callback it runs is allowed: poll() then returns.
    std::size_t poll(std::chrono::milliseconds wait = std::chrono::milliseconds(0));
    // Entries and lines kept now; and dropped since the session opened.
    std::size_t pending() const;
    std::uint64_t dropped() const;
    // Entries and lines that reached the session since it opened, in either
    // mode, kept or dropped; and a wait until `count` have (true) or the
    // session is closed. For a program that waits for work, and for tests.
    std::uint64_t received() const;
    bool wait_received(std::uint64_t count, std::chrono::milliseconds timeout) const;

private:
    struct State;
    struct Registry;

    Session(std::shared_ptr<State> state, std::int32_t init_result)
        : state_(std::move(state)), init_result_(init_result)
    {
    }

    static OwnedText Terminated(Text text)
    {
        if (text.find(Char(0)) != Text::npos)
            throw std::invalid_argument("Olun PC SDK: a parameter text with a null unit inside");
        return OwnedText(text);
    }

    void Destroy() noexcept
    {
        Close(state_, true);
        state_.reset();
    }

    // A callback of the session running on the worker thread (counted in
    // State::active before it is made).
    class Running {
    public:
        explicit Running(State& state);
        ~Running();
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;

    private:
        State& state_;
    };

    static Registry& Registered();
    static int& WorkerDepth();
    static std::shared_ptr<State> Current();
    static void Close(const std::shared_ptr<State>& state, bool destroying) noexcept;
    static void FinishClose(const std::shared_ptr<State>& state) noexcept;
    static void Report(State& state, std::string_view callback, std::exception_ptr error) noexcept;
    static void Keep(State& state, detail::Item&& item);
    static void OLUN_CALL OnStatus(const Olun_WChar* code, const Olun_WChar* value) noexcept;
    static void OLUN_CALL OnLog(const Olun_WChar* line) noexcept;

    std::shared_ptr<State> state_;
    std::int32_t init_result_ = kInitOk;
};

struct Session::Opened {
    std::optional<Session> session;      // empty when refused
    std::int32_t init_result = kInitOk;  // Olun_Init's, when it was called
    Refusal refusal = Refusal::kNone;
    explicit operator bool() const noexcept { return session.has_value(); }
};

// What the library's callbacks and the session share. Lives as long as the
// session or a callback in progress holds it.
struct Session::State {
    explicit State(Options o) : options(std::move(o)) {}

    const Options options;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool closed = false;     // close() has begun: nothing more is delivered or kept
    bool destroyed = false;  // the Session is gone: poll() stops
    int active = 0;          // callbacks of this session running on the worker thread
    bool link_open = true;   // the pipe link can still connect
    bool connected = false;  // the link's state after its last line
    std::deque<detail::Item> kept;
    std::uint64_t dropped = 0;
    std::uint64_t received = 0;
    bool polling = false;   // poll() is on the stack
    bool reported = false;  // the link's state poll() last handed over (the polling thread's)
};

// The one session of this module, and the releases still running on a
// thread of their own. Never destroyed: the worker may call back while the
// program's statics are destroyed.
struct Session::Registry {
    std::mutex mutex;
    std::condition_variable changed;
    std::shared_ptr<State> current;
    int releasing = 0;
};

inline Session::Registry& Session::Registered()
{
    static Registry* registry = new Registry;
    // At exit, a release still running on its own thread finishes before the
    // library's statics go (they are destroyed after this).
    static struct ExitWait {
        ~ExitWait()
        {
            Registry& r = *registry;
            std::unique_lock<std::mutex> lock(r.mutex);
            r.changed.wait_for(lock, std::chrono::seconds(10), [&] { return r.releasing == 0; });
        }
    } exit_wait;
    return *registry;
}

// How many of this layer's callbacks the calling thread is inside, on the
// library's worker thread.
inline int& Session::WorkerDepth()
{
    thread_local int depth = 0;
    return depth;
}

inline std::shared_ptr<Session::State> Session::Current()
{
    Registry& r = Registered();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.current;
}

inline Session::Opened Session::open(Options options)
{
    Opened opened;
    if (WorkerDepth() > 0) {
        opened.refusal = Refusal::kInsideCallback;
        return opened;
    }
    auto state = std::make_shared<State>(std::move(options));
    Registry& r = Registered();
    {
        std::unique_lock<std::mutex> lock(r.mutex);
        r.changed.wait(lock, [&] { return r.current != nullptr || r.releasing == 0; });
        if (r.current) {
            opened.refusal = Refusal::kAnotherSession;
            return opened;
        }
        r.current = state;
    }
    // A status callback is always registered, without one the library records
    // no values; a log callback too, for the link's lines.
    Olun_SetCallbackFunction(&Session::OnStatus, nullptr, &Session::OnLog);
    opened.init_result = Olun_Init();
    if (opened.init_result != kInitOk) {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->link_open = false;
        state->changed.notify_all();
    }
    opened.session.emplace(Session(std::move(state), opened.init_result));
    return opened;
}

inline Session::Opened Session::open() { return open(Options()); }

inline Session::Session() : Session(Options()) {}

inline Session::Session(Options options)
{
    Opened opened = open(std::move(options));
    if (!opened.session) throw Error(std::string(describe(opened.refusal)));
    if (opened.init_result != kInitOk) {
        opened.session->close();
        throw InitError(opened.init_result);
    }
    *this = std::move(*opened.session);
}

inline void Session::Close(const std::shared_ptr<State>& state, bool destroying) noexcept
{
    if (!state) return;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (destroying) state->destroyed = true;
        if (state->closed) {
            state->changed.notify_all();
            return;
        }
        state->closed = true;
        state->link_open = false;
        state->changed.notify_all();
    }
    Registry& r = Registered();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        if (r.current == state) r.current = nullptr;
        ++r.releasing;
    }
    if (WorkerDepth() > 0) {
        // Inside a callback on the worker thread: the release must not wait
        // for the callback that asked for it.
        try {
            std::thread([state] { FinishClose(state); }).detach();
            return;
        } catch (...) {
            // No thread: release here and do not wait for the callbacks.
            Olun_Release();
            std::lock_guard<std::mutex> lock(r.mutex);
            --r.releasing;
            r.changed.notify_all();
            return;
        }
    }
    FinishClose(state);
}

inline void Session::FinishClose(const std::shared_ptr<State>& state) noexcept
{
    Olun_Release();
    {
        std::unique_lock<std::mutex> lock(state->mutex);
        state->changed.wait(lock, [&] { return state->active == 0; });
    }
    Registry& r = Registered();
    std::lock_guard<std::mutex> lock(r.mutex);
    --r.releasing;
    r.changed.notify_all();
}

inline void Session::Report(State& state, std::string_view callback, std::exception_ptr error) noexcept
{
    try {
        if (state.options.on_error) {
            state.options.on_error(callback, error);
            return;
        }
        std::fprintf(stderr, "Olun PC SDK: the %.*s callback threw, ignored: %s\n", static_cast<int>(callback.size()),
                     callback.data(), describe(error).c_str());
    } catch (...) {
        // An error handler that throws is not reported again.
    }
}

// Under the state's lock.
inline void Session::Keep(State& state, detail::Item&& item)
{
    if (state.kept.size() >= state.options.queue_limit) {
        ++state.dropped;
        return;
    }
    state.kept.push_back(std::move(item));
    state.changed.notify_all();
}

inline Session::Running::Running(State& state) : state_(state) { ++WorkerDepth(); }

inline Session::Running::~Running()
{
    --WorkerDepth();
    std::lock_guard<std::mutex> lock(state_.mutex);
    --state_.active;
    state_.changed.notify_all();
}

// Worker thread. Nothing may be thrown back into the library.
inline void OLUN_CALL Session::OnStatus(const Olun_WChar* code, const Olun_WChar* value) noexcept
{
    try {
        const std::shared_ptr<State> state = Current();
        if (!state || !code) return;
        const Text code_view(code);
        const Text value_view = value ? Text(value) : Text();
        const std::optional<Status> parsed = parse_code(code_view);
        if (!parsed) return;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (state->closed) return;
            ++state->received;
            state->changed.notify_all();
            if (state->options.queued) {
                detail::Item item;
                item.code = *parsed;
                item.code_text = OwnedText(code_view);
                item.text = OwnedText(value_view);
                Keep(*state, std::move(item));
                return;
            }
            if (!state->options.on_status) return;
            ++state->active;
        }
        const Running running(*state);
        try {
            state->options.on_status(StatusEntry{*parsed, status_name(*parsed), value_view, code_view});
        } catch (...) {
            Report(*state, "status", std::current_exception());
        }
    } catch (...) {
    }
}

// Worker thread. Nothing may be thrown back into the library.
inline void OLUN_CALL Session::OnLog(const Olun_WChar* line) noexcept
{
    try {
        const std::shared_ptr<State> state = Current();
        if (!state || !line) return;
        const Text text(line);
        const std::optional<bool> link = link_state_after(text);
        signed char change = -1;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (state->closed) return;
            ++state->received;
            state->changed.notify_all();
            if (link && state->link_open && *link != state->connected) {
                state->connected = *link;
                change = *link ? 1 : 0;
                state->changed.notify_all();
            }
            if (state->options.queued) {
                detail::Item item;
                item.log = true;
                item.text = OwnedText(text);
                item.link = change;
                Keep(*state, std::move(item));
                return;
            }
            if (!state->options.on_log && (change < 0 || !state->options.on_connection)) return;
            ++state->active;
        }
        const Running running(*state);
        if (state->options.on_log) {
            try {
                state->options.on_log(text);
            } catch (...) {
                Report(*state, "log", std::current_exception());
            }
        }
        if (change >= 0 && state->options.on_connection) {
            try {
                state->options.on_connection(change == 1);
            } catch (...) {
                Report(*state, "connection", std::current_exception());
            }
        }
    } catch (...) {
    }
}

inline bool Session::queued() const noexcept { return state_ && state_->options.queued; }

inline bool Session::is_open() const
{
    if (!state_) return false;
    std::lock_guard<std::mutex> lock(state_->mutex);
    return !state_->closed;
}

inline bool Session::connected() const
{
    if (!state_) return false;
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->link_open && state_->connected;
}

inline bool Session::wait_connected(std::chrono::milliseconds timeout) const
{
    if (!state_) return false;
    State& s = *state_;
    std::unique_lock<std::mutex> lock(s.mutex);
    if (WorkerDepth() == 0) s.changed.wait_for(lock, timeout, [&] { return !s.link_open || s.connected; });
    return s.link_open && s.connected;
}

inline std::size_t Session::pending() const
{
    if (!state_) return 0;
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->kept.size();
}

inline std::uint64_t Session::dropped() const
{
    if (!state_) return 0;
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->dropped;
}

inline std::uint64_t Session::received() const
{
    if (!state_) return 0;
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->received;
}

inline bool Session::wait_received(std::uint64_t count, std::chrono::milliseconds timeout) const
{
    if (!state_) return false;
    State& s = *state_;
    std::unique_lock<std::mutex> lock(s.mutex);
    if (WorkerDepth() == 0) s.changed.wait_for(lock, timeout, [&] { return s.received >= count || s.closed; });
    return s.received >= count;
}

inline std::size_t Session::poll(std::chrono::milliseconds wait)
{
    // Only `state` from here on: a callback may destroy this Session.
    const std::shared_ptr<State> state = state_;
    if (!state || !state->options.queued) return 0;
    State& s = *state;
    std::deque<detail::Item> batch;
    bool last_state = false;
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        if (s.polling) return 0;
        // Nothing arrives while the worker waits here.
        if (s.kept.empty() && wait.count() > 0 && WorkerDepth() == 0)
            s.changed.wait_for(lock, wait, [&] { return !s.kept.empty() || s.closed || s.destroyed; });
        batch.swap(s.kept);
        last_state = s.connected;
        s.polling = true;
    }
    struct PollingGuard {
        State& s;
        ~PollingGuard()
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.polling = false;
        }
    } polling_guard{s};
    const auto destroyed = [&] {
        std::lock_guard<std::mutex> lock(s.mutex);
        return s.destroyed;
    };

    std::size_t count = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (destroyed()) return count;
        const detail::Item& item = batch[i];
        try {
            if (!item.log) {
                if (s.options.on_status)
                    s.options.on_status(StatusEntry{item.code, status_name(item.code), item.text, item.code_text});
            } else {
                if (s.options.on_log) s.options.on_log(item.text);
                const bool now = item.link == 1;
                if (item.link >= 0 && now != s.reported) {
                    s.reported = now;
                    if (s.options.on_connection && !destroyed()) s.options.on_connection(now);
                }
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.kept.insert(s.kept.begin(), std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(i + 1)),
                          std::make_move_iterator(batch.end()));
            throw;
        }
        ++count;
    }
    // A line that changed the link's state may have been dropped.
    if (last_state != s.reported && !destroyed()) {
        s.reported = last_state;
        if (s.options.on_connection) s.options.on_connection(last_state);
    }
    return count;
}

}  // namespace olun

#endif  // OLUN_PC_SDK_HPP
