// A first session with the Olun PC SDK, in C++: is there a server?
//
//   olun-first-session-cpp [SECONDS]
//
// The same program as first_session.c: Olun_Init's 0 says only that the pipe
// client started, so it waits (up to SECONDS, default 5) for the pipe link's
// "Connect Ready" line and for a first status entry of the status viewer
// before it sends a command. Exit status: 0 when the server answered, 1 when
// the pipe client did not start, 3 when no server answered, 2 for a command
// line it cannot run. Its command line is parsed with CLI11 (header-only).
#include <CLI/CLI.hpp>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "Olun_PC_SDK.h"

namespace {

using Text = std::basic_string<Olun_WChar>;

// What the callbacks touch lives as long as the library: its worker may still
// deliver a line while this program's statics are destroyed at exit.
struct Shared {
    std::mutex lock;
    std::condition_variable changed;
    bool pipeUp = false;    // between "Connect Ready" and "Not Connect"
    bool viewerUp = false;  // a status entry came from the status viewer
    bool hmdAnswered = false;
    Text hmdAnswer;  // status 3011
};
Shared& shared = *new Shared;

// UTF-16 to UTF-8 for printing; a lone surrogate becomes U+FFFD.
std::string Utf8(const Text& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = static_cast<uint16_t>(text[i]);
        const char32_t next = i + 1 < text.size() ? static_cast<uint16_t>(text[i + 1]) : 0;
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
        static const unsigned char kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
        const int length = c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        out += static_cast<char>(kLead[length] | (c >> (6 * (length - 1))));
        for (int k = length - 2; k >= 0; --k) out += static_cast<char>(0x80 | ((c >> (6 * k)) & 0x3F));
    }
    return out;
}

void OLUN_CALL OnStatus(const Olun_WChar* code, const Olun_WChar* value)
{
    const Text codeText(code);
    std::lock_guard<std::mutex> guard(shared.lock);
    // Battery (2102) and the parameter answers (30xx) come through the pipe
    // link; every other code comes from the status viewer.
    if (codeText[0] == '2' && codeText != OLUN_TEXT("2102")) shared.viewerUp = true;
    if (codeText == OLUN_TEXT("3011")) {
        shared.hmdAnswer = value;  // copy: the text dies when the callback returns
        shared.hmdAnswered = true;
    }
    shared.changed.notify_all();
}

void OLUN_CALL OnLog(const Olun_WChar* line)
{
    const Text text(line);
    // Some lines end in a line feed, some do not.
    std::printf("log: %s%s", Utf8(text).c_str(), !text.empty() && text.back() == '\n' ? "" : "\n");
    std::fflush(stdout);
    std::lock_guard<std::mutex> guard(shared.lock);
    if (text == OLUN_TEXT("[TambPipeClient] Connect Ready \n")) shared.pipeUp = true;
    if (text == OLUN_TEXT("[TambPipeClient] Not Connect \n")) shared.pipeUp = false;
    shared.changed.notify_all();
}

const char kUsage[] =
    "Usage: olun-first-session-cpp [SECONDS]\n"
    "\n"
    "Opens a session with the streaming server through the Olun PC SDK and says whether a\n"
    "server answers: it waits up to SECONDS (default 5, at most 3600) for the pipe link's\n"
    "\"Connect Ready\" line and a first status entry, asks the HMD for its parameters, and\n"
    "releases. Exit status: 0 when the server answered, 1 when the pipe client did not\n"
    "start, 3 when no server answered, 2 for a bad command line.\n";

constexpr double kLongestWait = 3600;

int Refuse(const std::string& what)
{
    std::fprintf(stderr, "olun-first-session-cpp: %s (see --help)\n", what.c_str());
    return 2;
}

// 0 (run), 2 (refused, said why) or -1 (--help printed: leave with 0).
int ParseOptions(int argc, char** argv, double* seconds)
{
    CLI::App app("", "olun-first-session-cpp");
    app.set_help_flag("-h,--help");
    CLI::Option* option = app.add_option("SECONDS", *seconds);
    // The text as given, for the messages.
    const auto given = [option] { return option->results().empty() ? std::string() : option->results().front(); };
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(kUsage, stdout);
        return -1;
    } catch (const CLI::ExtrasError&) {
        const std::string first = app.remaining().empty() ? std::string("?") : app.remaining().front();
        return Refuse(first.size() > 1 && first[0] == '-' && !std::isdigit(static_cast<unsigned char>(first[1]))
                          ? "unknown option " + first
                          : "unexpected argument " + first + ": one SECONDS at most");
    } catch (const CLI::ConversionError&) {
        return Refuse("SECONDS must be a number, as 5 or 0.5, not \"" + given() + "\"");
    } catch (const CLI::ParseError& error) {
        return Refuse(error.what());
    }
    // CLI11 reads an empty text as 0.
    if (option->count() > 0 && given().empty()) return Refuse("SECONDS must be a number, as 5 or 0.5, not \"\"");
    // Written so that NaN is refused too.
    if (!(*seconds > 0 && *seconds <= kLongestWait)) {
        return Refuse("SECONDS must be more than 0 and at most " + std::to_string(int(kLongestWait)) + ", not " +
                      given());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    double seconds = 5.0;
    if (const int parsed = ParseOptions(argc, argv, &seconds)) return parsed < 0 ? 0 : parsed;
    const auto timeout = std::chrono::duration<double>(seconds);

    Olun_SetCallbackFunction(&OnStatus, nullptr, &OnLog);  // first, so that the link's lines are seen
    const int32_t init = Olun_Init();                      // returns after a fixed 1000 ms pause
    if (init != 0) {
        std::printf("Olun_Init() = %d: the pipe client did not start (the log line above says why)\n", int(init));
        Olun_Release();
        return 1;
    }
    std::printf("Olun_Init() = 0: the pipe client started; waiting up to %g s for the server\n", seconds);
    {
        std::unique_lock<std::mutex> guard(shared.lock);
        if (!shared.changed.wait_for(guard, timeout, [] { return shared.pipeUp && shared.viewerUp; })) {
            std::printf("no answer: pipe link %s, status viewer %s\n",
                        shared.pipeUp ? "connected" : "without \"Connect Ready\"",
                        shared.viewerUp ? "answering" : "without a status entry");
            std::printf("is the server (olun-emulator) running, with the same OLUN_EMU_DIR as this program?\n");
            guard.unlock();
            Olun_Release();
            return 3;
        }
    }
    std::printf("the pipe link is connected and the status viewer answers\n");

    Olun_QuorGetParameters(OLUN_DEVICE_HMD, OLUN_TEXT(""));  // the answer comes later, as status 3011
    {
        std::unique_lock<std::mutex> guard(shared.lock);
        if (shared.changed.wait_for(guard, timeout, [] { return shared.hmdAnswered; })) {
            std::printf("HMD parameters: %s\n",
                        shared.hmdAnswer.empty() ? "(nothing stored yet)" : Utf8(shared.hmdAnswer).c_str());
        } else {
            std::printf("no answer to the HMD parameter request\n");
        }
    }
    int32_t fps = 0;
    if (Olun_GetStatusValueInt(OLUN_TEXT("2005"), &fps)) std::printf("frame rate: %d\n", int(fps));

    // Olun_Release forgets the callbacks: a line posted just before it may
    // never be delivered, so whatever must be seen is waited for first.
    Olun_Release();
    return 0;
}
