// EmulatorProcess on Windows: the emulator is started with CreateProcessW,
// its standard input and output redirected to anonymous pipes. One thread
// blocks in ReadFile on the output pipe; the end of the process is waited
// for on its handle.
#include "emulator_process.h"

#include <windows.h>

#include <algorithm>

#include "os_helpers.h"
#include "os_helpers_win32.h"

namespace olun::testing {
namespace {

constexpr size_t kKeptErrorOutput = 16 * 1024;

// One argument as the C runtime's command-line parser reads it back.
void AppendQuoted(std::wstring* line, const std::wstring& argument)
{
    if (!line->empty()) line->push_back(L' ');
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        *line += argument;
        return;
    }
    line->push_back(L'"');
    size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled, and the quote escaped.
        line->append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        line->push_back(c);
    }
    line->append(2 * backslashes, L'\\');
    line->push_back(L'"');
}

void CloseIfOpen(HANDLE* handle)
{
    if (*handle != nullptr && *handle != INVALID_HANDLE_VALUE) CloseHandle(*handle);
    *handle = nullptr;
}

// Children inherit every inheritable handle at the moment they are made.
// The ends meant for one child are inheritable only while it is being made,
// so that no other child holds them open (which would keep its output pipe
// from ever reporting the end).
std::mutex g_spawnMutex;

}  // namespace

EmulatorProcess::EmulatorProcess(std::vector<std::string> arguments, std::string executable, std::string dir)
    : executable_(NativePath(executable.empty() ? std::string(OLUN_EMULATOR_PATH) : std::move(executable))),
      arguments_(std::move(arguments))
{
    if (!UsePrivateDir(dir)) return;
    ready_ = Start();
}

bool EmulatorProcess::Spawn()
{
    HANDLE childInput = nullptr, input = nullptr, output = nullptr, childOutput = nullptr, childError = nullptr,
           errors = nullptr;
    if (!CreatePipe(&childInput, &input, nullptr, 0)) return false;
    if (!CreatePipe(&output, &childOutput, nullptr, 0)) {
        CloseIfOpen(&childInput);
        CloseIfOpen(&input);
        return false;
    }
    if (!CreatePipe(&errors, &childError, nullptr, 0)) {
        for (HANDLE* h : {&childInput, &input, &output, &childOutput}) CloseIfOpen(h);
        return false;
    }

    std::wstring commandLine;
    AppendQuoted(&commandLine, WideFromUtf8(executable_));
    for (const auto& a : arguments_) AppendQuoted(&commandLine, WideFromUtf8(a));
    // Without this the emulator would outlive a test process that crashed.
    AppendQuoted(&commandLine, L"--exit-on-eof");

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childInput;
    startup.hStdOutput = childOutput;
    startup.hStdError = childError;
    PROCESS_INFORMATION info{};
    BOOL started;
    {
        std::lock_guard<std::mutex> lock(g_spawnMutex);
        for (HANDLE h : {childInput, childOutput, childError})
            if (h != nullptr) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        started = CreateProcessW(WideFromUtf8(executable_).c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0,
                                 nullptr, nullptr, &startup, &info);
        for (HANDLE h : {childInput, childOutput, childError})
            if (h != nullptr) SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
    }
    CloseIfOpen(&childInput);
    CloseIfOpen(&childOutput);
    CloseIfOpen(&childError);
    if (!started) {
        CloseIfOpen(&input);
        CloseIfOpen(&output);
        CloseIfOpen(&errors);
        return false;
    }
    CloseHandle(info.hThread);
    process_ = info.hProcess;
    pid_ = static_cast<pid_t>(info.dwProcessId);
    input_ = input;
    // Both block in ReadFile until the emulator writes or its end of the
    // pipe closes (it exited or was ended).
    reader_ = std::thread([this, output] {
        std::string pending;
        char buffer[4096];
        for (;;) {
            DWORD n = 0;
            if (!ReadFile(output, buffer, sizeof buffer, &n, nullptr) || n == 0) break;
            Collect(buffer, n, &pending);
        }
        CloseHandle(output);
        MarkEnded();
    });
    // What the emulator says on standard error is kept (a bounded part) and
    // passed on to ours.
    errorReader_ = std::thread([this, errors] {
        char buffer[4096];
        const HANDLE ours = GetStdHandle(STD_ERROR_HANDLE);
        for (;;) {
            DWORD n = 0;
            if (!ReadFile(errors, buffer, sizeof buffer, &n, nullptr) || n == 0) break;
            DWORD written = 0;
            if (ours != nullptr && ours != INVALID_HANDLE_VALUE) WriteFile(ours, buffer, n, &written, nullptr);
            std::lock_guard<std::mutex> lock(mutex_);
            if (errorOutput_.size() < kKeptErrorOutput)
                errorOutput_.append(buffer, std::min(static_cast<size_t>(n), kKeptErrorOutput - errorOutput_.size()));
        }
        CloseHandle(errors);
    });
    return true;
}

void EmulatorProcess::Reap(bool force)
{
    if (process_ == nullptr) return;
    if (force) TerminateProcess(process_, 1);
    // Closing its input makes the emulator quit (--exit-on-eof).
    HANDLE input = input_;
    CloseIfOpen(&input);
    input_ = nullptr;
    if (WaitForSingleObject(process_, 5000) != WAIT_OBJECT_0) {
        TerminateProcess(process_, 1);
        WaitForSingleObject(process_, INFINITE);
    }
    CloseHandle(process_);
    process_ = nullptr;
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
    if (errorReader_.joinable()) errorReader_.join();
}

bool EmulatorProcess::Send(const std::string& command)
{
    if (input_ == nullptr) return false;
    const std::string line = command + "\n";
    size_t done = 0;
    while (done < line.size()) {
        DWORD n = 0;
        if (!WriteFile(input_, line.data() + done, static_cast<DWORD>(line.size() - done), &n, nullptr) || n == 0)
            return false;
        done += n;
    }
    return true;
}

}  // namespace olun::testing
