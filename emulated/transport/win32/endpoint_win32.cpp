// Win32 endpoints: named pipes in byte mode with overlapped I/O. Every wait
// is on the operation's event and the object's interrupt event, so nothing
// polls and Interrupt ends a blocked call at once.
//
// Both ends make sure the other runs under the same user: the server creates
// its pipe with this user as owner and as the only one allowed in, refuses
// clients from other machines and checks each client's process; the client
// checks the server's process and lets the server only identify it, never
// act in its name.
//
// With OLUN_EMU_DIR set, every pipe name gets a suffix made from that
// directory, so that the emulators of tests running side by side in one
// Wine prefix or Windows session never meet.
#include "transport/endpoint.h"

#include <windows.h>
#include <sddl.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "platform/utf.h"

namespace olun::ep {
namespace {

constexpr DWORD kWin32PipeBufferSize = 64 * 1024;
constexpr size_t kWin32LongestSuffix = 48;

std::string Win32ErrorText(const char* what, DWORD error)
{
    wchar_t* message = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, error, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    std::wstring text = length != 0 && message != nullptr ? std::wstring(message, length) : std::wstring();
    if (message != nullptr) LocalFree(message);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
    return std::string(what) + ": " + (text.empty() ? "error " + std::to_string(error) : utf::WideToUtf8(text)) + " (" +
           std::to_string(error) + ")";
}

// The value of OLUN_EMU_DIR, empty when unset.
std::wstring Win32Override()
{
    const std::wstring name = utf::WideFromUtf8(kDirectoryVariable);
    const DWORD size = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
    if (size == 0) return {};
    std::wstring value(size, L'\0');
    const DWORD length = GetEnvironmentVariableW(name.c_str(), value.data(), size);
    if (length == 0 || length >= size) return {};
    value.resize(length);
    return value;
}

bool Win32IsAbsolute(const std::wstring& path)
{
    const auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
    if (path.size() >= 3 && ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
        path[1] == L':' && separator(path[2]))
        return true;
    return path.size() >= 3 && separator(path[0]) && separator(path[1]);
}

// "@<readable tail of the directory>-<hash of all of it>": the tail helps a
// person match a pipe to a test, the hash keeps two directories whose tails
// read alike apart.
std::string Win32OverrideSuffix(const std::wstring& dir)
{
    uint64_t hash = 14695981039346656037ULL;  // FNV-1a over the UTF-16 units
    for (const wchar_t unit : dir) {
        hash ^= static_cast<uint16_t>(unit);
        hash *= 1099511628211ULL;
    }
    std::string tail;
    for (const wchar_t unit : dir) {
        const bool plain = (unit >= L'A' && unit <= L'Z') || (unit >= L'a' && unit <= L'z') ||
                           (unit >= L'0' && unit <= L'9') || unit == L'.' || unit == L'-' || unit == L'_';
        tail.push_back(plain ? static_cast<char>(unit) : '_');
    }
    if (tail.size() > kWin32LongestSuffix) tail.erase(0, tail.size() - kWin32LongestSuffix);
    char hex[17];
    for (int i = 0; i < 16; ++i) hex[i] = "0123456789abcdef"[(hash >> (60 - 4 * i)) & 0xF];
    hex[16] = 0;
    return "@" + tail + "-" + hex;
}

// The pipe's full name for an endpoint name, or false with `*error`.
bool Win32PipePath(const std::string& name, std::wstring* path, std::string* error)
{
    static const char kPrefix[] = "\\\\.\\pipe\\";
    const size_t prefix = sizeof kPrefix - 1;
    bool valid = name.compare(0, prefix, kPrefix) == 0 && name.size() > prefix && name.size() <= prefix + 64;
    for (size_t i = prefix; valid && i < name.size(); ++i) {
        const char c = name[i];
        valid = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
                c == '-';
    }
    if (!valid) {
        *error = "not an endpoint name: \"" + name + "\"";
        return false;
    }
    if (EndpointDirectory(error).empty()) return false;
    const std::wstring dir = Win32Override();
    *path = utf::WideFromUtf8(dir.empty() ? name : name + Win32OverrideSuffix(dir));
    return true;
}

// The user this process runs as.
bool Win32ProcessUser(HANDLE process, std::vector<uint8_t>* user)
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return false;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    bool ok = false;
    if (size != 0) {
        user->assign(size, 0);
        ok = GetTokenInformation(token, TokenUser, user->data(), size, &size) != 0;
    }
    CloseHandle(token);
    return ok;
}

PSID Win32Sid(std::vector<uint8_t>& user) { return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid; }

// The peer process on the other end of `pipe` must run as this user.
bool Win32PeerIsSelf(HANDLE pipe, bool peerIsClient, std::string* reason)
{
    ULONG pid = 0;
    const BOOL known = peerIsClient ? GetNamedPipeClientProcessId(pipe, &pid) : GetNamedPipeServerProcessId(pipe, &pid);
    if (!known) {
        *reason = Win32ErrorText("cannot tell the peer's process", GetLastError());
        return false;
    }
    std::vector<uint8_t> self;
    std::vector<uint8_t> peer;
    if (!Win32ProcessUser(GetCurrentProcess(), &self)) {
        *reason = Win32ErrorText("cannot read this process's user", GetLastError());
        return false;
    }
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) {
        *reason = Win32ErrorText(("cannot open peer process " + std::to_string(pid)).c_str(), GetLastError());
        return false;
    }
    const bool read = Win32ProcessUser(process, &peer);
    const DWORD readError = GetLastError();
    CloseHandle(process);
    if (!read) {
        *reason = Win32ErrorText(("cannot read the user of peer process " + std::to_string(pid)).c_str(), readError);
        return false;
    }
    if (!EqualSid(Win32Sid(self), Win32Sid(peer))) {
        *reason = "peer process " + std::to_string(pid) + " runs as another user";
        return false;
    }
    return true;
}

// Owner and sole user of the pipe: the user this process runs as.
class Win32PipeSecurity {
public:
    bool Make(std::string* error)
    {
        std::vector<uint8_t> user;
        if (!Win32ProcessUser(GetCurrentProcess(), &user)) {
            *error = Win32ErrorText("cannot read this process's user", GetLastError());
            return false;
        }
        wchar_t* sid = nullptr;
        if (!ConvertSidToStringSidW(Win32Sid(user), &sid)) {
            *error = Win32ErrorText("cannot format this process's user", GetLastError());
            return false;
        }
        const std::wstring sddl = L"O:" + std::wstring(sid) + L"D:P(A;;GA;;;" + sid + L")";
        LocalFree(sid);
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor_,
                                                                  nullptr)) {
            *error = Win32ErrorText("cannot build the pipe's security descriptor", GetLastError());
            return false;
        }
        attributes_.nLength = sizeof attributes_;
        attributes_.lpSecurityDescriptor = descriptor_;
        attributes_.bInheritHandle = FALSE;
        return true;
    }
    ~Win32PipeSecurity()
    {
        if (descriptor_ != nullptr) LocalFree(descriptor_);
    }
    SECURITY_ATTRIBUTES* Attributes() { return &attributes_; }

private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{};
};

class Win32Event {
public:
    explicit Win32Event(bool manualReset) : handle_(CreateEventW(nullptr, manualReset, FALSE, nullptr)) {}
    ~Win32Event()
    {
        if (handle_ != nullptr) CloseHandle(handle_);
    }
    Win32Event(const Win32Event&) = delete;
    Win32Event& operator=(const Win32Event&) = delete;
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

enum class Win32Wait { kDone, kInterrupted, kTimedOut, kFailed };

// Runs one overlapped operation that `start` began: waits for its event or
// `interrupt`, for up to `timeoutMs` (negative: no limit). An operation that
// is left unfinished is cancelled and waited for, since the OVERLAPPED it
// writes lives on the caller's stack. `*bytes` and `*error` tell how it
// ended.
Win32Wait Win32Complete(HANDLE handle, OVERLAPPED* overlapped, BOOL started, HANDLE interrupt, int timeoutMs,
                        DWORD* bytes, DWORD* error)
{
    *bytes = 0;
    *error = ERROR_SUCCESS;
    if (!started) {
        *error = GetLastError();
        if (*error != ERROR_IO_PENDING) return Win32Wait::kFailed;
        const HANDLE waits[2] = {overlapped->hEvent, interrupt};
        const DWORD waited = WaitForMultipleObjects(2, waits, FALSE,
                                                    timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
        if (waited != WAIT_OBJECT_0) {
            CancelIoEx(handle, overlapped);
            DWORD ignored = 0;
            GetOverlappedResult(handle, overlapped, &ignored, TRUE);
            if (waited == WAIT_OBJECT_0 + 1) return Win32Wait::kInterrupted;
            if (waited == WAIT_TIMEOUT) return Win32Wait::kTimedOut;
            *error = GetLastError();
            return Win32Wait::kFailed;
        }
    }
    if (!GetOverlappedResult(handle, overlapped, bytes, FALSE)) {
        *error = GetLastError();
        return Win32Wait::kFailed;
    }
    return Win32Wait::kDone;
}

bool Win32IsClosedError(DWORD error)
{
    return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_NO_DATA;
}

// The outgoing buffer of a stream with queued output: bytes [start, end)
// of `data` wait for the peer, the first `inFlight` of them in an
// overlapped write that has not finished. Guarded by `mutex`.
struct Win32Output {
    std::mutex mutex;
    std::unique_ptr<uint8_t[]> data;
    size_t capacity = 0;
    size_t start = 0;
    size_t end = 0;
    size_t inFlight = 0;
    IoStatus broken = IoStatus::kOk;
    OVERLAPPED overlapped{};
    Win32Event done{true};
    // Tells a Read in progress that a write is now in flight.
    Win32Event kick{false};
};

class Win32PipeStream final : public Stream {
public:
    explicit Win32PipeStream(HANDLE pipe) : pipe_(pipe) {}
    ~Win32PipeStream() override
    {
        CancelIoEx(pipe_, nullptr);
        if (output_ && output_->inFlight != 0) {
            // The system writes the OVERLAPPED and reads the bytes until the
            // cancelled write has ended.
            DWORD ignored = 0;
            GetOverlappedResult(pipe_, &output_->overlapped, &ignored, TRUE);
        }
        CloseHandle(pipe_);
    }

    bool Ready() const { return readDone_.get() && writeDone_.get() && interrupt_.get(); }

    IoStatus Read(uint8_t* buffer, size_t capacity, size_t* got, int timeoutMs) override
    {
        *got = 0;
        if (interrupted_.load()) return IoStatus::kInterrupted;
        if (capacity == 0) return IoStatus::kOk;
        const ULONGLONG deadline = timeoutMs < 0 ? 0 : GetTickCount64() + static_cast<ULONGLONG>(timeoutMs);
        OVERLAPPED overlapped{};
        overlapped.hEvent = readDone_.get();
        const DWORD chunk = capacity > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(capacity);
        const BOOL started = ReadFile(pipe_, buffer, chunk, nullptr, &overlapped);
        DWORD bytes = 0;
        DWORD error = 0;
        const Win32Wait waited = output_
                                     ? ReadWhileSending(&overlapped, started, deadline, timeoutMs < 0, &bytes, &error)
                                     : Win32Complete(pipe_, &overlapped, started, interrupt_.get(), timeoutMs, &bytes,
                                                     &error);
        switch (waited) {
        case Win32Wait::kInterrupted: return IoStatus::kInterrupted;
        case Win32Wait::kTimedOut: return IoStatus::kTimedOut;
        case Win32Wait::kFailed: return Win32IsClosedError(error) ? IoStatus::kClosed : IoStatus::kFailed;
        case Win32Wait::kDone: break;
        }
        if (bytes == 0) return IoStatus::kClosed;
        *got = bytes;
        return IoStatus::kOk;
    }

    IoStatus Write(const uint8_t* data, size_t size, int timeoutMs) override
    {
        std::lock_guard<std::mutex> lock(writeMutex_);
        const ULONGLONG deadline = timeoutMs < 0 ? 0 : GetTickCount64() + static_cast<ULONGLONG>(timeoutMs);
        size_t done = 0;
        while (done < size) {
            if (interrupted_.load()) return IoStatus::kInterrupted;
            // Past the deadline a write is still tried, without waiting: a
            // time-out of 0 writes what fits at once.
            int left = -1;
            if (timeoutMs >= 0) {
                const ULONGLONG now = GetTickCount64();
                left = now >= deadline ? 0 : static_cast<int>(deadline - now);
            }
            OVERLAPPED overlapped{};
            overlapped.hEvent = writeDone_.get();
            const size_t rest = size - done;
            const DWORD chunk = rest > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(rest);
            const BOOL started = WriteFile(pipe_, data + done, chunk, nullptr, &overlapped);
            DWORD bytes = 0;
            DWORD error = 0;
            switch (Win32Complete(pipe_, &overlapped, started, interrupt_.get(), left, &bytes, &error)) {
            case Win32Wait::kInterrupted: return IoStatus::kInterrupted;
            case Win32Wait::kTimedOut: return IoStatus::kTimedOut;
            case Win32Wait::kFailed: return Win32IsClosedError(error) ? IoStatus::kClosed : IoStatus::kFailed;
            case Win32Wait::kDone: break;
            }
            if (bytes == 0 && left == 0) return IoStatus::kTimedOut;
            done += bytes;
        }
        return IoStatus::kOk;
    }

    void Interrupt() override
    {
        interrupted_.store(true);
        SetEvent(interrupt_.get());
    }

    bool QueueOutput(size_t capacity) override
    {
        if (output_) return false;
        auto output = std::make_unique<Win32Output>();
        output->data.reset(new (std::nothrow) uint8_t[capacity]);
        if (!output->data || !output->done.get() || !output->kick.get()) return false;
        output->capacity = capacity;
        output_ = std::move(output);
        return true;
    }

    IoStatus Queue(size_t size, Fill fill, const void* context) override
    {
        if (interrupted_.load()) return IoStatus::kInterrupted;
        if (!output_) return IoStatus::kFailed;
        Win32Output& out = *output_;
        std::lock_guard<std::mutex> lock(out.mutex);
        if (out.broken != IoStatus::kOk) return out.broken;
        if (out.capacity - out.end < size) {
            // The bytes of a write in flight must stay where they are.
            if (out.inFlight != 0 || out.capacity - (out.end - out.start) < size) return IoStatus::kFull;
            memmove(out.data.get(), out.data.get() + out.start, out.end - out.start);
            out.end -= out.start;
            out.start = 0;
        }
        fill(out.data.get() + out.end, context);
        out.end += size;
        if (out.inFlight != 0) return IoStatus::kOk;  // goes out after the write in flight
        const IoStatus sent = StartWriteLocked(out);
        if (sent == IoStatus::kOk && out.inFlight != 0) SetEvent(out.kick.get());
        return sent;
    }

private:
    // Writes what waits until a write stays in flight or nothing is left.
    // Output lock held.
    IoStatus StartWriteLocked(Win32Output& out)
    {
        while (out.start != out.end && out.inFlight == 0) {
            out.overlapped = OVERLAPPED{};
            out.overlapped.hEvent = out.done.get();
            const size_t rest = out.end - out.start;
            const DWORD chunk = rest > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(rest);
            if (!WriteFile(pipe_, out.data.get() + out.start, chunk, nullptr, &out.overlapped)) {
                const DWORD error = GetLastError();
                if (error == ERROR_IO_PENDING) {
                    out.inFlight = chunk;
                    return IoStatus::kOk;
                }
                out.broken = Win32IsClosedError(error) ? IoStatus::kClosed : IoStatus::kFailed;
                return out.broken;
            }
            DWORD bytes = 0;
            if (!GetOverlappedResult(pipe_, &out.overlapped, &bytes, FALSE)) {
                out.broken = Win32IsClosedError(GetLastError()) ? IoStatus::kClosed : IoStatus::kFailed;
                return out.broken;
            }
            out.start += bytes;
        }
        if (out.start == out.end) out.start = out.end = 0;
        return IoStatus::kOk;
    }

    // The write in flight has ended: takes its bytes off and starts the
    // next one.
    void FinishWrite()
    {
        Win32Output& out = *output_;
        std::lock_guard<std::mutex> lock(out.mutex);
        if (out.inFlight == 0) return;
        DWORD bytes = 0;
        if (!GetOverlappedResult(pipe_, &out.overlapped, &bytes, FALSE)) {
            const DWORD error = GetLastError();
            if (error == ERROR_IO_INCOMPLETE) return;
            out.inFlight = 0;
            out.broken = Win32IsClosedError(error) ? IoStatus::kClosed : IoStatus::kFailed;
            return;
        }
        out.inFlight = 0;
        out.start += bytes;
        if (out.start != out.end && out.start != 0) {
            memmove(out.data.get(), out.data.get() + out.start, out.end - out.start);
            out.end -= out.start;
            out.start = 0;
        }
        StartWriteLocked(out);
    }

    // Waits for the read that `started` began, as Win32Complete does, and
    // meanwhile finishes the queued writes as they end.
    Win32Wait ReadWhileSending(OVERLAPPED* overlapped, BOOL started, ULONGLONG deadline, bool forever, DWORD* bytes,
                               DWORD* error)
    {
        *bytes = 0;
        *error = ERROR_SUCCESS;
        if (!started) {
            *error = GetLastError();
            if (*error != ERROR_IO_PENDING) return Win32Wait::kFailed;
            for (;;) {
                bool writing = false;
                {
                    std::lock_guard<std::mutex> lock(output_->mutex);
                    writing = output_->inFlight != 0;
                }
                const HANDLE waits[4] = {overlapped->hEvent, interrupt_.get(), output_->kick.get(),
                                         output_->done.get()};
                DWORD timeout = INFINITE;
                if (!forever) {
                    const ULONGLONG now = GetTickCount64();
                    timeout = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
                }
                const DWORD waited = WaitForMultipleObjects(writing ? 4 : 3, waits, FALSE, timeout);
                if (waited == WAIT_OBJECT_0) break;
                if (waited == WAIT_OBJECT_0 + 2) continue;
                if (waited == WAIT_OBJECT_0 + 3) {
                    FinishWrite();
                    continue;
                }
                CancelIoEx(pipe_, overlapped);
                DWORD ignored = 0;
                GetOverlappedResult(pipe_, overlapped, &ignored, TRUE);
                if (waited == WAIT_OBJECT_0 + 1) return Win32Wait::kInterrupted;
                if (waited == WAIT_TIMEOUT) return Win32Wait::kTimedOut;
                *error = GetLastError();
                return Win32Wait::kFailed;
            }
        }
        if (!GetOverlappedResult(pipe_, overlapped, bytes, FALSE)) {
            *error = GetLastError();
            return Win32Wait::kFailed;
        }
        // Reads that complete at once never wait: look at the write here.
        if (WaitForSingleObject(output_->done.get(), 0) == WAIT_OBJECT_0) FinishWrite();
        return Win32Wait::kDone;
    }

    const HANDLE pipe_;
    Win32Event readDone_{true};
    Win32Event writeDone_{true};
    Win32Event interrupt_{true};
    std::atomic<bool> interrupted_{false};
    std::mutex writeMutex_;
    std::unique_ptr<Win32Output> output_;
};

constexpr DWORD kWin32PipeMode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;

class Win32PipeListener final : public Listener {
public:
    explicit Win32PipeListener(std::wstring path) : path_(std::move(path)) {}
    ~Win32PipeListener() override
    {
        // The name goes once no instance of it is open: this one, and those
        // of the streams handed out, which their owners close.
        if (next_ != INVALID_HANDLE_VALUE) CloseHandle(next_);
    }

    // Makes the instance the next client connects to. The first one is made
    // with FILE_FLAG_FIRST_PIPE_INSTANCE: when the name exists already, a
    // live server (of any user) holds it, and this fails.
    bool MakeInstance(bool first, std::string* error)
    {
        if (first && !security_.Make(error)) return false;
        DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
        if (first) openMode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
        next_ = CreateNamedPipeW(path_.c_str(), openMode, kWin32PipeMode, PIPE_UNLIMITED_INSTANCES,
                                 kWin32PipeBufferSize, kWin32PipeBufferSize, 0, security_.Attributes());
        if (next_ == INVALID_HANDLE_VALUE) {
            const DWORD code = GetLastError();
            if (first && (code == ERROR_ACCESS_DENIED || code == ERROR_PIPE_BUSY))
                *error = "another server already listens on " + utf::WideToUtf8(path_);
            else
                *error = Win32ErrorText(("cannot create pipe " + utf::WideToUtf8(path_)).c_str(), code);
            return false;
        }
        return true;
    }

    bool Ready() const { return connected_.get() && interrupt_.get(); }

    IoStatus Accept(std::unique_ptr<Stream>* stream, std::string* reason) override
    {
        if (interrupted_.load()) return IoStatus::kInterrupted;
        if (next_ == INVALID_HANDLE_VALUE && !MakeInstance(false, reason)) {
            // Out of resources: wait for a wake-up rather than spinning on
            // the same error.
            WaitForSingleObject(interrupt_.get(), 100);
            return interrupted_.load() ? IoStatus::kInterrupted : IoStatus::kFailed;
        }
        OVERLAPPED overlapped{};
        overlapped.hEvent = connected_.get();
        const BOOL started = ConnectNamedPipe(next_, &overlapped);
        Win32Wait waited = Win32Wait::kDone;
        DWORD error = ERROR_SUCCESS;
        if (started || GetLastError() != ERROR_PIPE_CONNECTED) {  // else the client came before the call
            DWORD bytes = 0;
            waited = Win32Complete(next_, &overlapped, started, interrupt_.get(), -1, &bytes, &error);
        }
        if (waited == Win32Wait::kInterrupted) return IoStatus::kInterrupted;
        HANDLE pipe = next_;
        next_ = INVALID_HANDLE_VALUE;
        if (waited != Win32Wait::kDone) {
            // A client that came and went before the connection was made.
            CloseHandle(pipe);
            *reason = Win32ErrorText("accept", error);
            return IoStatus::kFailed;
        }
        // The next instance is made at once, so that a client coming now does
        // not find the name gone.
        std::string ignored;
        MakeInstance(false, &ignored);
        if (!Win32PeerIsSelf(pipe, true, reason)) {
            DisconnectNamedPipe(pipe);
            CloseHandle(pipe);
            return IoStatus::kFailed;
        }
        auto made = std::make_unique<Win32PipeStream>(pipe);
        if (!made->Ready()) {
            *reason = Win32ErrorText("cannot create the stream's events", GetLastError());
            return IoStatus::kFailed;
        }
        *stream = std::move(made);
        return IoStatus::kOk;
    }

    void Interrupt() override
    {
        interrupted_.store(true);
        SetEvent(interrupt_.get());
    }

private:
    const std::wstring path_;
    Win32PipeSecurity security_;
    HANDLE next_ = INVALID_HANDLE_VALUE;
    Win32Event connected_{true};
    Win32Event interrupt_{true};
    std::atomic<bool> interrupted_{false};
};

class Win32EndpointLock final : public EndpointLock {
public:
    explicit Win32EndpointLock(HANDLE mutex) : mutex_(mutex) {}
    ~Win32EndpointLock() override { CloseHandle(mutex_); }

private:
    const HANDLE mutex_;
};

}  // namespace

// Named pipes live in the machine's pipe namespace, not in a directory: with
// no override that namespace is the answer. An override names a real
// directory (created when missing), which tests use for their other files,
// and moves the pipe names (see Win32OverrideSuffix).
std::string EndpointDirectory(std::string* error)
{
    const std::wstring dir = Win32Override();
    if (dir.empty()) return "\\\\.\\pipe";
    if (!Win32IsAbsolute(dir)) {
        *error = std::string(kDirectoryVariable) + " must be an absolute path, not \"" + utf::WideToUtf8(dir) + "\"";
        return {};
    }
    if (!CreateDirectoryW(dir.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        *error = Win32ErrorText(("cannot create endpoint directory " + utf::WideToUtf8(dir)).c_str(), GetLastError());
        return {};
    }
    const DWORD attributes = GetFileAttributesW(dir.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        *error = "endpoint directory " + utf::WideToUtf8(dir) + " is not a directory";
        return {};
    }
    return utf::WideToUtf8(dir);
}

std::string EndpointLocation(const std::string& name, std::string* error)
{
    std::wstring path;
    if (!Win32PipePath(name, &path, error)) return {};
    return utf::WideToUtf8(path);
}

// The mutex object lives while a handle to it is open, so a server that
// died leaves nothing behind that could keep the next one out.
std::unique_ptr<EndpointLock> LockEndpoints(std::string* error)
{
    const std::string dir = EndpointDirectory(error);
    if (dir.empty()) return nullptr;
    const std::wstring override = Win32Override();
    const std::wstring name = utf::WideFromUtf8("Local\\olun-emulator" +
                                                (override.empty() ? std::string() : Win32OverrideSuffix(override)));
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
    if (mutex == nullptr) {
        *error = Win32ErrorText(("cannot create the lock " + utf::WideToUtf8(name)).c_str(), GetLastError());
        return nullptr;
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        *error = "another server already serves " + dir + " (it holds " + utf::WideToUtf8(name) + ")";
        return nullptr;
    }
    return std::make_unique<Win32EndpointLock>(mutex);
}

std::unique_ptr<Listener> Listen(const std::string& name, std::string* error)
{
    std::wstring path;
    if (!Win32PipePath(name, &path, error)) return nullptr;
    auto listener = std::make_unique<Win32PipeListener>(path);
    if (!listener->Ready()) {
        *error = Win32ErrorText("cannot create the listener's events", GetLastError());
        return nullptr;
    }
    if (!listener->MakeInstance(true, error)) return nullptr;
    return listener;
}

std::unique_ptr<Stream> Connect(const std::string& name, std::string* error)
{
    std::wstring path;
    if (!Win32PipePath(name, &path, error)) return nullptr;
    // Identification only: the server may learn who connects, but cannot act
    // as this user.
    HANDLE pipe = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND)
            *error = "nobody listens on " + utf::WideToUtf8(path);
        else if (code == ERROR_PIPE_BUSY)
            *error = "server busy on " + utf::WideToUtf8(path);
        else
            *error = Win32ErrorText(("connect " + utf::WideToUtf8(path)).c_str(), code);
        return nullptr;
    }
    if (!Win32PeerIsSelf(pipe, false, error)) {
        CloseHandle(pipe);
        return nullptr;
    }
    auto stream = std::make_unique<Win32PipeStream>(pipe);
    if (!stream->Ready()) {
        *error = Win32ErrorText("cannot create the stream's events", GetLastError());
        return nullptr;
    }
    return stream;
}

}  // namespace olun::ep
