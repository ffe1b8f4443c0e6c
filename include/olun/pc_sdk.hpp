// Olun PC SDK for C++: a header-only layer over the thirteen exports of
// Olun_PC_SDK.h, C++17 and later, with or without exceptions.
//
//   olun::Session session;                                  // closed until open()
//   olun::Session::Options options;
//   options.queued = true;                                  // callbacks run in poll()
//   options.on_status = [](const olun::StatusEntry& e) { ... e.code, e.name, e.value, e.value_int() ... };
//   if (std::error_code error = session.open(std::move(options))) { /* error.message() says why */ }
//   if (!session.wait_links(std::chrono::seconds(5)).both()) { /* no server answers */ }
//   session.enable_passthrough();                           // the export's result: kCommandSent, ...
//   std::optional<int> fps = session.status_value(olun::Status::kFps);
//   session.poll();                                         // once a frame, on the application's thread
//   // the destructor (or close()) calls Olun_Release
//
// Names. The codes, device types, results, versions and log lines are those of
// Olun_PC_SDK_codes.h (one table for C, C++, Python and C#): olun::Status::kFps
// is 2005, OLUN_STATUS_FPS in C, Status.FPS in Python, StatusCode.Fps in C#.
//
// Errors. open() gives a std::error_code (olun::Errc, category "olun"); the
// commands give the exports' results. Nothing here needs exceptions: the
// layer compiles with them off (-fno-exceptions, /EHs-c-). Where they are on,
// the opening constructor Session(options) is there too and throws
// olun::Error (InitError for Olun_Init's -2), a parameter text with a null
// unit inside throws std::invalid_argument (with them off it gives
// kCommandNotSent), and a callback may throw (below). OLUN_PC_SDK_EXCEPTIONS
// says which: 1 or 0, from the compiler's own setting unless defined before
// this header.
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
// Callbacks are any callable, move-only ones too (olun::Callback).
//
// One session at a time, as the library has one set of callbacks per process:
// opening a second one while one is open is refused (Errc::kAnotherSession),
// and so is opening one from inside a callback on the worker thread
// (Errc::kInsideCallback: Olun_Init pauses 1000 ms, and nothing is delivered
// meanwhile). Closing or destroying a session works from anywhere: from
// inside a callback on the worker thread, Olun_Release runs on a thread of its
// own, so that it never waits for the callback that asked for it; the next
// session opened waits until that release has finished.
//
// Texts are the library's 16-bit units, olun::Text (std::u16string_view, on
// Windows std::wstring_view). A text handed to a callback is valid only during
// the call; to_utf8() and StatusEntry::value_utf8() give UTF-8 copies.
//
// Is there a server? Olun_Init's 0 says only that the pipe client started.
// The two channels each show it their own way (links(), wait_links()): the
// pipe link is up after its "[TambPipeClient] Connect Ready \n" line, until
// its "[TambPipeClient] Not Connect \n" line, a release line or close()
// (connected(); Options::on_connection is told each change, in order with the
// lines; link_state_after() is the rule, which the Python and C# bindings
// keep too); the status viewer has no line, and is up after its first status
// entry, until close(). The session always registers both callbacks.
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
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#if defined(__MINGW32__) && defined(__GLIBCXX__) && !defined(_GLIBCXX_HAS_GTHREADS)
#  error "olun/pc_sdk.hpp needs std::mutex and std::thread: use mingw-w64's -posix g++ (x86_64-w64-mingw32-g++-posix)"
#endif

#include "Olun_PC_SDK_codes.h"
#include "olun/detail/callback.hpp"
#include "olun/detail/utf8_codec.hpp"

#ifndef OLUN_PC_SDK_EXCEPTIONS
#  if defined(__cpp_exceptions) || defined(__EXCEPTIONS) || defined(_CPPUNWIND)
#    define OLUN_PC_SDK_EXCEPTIONS 1
#  else
#    define OLUN_PC_SDK_EXCEPTIONS 0
#  endif
#endif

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

// True for the codes that come from the status viewer; the others (kBattery
// and the parameter answers) come through the pipe link.
constexpr bool from_status_viewer(Status code) noexcept
{
    return OLUN_STATUS_IS_FROM_VIEWER(static_cast<std::int32_t>(code));
}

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

// A whole decimal number ("72", "-1", "+5") that fits in an int; nothing for
// any other text ("", "72 fps", " 72", "7.5"). Stricter than the library,
// which reads a numeric status the way atoi() does.
constexpr std::optional<int> parse_int(Text text) noexcept
{
    std::size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) i = 1;
    if (i == text.size()) return std::nullopt;
    // As a negative magnitude, which holds INT_MIN too.
    constexpr int kMin = (std::numeric_limits<int>::min)();
    int value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        const int digit = static_cast<int>(text[i] - '0');
        if (value < (kMin + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative && value == kMin) return std::nullopt;
    return negative ? value : -value;
}

// ---------------------------------------------------------------------------
// Text.

// UTF-16 to UTF-8. A lone surrogate, or one out of order, becomes U+FFFD.
inline std::string to_utf8(Text text)
{
    std::string out;
    detail::EncodeUtf8(text, false, &out);
    return out;
}

// UTF-8 to UTF-16. Malformed UTF-8 becomes U+FFFD: a byte that starts no
// sequence is one; a sequence cut short is one for the bytes it had; an
// overlong form, a surrogate or a value above U+10FFFF is one for the whole
// sequence.
inline OwnedText from_utf8(std::string_view utf8) { return detail::DecodeUtf8<Char>(utf8); }

// ---------------------------------------------------------------------------
// What the session hands over.

// One status entry. The texts are valid only during the callback.
struct StatusEntry {
    Status code;
    std::string_view name;  // status_name(code): "FPS"; empty for a code not in the table
    Text value;             // the server's value text, unchanged
    Text code_text;         // the code as the library gave it: u"2005"
    std::string value_utf8() const { return to_utf8(value); }
    // parse_int(value): 72 for "72", nothing for a text that is no whole number.
    std::optional<int> value_int() const noexcept { return parse_int(value); }
};

// A status entry that owns its value: what Session::wait_for_status() gives.
struct OwnedStatusEntry {
    Status code{};
    OwnedText value;
    std::string_view name() const noexcept { return status_name(code); }
    std::string value_utf8() const { return to_utf8(value); }
    std::optional<int> value_int() const noexcept { return parse_int(value); }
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

// The server's two channels, as a session sees them.
struct Links {
    // The pipe link: after its "Connect Ready" line, until its "Not Connect"
    // line, a release line or close(). Pipe commands reach the server only
    // while it is up.
    bool pipe = false;
    // The status viewer: after its first status entry (it has no line of its
    // own), until close().
    bool viewer = false;
    constexpr bool both() const noexcept { return pipe && viewer; }
};

// ---------------------------------------------------------------------------
// Errors.

// Why Session::open() gave no open session; a std::error_code of
// error_category() ("olun").
enum class Errc {
    kAnotherSession = 1,  // a session is open: close it first
    kInsideCallback,      // called from a callback on the library's worker thread
    kPipeLinkFailed,      // Olun_Init gave kInitPipeLinkFailed; released again
};

constexpr std::string_view describe(Errc error) noexcept
{
    switch (error) {
    case Errc::kAnotherSession:
        return "Olun PC SDK: a session is open already; the library has one set of callbacks per process, so close "
               "it first";
    case Errc::kInsideCallback:
        return "Olun PC SDK: a session cannot be opened from inside a callback on the library's worker thread "
               "(Olun_Init pauses 1000 ms and nothing is delivered meanwhile); open it from a thread of your own";
    case Errc::kPipeLinkFailed:
        return "Olun PC SDK: Olun_Init returned -2: the pipe link did not start (is the pipe-variable client "
               "library next to the SDK? the log line says which file was tried)";
    }
    return "Olun PC SDK: unknown error";
}

// The category of Errc, named "olun".
inline const std::error_category& error_category() noexcept;

inline std::error_code make_error_code(Errc error) noexcept { return {static_cast<int>(error), error_category()}; }

}  // namespace olun

namespace std {
template <>
struct is_error_code_enum<olun::Errc> : true_type {
};
}  // namespace std

namespace olun {

// What an exception says: its what(), or that it is no std::exception.
inline std::string describe(std::exception_ptr error)
{
#if OLUN_PC_SDK_EXCEPTIONS
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an exception that is not a std::exception";
    }
#endif
    return error ? "an exception" : "no exception";
}

// The session could not be opened: code() is an Errc. Thrown by the opening
// constructor only, where exceptions are on.
class Error : public std::system_error {
public:
    explicit Error(std::error_code code) : std::system_error(code) {}
};

// Olun_Init gave kInitPipeLinkFailed (-2): the pipe link did not start, mostly
// because MekraPipeVarClient64U_MT is not beside the SDK's library (the log
// line says). Thrown by the opening constructor, after releasing again.
class InitError : public Error {
public:
    explicit InitError(std::int32_t result) : Error(Errc::kPipeLinkFailed), result_(result) {}
    std::int32_t result() const noexcept { return result_; }

private:
    std::int32_t result_;
};

// ---------------------------------------------------------------------------
// Callbacks.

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

namespace detail {
struct Item;  // an entry or a line kept for poll()
}  // namespace detail

// ---------------------------------------------------------------------------
// The session.

class Session {
public:
    // Each callback may be empty; the session keeps it until its last call
    // has returned. Options are moved into open(), not copied.
    struct Options {
        // Every status entry.
        Callback<void(const StatusEntry&)> on_status;
        // Every log line of the library; some end in a line feed, some do not.
        Callback<void(Text line)> on_log;
        // The pipe link's state changed (see connected()).
        Callback<void(bool connected)> on_connection;
        // A callback on the worker thread threw: which one ("status", "log",
        // "connection") and what. Runs on the worker thread; without it the
        // exception is written to standard error. Either way it is dropped.
        // Never called where exceptions are off.
        Callback<void(std::string_view callback, std::exception_ptr error)> on_error;
        // Keep entries and lines for poll() instead of calling back on the
        // worker thread.
        bool queued = false;
        // At most this many entries and lines kept for poll(); later ones are
        // dropped and counted (dropped()) until poll() makes room.
        std::size_t queue_limit = 10000;
        // Olun_Init's -2 (the pipe link did not start): open() releases
        // again and gives Errc::kPipeLinkFailed. With this set it leaves the
        // session open instead and gives no error; init_result() is then -2,
        // the anti-recoil and passthrough commands still work, the pipe link
        // never connects.
        bool keep_if_pipe_link_fails = false;
    };

    // A closed session: nothing is registered and Olun_Init is not called
    // until open(). So it can be a member of an object made before the
    // application is ready.
    Session() noexcept = default;

#if OLUN_PC_SDK_EXCEPTIONS
    // Opens it (open()), throwing: Error on a refusal, InitError (after
    // releasing again) when Olun_Init gives -2 and the options do not keep
    // the session. Only where exceptions are on.
    explicit Session(Options options);
#endif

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

    // Registers the session's callbacks and calls Olun_Init (which pauses
    // 1000 ms). No error: the session is open. Errc::kAnotherSession while a
    // session (this one too) is open, Errc::kInsideCallback from a callback
    // on the worker thread, Errc::kPipeLinkFailed when Olun_Init gave -2
    // (released again, unless Options::keep_if_pipe_link_fails). Waits for a
    // session closed from inside a callback to finish releasing. Changes this
    // object: no other thread may use it meanwhile.
    std::error_code open(Options options);

    // Olun_Release, once. From then on nothing more is delivered or queued
    // and connected() is false; what was queued before stays for poll().
    // Returns when the release is done and no callback of this session runs
    // any more on the worker thread; from inside such a callback it returns
    // at once and the release finishes on a thread of its own.
    void close() { Close(state_, false); }

    // False until opened, and once closed (or moved from).
    bool is_open() const;
    // Olun_Init's result: kInitOk, or kInitPipeLinkFailed.
    std::int32_t init_result() const noexcept { return init_result_; }
    bool queued() const noexcept;

    // The pipe link is connected to a server (Links::pipe). Any thread; in
    // queued mode too it changes when the worker sees the line, not at poll().
    bool connected() const;
    // Both channels' states, as connected() for the pipe link.
    Links links() const;
    // Waits up to `timeout` for connected(); returns it. Returns at once once
    // the session is closed or its pipe link did not start, and from inside a
    // callback on the worker thread (which is the one that brings the line).
    bool wait_connected(std::chrono::milliseconds timeout) const;
    // Waits up to `timeout` for both channels; returns their states, so that
    // a program can say which one did not answer. Returns at once as
    // wait_connected() does.
    Links wait_links(std::chrono::milliseconds timeout) const;

    // Waits up to `timeout` for an entry of `code` that no earlier call took,
    // and takes it: the newest one when several came. Nothing when none came
    // in time or the session is closed. It sees what reaches the session,
    // in either mode, when the worker brings it (queued: before poll() hands
    // it to on_status, which still gets every entry). So an answer that came
    // between a request and this call is found:
    //   session.get_parameters(olun::Device::kHmd, "");
    //   auto answer = session.wait_for_status(olun::Status::kGetParameterHmdResult, 5s);
    // Any thread; from inside a callback on the worker thread it only takes
    // what is there.
    std::optional<OwnedStatusEntry> wait_for_status(Status code, std::chrono::milliseconds timeout);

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
    // unit inside sends nothing: it throws std::invalid_argument where
    // exceptions are on, and gives kCommandNotSent where they are off.
    std::int32_t set_parameters(Device device, const Char* parameters) noexcept
    {
        return Olun_QuorSetParameters(static_cast<std::int32_t>(device), parameters);
    }
    std::int32_t set_parameters(Device device, Text parameters)
    {
        if (!Terminable(parameters)) return kCommandNotSent;
        return set_parameters(device, OwnedText(parameters).c_str());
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
        if (!Terminable(parameters)) return kCommandNotSent;
        return get_parameters(device, OwnedText(parameters).c_str());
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

    // False for a text with a null unit inside, which cannot be passed on
    // whole (or it throws, where exceptions are on).
    static bool Terminable(Text text)
    {
        if (text.find(Char(0)) == Text::npos) return true;
#if OLUN_PC_SDK_EXCEPTIONS
        throw std::invalid_argument("Olun PC SDK: a parameter text with a null unit inside");
#else
        return false;
#endif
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
    template <typename Call>
    static void Guarded(State& state, std::string_view callback, const Call& call) noexcept;
    template <typename Call>
    static void Shielded(const Call& call) noexcept;
    static void Keep(State& state, detail::Item&& item);
    static void OLUN_CALL OnStatus(const Olun_WChar* code, const Olun_WChar* value) noexcept;
    static void OLUN_CALL OnLog(const Olun_WChar* line) noexcept;

    std::shared_ptr<State> state_;
    std::int32_t init_result_ = kInitOk;
};

}  // namespace olun

// How the errors and the session do what they promise above.
#include "olun/detail/error.hpp"
#include "olun/detail/session.hpp"

#endif  // OLUN_PC_SDK_HPP
