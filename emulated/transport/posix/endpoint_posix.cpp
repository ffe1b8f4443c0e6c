// POSIX endpoints: Unix-domain stream sockets in a private directory, with
// the peer's user checked on both sides. Each stream and listener owns a
// wake-up event that Interrupt sets; every wait is a poll on the socket and
// that event (and, for a stream with queued output, a second one through
// which a sender tells the Read in progress that bytes wait). What this
// takes from Linux is in endpoint_linux.h.
#include "transport/endpoint.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <new>

#include "transport/posix/endpoint_linux.h"

namespace olun::ep {
namespace {

std::string ErrnoText(const char* what, int error) { return std::string(what) + ": " + strerror(error); }

int64_t PosixNowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Remaining milliseconds until `deadline` for poll (-1: no deadline).
int PosixRemaining(int64_t deadline)
{
    if (deadline < 0) return -1;
    const int64_t left = deadline - PosixNowMs();
    return left <= 0 ? 0 : static_cast<int>(left);
}

bool PosixPeerIsSelf(int fd, std::string* reason)
{
    uid_t peer = 0;
    if (!LinuxPeerUser(fd, &peer)) {
        *reason = ErrnoText("cannot read the peer's credentials", errno);
        return false;
    }
    if (peer != geteuid()) {
        *reason = "peer runs as user " + std::to_string(peer) + ", not as user " + std::to_string(geteuid());
        return false;
    }
    return true;
}

// The parent of `path` ("/" for "/x"), or empty for "/" itself.
std::string PosixParent(const std::string& path)
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (p == "/") return {};
    const size_t slash = p.rfind('/');
    return slash == 0 ? "/" : p.substr(0, slash);
}

// Checks `at` and every directory above it for PosixCheckAncestors;
// messages name `dir`, the endpoint directory.
bool PosixCheckChain(std::string at, const std::string& dir, std::string* error)
{
    for (; !at.empty(); at = PosixParent(at)) {
        struct stat st {};
        if (lstat(at.c_str(), &st) != 0) {
            *error = ErrnoText(("endpoint directory " + dir + ": " + at).c_str(), errno);
            return false;
        }
        if (st.st_uid != geteuid() && st.st_uid != 0) {
            *error = "endpoint directory " + dir + " lies in " + at + ", which belongs to user " +
                     std::to_string(st.st_uid);
            return false;
        }
        if (S_ISLNK(st.st_mode)) continue;
        if (!S_ISDIR(st.st_mode)) {
            *error = "endpoint directory " + dir + ": " + at + " is not a directory";
            return false;
        }
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX)) {
            *error = "endpoint directory " + dir + " lies in " + at +
                     ", which other users can write, without the sticky bit";
            return false;
        }
    }
    return true;
}

// Every directory above an endpoint directory, up to "/", must leave nobody
// but this user and root a way to rename or replace what lies below it: each
// is owned by this user or root, and one that others may write is sticky (as
// /tmp is), where only an entry's owner, checked one level down, can move
// that entry. Symbolic links on the way are owned by this user or root too,
// and the directories they lead through are checked the same way.
bool PosixCheckAncestors(const std::string& dir, std::string* error)
{
    const std::string parent = PosixParent(dir);
    if (parent.empty()) return true;
    if (!PosixCheckChain(parent, dir, error)) return false;
    char resolved[PATH_MAX];
    if (realpath(parent.c_str(), resolved) == nullptr) {
        *error = ErrnoText(("endpoint directory " + dir + ": " + parent).c_str(), errno);
        return false;
    }
    return parent == resolved || PosixCheckChain(resolved, dir, error);
}

// A directory is fit to hold endpoints when it is a real directory owned by
// us that nobody else can write, below directories that let nobody else
// rename it (PosixCheckAncestors).
bool PosixCheckDirectory(const std::string& dir, std::string* error)
{
    if (!PosixCheckAncestors(dir, error)) return false;
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0) {
        *error = ErrnoText(("endpoint directory " + dir).c_str(), errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *error = "endpoint directory " + dir + " is not a directory";
        return false;
    }
    if (st.st_uid != geteuid()) {
        *error = "endpoint directory " + dir + " belongs to user " + std::to_string(st.st_uid) + ", not to user " +
                 std::to_string(geteuid());
        return false;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        *error = "endpoint directory " + dir + " is writable by other users";
        return false;
    }
    return true;
}

bool PosixNameToSocketFile(const std::string& name, std::string* file, std::string* error)
{
    static const char kPrefix[] = "\\\\.\\pipe\\";
    const size_t prefix = sizeof kPrefix - 1;
    if (name.compare(0, prefix, kPrefix) != 0 || name.size() == prefix || name.size() > prefix + 64) {
        *error = "not an endpoint name: \"" + name + "\"";
        return false;
    }
    for (size_t i = prefix; i < name.size(); ++i) {
        const char c = name[i];
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '.' || c == '-';
        if (!ok) {
            *error = "not an endpoint name: \"" + name + "\"";
            return false;
        }
    }
    *file = "pipe-" + name.substr(prefix);
    return true;
}

bool PosixAddress(const std::string& name, sockaddr_un* address, std::string* path, std::string* error)
{
    std::string file;
    if (!PosixNameToSocketFile(name, &file, error)) return false;
    const std::string dir = EndpointDirectory(error);
    if (dir.empty()) return false;
    *path = dir + "/" + file;
    if (path->size() >= sizeof address->sun_path) {
        *error = "endpoint path too long for a Unix socket: " + *path;
        return false;
    }
    memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    memcpy(address->sun_path, path->c_str(), path->size() + 1);
    return true;
}

// The event through which Interrupt wakes the waits of a stream or a
// listener, and the flag that makes every later call return kInterrupted.
class Wakeup {
public:
    explicit Wakeup(int fd) : fd_(fd) {}
    ~Wakeup() { close(fd_); }
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    int fd() const { return fd_; }
    bool IsSet() const { return set_.load(); }
    void Set()
    {
        set_.store(true);
        LinuxSignalEvent(fd_);
    }

private:
    const int fd_;
    std::atomic<bool> set_{false};
};

// A descriptor for a Wakeup, or -1 with `*error` set.
int NewWakeupFd(std::string* error)
{
    const int fd = LinuxNewEvent();
    if (fd < 0) *error = ErrnoText("eventfd", errno);
    return fd;
}

// The outgoing buffer of a stream with queued output: bytes [start, end)
// of `data` wait for the peer. Guarded by `mutex`.
struct PosixOutput {
    std::mutex mutex;
    std::unique_ptr<uint8_t[]> data;
    size_t capacity = 0;
    size_t start = 0;
    size_t end = 0;
    IoStatus broken = IoStatus::kOk;
    // Set while bytes wait, so that a Read can look without the lock.
    std::atomic<bool> waiting{false};
    // Tells a Read in progress that bytes now wait, so that it adds the
    // socket's writability to what it waits for.
    int kick = -1;

    ~PosixOutput()
    {
        if (kick >= 0) close(kick);
    }
};

class PosixStream final : public Stream {
public:
    PosixStream(int fd, int wake) : fd_(fd), wake_(wake) {}
    ~PosixStream() override { close(fd_); }

    IoStatus Read(uint8_t* buffer, size_t capacity, size_t* got, int timeoutMs) override
    {
        *got = 0;
        const int64_t deadline = timeoutMs < 0 ? -1 : PosixNowMs() + timeoutMs;
        for (;;) {
            if (wake_.IsSet()) return IoStatus::kInterrupted;
            // A peer that never stops sending would otherwise keep what
            // waits here from ever going out.
            if (output_ && output_->waiting.load()) SendWaiting();
            const ssize_t n = recv(fd_, buffer, capacity, 0);
            if (n > 0) {
                *got = static_cast<size_t>(n);
                return IoStatus::kOk;
            }
            if (n == 0) return IoStatus::kClosed;
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return IoStatus::kFailed;
            const IoStatus waited = Wait(POLLIN, deadline);
            if (waited != IoStatus::kOk) return waited;
        }
    }

    IoStatus Write(const uint8_t* data, size_t size, int timeoutMs) override
    {
        std::lock_guard<std::mutex> lock(writeMutex_);
        const int64_t deadline = timeoutMs < 0 ? -1 : PosixNowMs() + timeoutMs;
        size_t done = 0;
        while (done < size) {
            if (wake_.IsSet()) return IoStatus::kInterrupted;
            const ssize_t n = send(fd_, data + done, size - done, kLinuxSendFlags);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EPIPE) return IoStatus::kClosed;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return IoStatus::kFailed;
            const IoStatus waited = Wait(POLLOUT, deadline);
            if (waited != IoStatus::kOk) return waited;
        }
        return IoStatus::kOk;
    }

    void Interrupt() override { wake_.Set(); }

    bool QueueOutput(size_t capacity) override
    {
        if (output_) return false;
        auto output = std::make_unique<PosixOutput>();
        output->kick = LinuxNewEvent();
        // Left uninitialised: pages are taken only as bytes queue up.
        output->data.reset(new (std::nothrow) uint8_t[capacity]);
        if (output->kick < 0 || !output->data) return false;
        output->capacity = capacity;
        output_ = std::move(output);
        return true;
    }

    IoStatus Queue(size_t size, Fill fill, const void* context) override
    {
        if (wake_.IsSet()) return IoStatus::kInterrupted;
        if (!output_) return IoStatus::kFailed;
        PosixOutput& out = *output_;
        std::lock_guard<std::mutex> lock(out.mutex);
        if (out.broken != IoStatus::kOk) return out.broken;
        const bool idle = out.start == out.end;
        if (out.capacity - out.end < size) {
            if (out.capacity - (out.end - out.start) < size) return IoStatus::kFull;
            memmove(out.data.get(), out.data.get() + out.start, out.end - out.start);
            out.end -= out.start;
            out.start = 0;
        }
        fill(out.data.get() + out.end, context);
        out.end += size;
        // Bytes queued behind others go out with them, from the Read.
        if (!idle) return IoStatus::kOk;
        const IoStatus sent = SendLocked(out);
        if (sent != IoStatus::kOk) return sent;
        if (out.start != out.end) {
            out.waiting.store(true);
            LinuxSignalEvent(out.kick);
        }
        return IoStatus::kOk;
    }

private:
    // One send of what waits, as much as the socket takes now. Output lock
    // held.
    IoStatus SendLocked(PosixOutput& out)
    {
        for (;;) {
            const ssize_t n = send(fd_, out.data.get() + out.start, out.end - out.start,
                                   kLinuxSendFlags | MSG_DONTWAIT);
            if (n >= 0) {
                out.start += static_cast<size_t>(n);
                if (out.start == out.end) {
                    out.start = out.end = 0;
                    out.waiting.store(false);
                }
                return IoStatus::kOk;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return IoStatus::kOk;
            out.broken = errno == EPIPE || errno == ECONNRESET ? IoStatus::kClosed : IoStatus::kFailed;
            out.waiting.store(false);
            return out.broken;
        }
    }

    void SendWaiting()
    {
        std::lock_guard<std::mutex> lock(output_->mutex);
        if (output_->start != output_->end && output_->broken == IoStatus::kOk) SendLocked(*output_);
    }

    // Waits for `events` on the socket, the wake-up or the deadline. While
    // a Read waits, queued bytes go out whenever the socket takes them.
    IoStatus Wait(short events, int64_t deadline)
    {
        for (;;) {
            const bool reading = events == POLLIN && output_;
            const bool sending = reading && output_->waiting.load();
            pollfd fds[3] = {{fd_, static_cast<short>(events | (sending ? POLLOUT : 0)), 0},
                             {wake_.fd(), POLLIN, 0},
                             {reading ? output_->kick : -1, POLLIN, 0}};
            const int r = poll(fds, reading ? 3 : 2, PosixRemaining(deadline));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return IoStatus::kFailed;
            if (fds[1].revents) return IoStatus::kInterrupted;
            if (r == 0) return IoStatus::kTimedOut;
            if (reading && fds[2].revents) LinuxDrainEvent(output_->kick);
            if (sending && (fds[0].revents & POLLOUT)) SendWaiting();
            // Readiness, hang-up and errors all show in the next recv/send.
            if (fds[0].revents & (events | POLLHUP | POLLERR | POLLNVAL)) return IoStatus::kOk;
        }
    }

    const int fd_;
    Wakeup wake_;
    std::mutex writeMutex_;
    std::unique_ptr<PosixOutput> output_;
};

class PosixListener final : public Listener {
public:
    PosixListener(int fd, int wake, std::string path, dev_t dev, ino_t ino)
        : fd_(fd), wake_(wake), path_(std::move(path)), dev_(dev), ino_(ino)
    {
    }
    ~PosixListener() override
    {
        // Remove the name only while it is still ours.
        struct stat st {};
        if (lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) unlink(path_.c_str());
        close(fd_);
    }

    IoStatus Accept(std::unique_ptr<Stream>* stream, std::string* reason) override
    {
        for (;;) {
            if (wake_.IsSet()) return IoStatus::kInterrupted;
            const int client = LinuxAccept(fd_);
            if (client >= 0) {
                if (!PosixPeerIsSelf(client, reason)) {
                    close(client);
                    return IoStatus::kFailed;
                }
                const int wake = NewWakeupFd(reason);
                if (wake < 0) {
                    close(client);
                    return IoStatus::kFailed;
                }
                *stream = std::make_unique<PosixStream>(client, wake);
                return IoStatus::kOk;
            }
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                *reason = ErrnoText("accept", errno);
                // Out of descriptors and the like: wait for a wake-up
                // rather than spinning on the same error.
                pollfd wake{wake_.fd(), POLLIN, 0};
                poll(&wake, 1, 100);
                return IoStatus::kFailed;
            }
            pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
            const int r = poll(fds, 2, -1);
            if (r < 0 && errno != EINTR) {
                *reason = ErrnoText("poll", errno);
                return IoStatus::kFailed;
            }
        }
    }

    void Interrupt() override { wake_.Set(); }

private:
    const int fd_;
    Wakeup wake_;
    const std::string path_;
    const dev_t dev_;
    const ino_t ino_;
};

class PosixEndpointLock final : public EndpointLock {
public:
    explicit PosixEndpointLock(int fd) : fd_(fd) {}
    ~PosixEndpointLock() override { close(fd_); }

private:
    const int fd_;
};

}  // namespace

std::string EndpointDirectory(std::string* error)
{
    std::string dir;
    const char* chosen = getenv(kDirectoryVariable);
    if (chosen && *chosen) {
        dir = chosen;
        if (dir[0] != '/') {
            *error = std::string(kDirectoryVariable) + " must be an absolute path, not \"" + dir + "\"";
            return {};
        }
    } else {
        const char* runtime = getenv("XDG_RUNTIME_DIR");
        std::string ignored;
        if (runtime && *runtime == '/' && PosixCheckDirectory(runtime, &ignored))
            dir = std::string(runtime) + "/olun-emu";
        else
            dir = "/tmp/olun-emu-" + std::to_string(geteuid());
    }
    // Nothing is made where it would be refused.
    if (!PosixCheckAncestors(dir, error)) return {};
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = ErrnoText(("cannot create endpoint directory " + dir).c_str(), errno);
        return {};
    }
    if (!PosixCheckDirectory(dir, error)) return {};
    return dir;
}

std::string EndpointLocation(const std::string& name, std::string* error)
{
    sockaddr_un address{};
    std::string path;
    if (!PosixAddress(name, &address, &path, error)) return {};
    return path;
}

std::unique_ptr<EndpointLock> LockEndpoints(std::string* error)
{
    const std::string dir = EndpointDirectory(error);
    if (dir.empty()) return nullptr;
    const std::string path = dir + "/server.lock";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *error = ErrnoText(("cannot open the lock file " + path).c_str(), errno);
        return nullptr;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        *error = "the lock file " + path + " is not a file of this user";
        close(fd);
        return nullptr;
    }
    int r;
    do {
        r = flock(fd, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        const int why = errno;
        if (why == EWOULDBLOCK) {
            // The holder wrote its process number; it helps to find it.
            char held[32] = {};
            const ssize_t n = pread(fd, held, sizeof held - 1, 0);
            std::string holder = n > 0 ? std::string(held, static_cast<size_t>(n)) : std::string();
            while (!holder.empty() && (holder.back() == '\n' || holder.back() == 0)) holder.pop_back();
            *error = "another server already serves " + dir + " (" +
                     (holder.empty() ? std::string("it") : "process " + holder) + " holds " + path + ")";
        } else {
            *error = ErrnoText(("cannot lock " + path).c_str(), why);
        }
        close(fd);
        return nullptr;
    }
    const std::string pid = std::to_string(getpid()) + "\n";
    // The process number only helps people find the holder; the lock holds
    // without it.
    if (ftruncate(fd, 0) == 0) {
        const ssize_t ignored = pwrite(fd, pid.data(), pid.size(), 0);
        (void)ignored;
    }
    return std::make_unique<PosixEndpointLock>(fd);
}

std::unique_ptr<Listener> Listen(const std::string& name, std::string* error)
{
    sockaddr_un address{};
    std::string path;
    if (!PosixAddress(name, &address, &path, error)) return nullptr;

    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            *error = path + " exists and is not a socket";
            return nullptr;
        }
        std::string ignored;
        if (auto live = Connect(name, &ignored)) {
            *error = "another server already listens on " + path;
            return nullptr;
        }
        unlink(path.c_str());
    }

    const int fd = LinuxNewUnixSocket();
    if (fd < 0) {
        *error = ErrnoText("socket", errno);
        return nullptr;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        *error = ErrnoText(("bind " + path).c_str(), errno);
        close(fd);
        return nullptr;
    }
    chmod(path.c_str(), 0600);
    if (listen(fd, 16) != 0 || lstat(path.c_str(), &st) != 0) {
        *error = ErrnoText(("listen " + path).c_str(), errno);
        close(fd);
        unlink(path.c_str());
        return nullptr;
    }
    const int wake = NewWakeupFd(error);
    if (wake < 0) {
        close(fd);
        unlink(path.c_str());
        return nullptr;
    }
    return std::make_unique<PosixListener>(fd, wake, path, st.st_dev, st.st_ino);
}

std::unique_ptr<Stream> Connect(const std::string& name, std::string* error)
{
    sockaddr_un address{};
    std::string path;
    if (!PosixAddress(name, &address, &path, error)) return nullptr;
    const int fd = LinuxNewUnixSocket();
    if (fd < 0) {
        *error = ErrnoText("socket", errno);
        return nullptr;
    }
    // A non-blocking connect on a Unix socket either completes at once or
    // fails (EAGAIN when the server's backlog is full): try again later.
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        *error = ErrnoText(("connect " + path).c_str(), errno);
        close(fd);
        return nullptr;
    }
    if (!PosixPeerIsSelf(fd, error)) {
        close(fd);
        return nullptr;
    }
    const int wake = NewWakeupFd(error);
    if (wake < 0) {
        close(fd);
        return nullptr;
    }
    return std::make_unique<PosixStream>(fd, wake);
}

}  // namespace olun::ep
