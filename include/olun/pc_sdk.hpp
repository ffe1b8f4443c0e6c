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

namespace detail {

class ErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "olun"; }
    std::string message(int code) const override { return std::string(describe(static_cast<Errc>(code))); }
};

}  // namespace detail

inline const std::error_category& error_category() noexcept
{
    static const detail::ErrorCategory category;
    return category;
}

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

// A callable that is moved, never copied: the session's callbacks. Takes any
// callable with that signature, move-only ones (a lambda that holds a
// std::unique_ptr) too; empty when made from nothing, nullptr, a null function
// pointer or an empty std::function.
template <typename Signature>
class Callback;

template <typename... Args>
class Callback<void(Args...)> {
public:
    Callback() noexcept = default;
    Callback(std::nullptr_t) noexcept {}
    template <typename F, typename D = std::decay_t<F>,
              typename = std::enable_if_t<!std::is_same_v<D, Callback> && std::is_invocable_v<D&, Args...>>>
    Callback(F&& f)
    {
        if constexpr (std::is_pointer_v<D> || std::is_member_pointer_v<D> || IsFunction<D>::value) {
            if (!f) return;
        }
        impl_.reset(new Holder<D>(std::forward<F>(f)));
    }

    explicit operator bool() const noexcept { return impl_ != nullptr; }
    // Only when not empty.
    void operator()(Args... args) const { impl_->Call(std::forward<Args>(args)...); }

private:
    template <typename T>
    struct IsFunction : std::false_type {
    };
    template <typename R, typename... A>
    struct IsFunction<std::function<R(A...)>> : std::true_type {
    };

    struct Base {
        virtual ~Base() = default;
        virtual void Call(Args... args) = 0;
    };
    template <typename F>
    struct Holder final : Base {
        template <typename G>
        explicit Holder(G&& g) : f(std::forward<G>(g))
        {
        }
        void Call(Args... args) override { std::invoke(f, std::forward<Args>(args)...); }
        F f;
    };

    std::unique_ptr<Base> impl_;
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
    bool viewer = false;     // a status entry came from the status viewer
    std::deque<detail::Item> kept;
    // The newest entry of each code that wait_for_status() has not taken: at
    // most one per four-digit code.
    std::map<Status, OwnedText> untaken;
    std::uint64_t dropped = 0;
    std::uint64_t received = 0;
    bool polling = false;   // poll() is on the stack
    bool reported = false;  // the link's state poll() last handed over (the polling thread's)

    // Under the mutex.
    Links LinksLocked() const { return Links{link_open && connected, !closed && viewer}; }
    // Under the mutex: nothing more can change the links' states.
    bool LinksSettled() const { return closed || !link_open; }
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

inline std::error_code Session::open(Options options)
{
    if (WorkerDepth() > 0) return Errc::kInsideCallback;
    if (is_open()) return Errc::kAnotherSession;
    const bool keep = options.keep_if_pipe_link_fails;
    auto state = std::make_shared<State>(std::move(options));
    Registry& r = Registered();
    {
        std::unique_lock<std::mutex> lock(r.mutex);
        r.changed.wait(lock, [&] { return r.current != nullptr || r.releasing == 0; });
        if (r.current) return Errc::kAnotherSession;
        r.current = state;
    }
    // A closed session this object held goes; the new one is set before the
    // library can call back, and stays.
    Destroy();
    state_ = state;
    // A status callback is always registered, without one the library records
    // no values; a log callback too, for the link's lines.
    Olun_SetCallbackFunction(&Session::OnStatus, nullptr, &Session::OnLog);
    init_result_ = Olun_Init();
    if (init_result_ == kInitOk) return {};
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->link_open = false;
        state->changed.notify_all();
    }
    if (keep) return {};
    close();
    return Errc::kPipeLinkFailed;
}

#if OLUN_PC_SDK_EXCEPTIONS
inline Session::Session(Options options)
{
    if (const std::error_code error = open(std::move(options))) {
        if (error == Errc::kPipeLinkFailed) throw InitError(init_result_);
        throw Error(error);
    }
}
#endif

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
#if OLUN_PC_SDK_EXCEPTIONS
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
#else
        std::thread([state] { FinishClose(state); }).detach();
        return;
#endif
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
#if OLUN_PC_SDK_EXCEPTIONS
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
#else
    (void)state;
    (void)callback;
    (void)error;
#endif
}

// Worker thread: runs one of the application's callbacks; what it throws is
// reported, never let through into the library.
template <typename Call>
inline void Session::Guarded(State& state, std::string_view callback, const Call& call) noexcept
{
#if OLUN_PC_SDK_EXCEPTIONS
    try {
        call();
    } catch (...) {
        Report(state, callback, std::current_exception());
    }
#else
    (void)state;
    (void)callback;
    call();
#endif
}

// Worker thread: what the library handed over is kept or delivered; where
// kept copies cannot be made (no memory), it is dropped rather than thrown
// back into the library.
template <typename Call>
inline void Session::Shielded(const Call& call) noexcept
{
#if OLUN_PC_SDK_EXCEPTIONS
    try {
        call();
    } catch (...) {
    }
#else
    call();
#endif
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

// Worker thread. Nothing is thrown back into the library.
inline void OLUN_CALL Session::OnStatus(const Olun_WChar* code, const Olun_WChar* value) noexcept
{
    Shielded([&] {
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
            if (from_status_viewer(*parsed)) state->viewer = true;
            state->untaken[*parsed] = OwnedText(value_view);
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
        Guarded(*state, "status", [&] {
            state->options.on_status(StatusEntry{*parsed, status_name(*parsed), value_view, code_view});
        });
    });
}

// Worker thread. Nothing is thrown back into the library.
inline void OLUN_CALL Session::OnLog(const Olun_WChar* line) noexcept
{
    Shielded([&] {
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
        if (state->options.on_log) Guarded(*state, "log", [&] { state->options.on_log(text); });
        if (change >= 0 && state->options.on_connection)
            Guarded(*state, "connection", [&] { state->options.on_connection(change == 1); });
    });
}

inline bool Session::queued() const noexcept { return state_ && state_->options.queued; }

inline bool Session::is_open() const
{
    if (!state_) return false;
    std::lock_guard<std::mutex> lock(state_->mutex);
    return !state_->closed;
}

inline bool Session::connected() const { return links().pipe; }

inline Links Session::links() const
{
    if (!state_) return {};
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->LinksLocked();
}

inline bool Session::wait_connected(std::chrono::milliseconds timeout) const
{
    if (!state_) return false;
    State& s = *state_;
    std::unique_lock<std::mutex> lock(s.mutex);
    if (WorkerDepth() == 0) s.changed.wait_for(lock, timeout, [&] { return s.LinksSettled() || s.connected; });
    return s.LinksLocked().pipe;
}

inline Links Session::wait_links(std::chrono::milliseconds timeout) const
{
    if (!state_) return {};
    State& s = *state_;
    std::unique_lock<std::mutex> lock(s.mutex);
    if (WorkerDepth() == 0)
        s.changed.wait_for(lock, timeout, [&] { return s.LinksSettled() || s.LinksLocked().both(); });
    return s.LinksLocked();
}

inline std::optional<OwnedStatusEntry> Session::wait_for_status(Status code, std::chrono::milliseconds timeout)
{
    if (!state_) return std::nullopt;
    State& s = *state_;
    std::unique_lock<std::mutex> lock(s.mutex);
    if (WorkerDepth() == 0) s.changed.wait_for(lock, timeout, [&] { return s.closed || s.untaken.count(code) > 0; });
    const auto found = s.untaken.find(code);
    if (found == s.untaken.end()) return std::nullopt;
    OwnedStatusEntry entry{code, std::move(found->second)};
    s.untaken.erase(found);
    return entry;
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
    // On every way out: polling ends, and what a callback that threw left
    // unhanded goes back to the front of the queue.
    std::size_t count = 0;
    struct PollingGuard {
        State& s;
        std::deque<detail::Item>& batch;
        const std::size_t& count;
        ~PollingGuard()
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.polling = false;
            if (count + 1 < batch.size() && !s.destroyed)
                s.kept.insert(s.kept.begin(),
                              std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(count + 1)),
                              std::make_move_iterator(batch.end()));
        }
    };
    const auto destroyed = [&] {
        std::lock_guard<std::mutex> lock(s.mutex);
        return s.destroyed;
    };

    const PollingGuard guard{s, batch, count};
    for (; count < batch.size(); ++count) {
        if (destroyed()) {
            batch.clear();
            return count;
        }
        const detail::Item& item = batch[count];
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
