// Local stream endpoints for the emulated world: the stand-in libraries
// connect, the emulator listens. Not used by the SDK itself.
//
// An endpoint is named as a Windows named pipe, "\\.\pipe\NAME", where NAME
// is 1 to 64 of the characters A-Z a-z 0-9 _ . -. The Windows backend opens
// that pipe; the POSIX backend maps it to the Unix-domain stream socket
// "pipe-NAME" in a private directory (see EndpointDirectory). Either way a
// peer that runs under another user is refused.
//
// Streams and listeners block on I/O and on their own wake-up event only;
// Interrupt, from any thread, ends a blocked call at once.
#ifndef OLUN_EMULATED_TRANSPORT_ENDPOINT_H
#define OLUN_EMULATED_TRANSPORT_ENDPOINT_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

namespace olun::ep {

// The environment variable that moves every endpoint into the directory it
// names. Read by the stand-ins and the emulator only.
inline constexpr const char kDirectoryVariable[] = "OLUN_EMU_DIR";

enum class IoStatus {
    kOk,           // done (Read: at least one byte)
    kClosed,       // the peer closed the stream
    kTimedOut,     // nothing within the time given
    kInterrupted,  // Interrupt was called
    kFailed,       // an OS error; the stream is unusable
    kFull,         // Queue: the outgoing buffer has no room for the bytes
};

const char* IoStatusName(IoStatus status);

class Stream {
public:
    virtual ~Stream() = default;
    // Waits up to `timeoutMs` (negative: without limit) for bytes and reads
    // at most `capacity` of them. One reader at a time.
    virtual IoStatus Read(uint8_t* buffer, size_t capacity, size_t* got, int timeoutMs) = 0;
    // Writes all of `data` within `timeoutMs` or fails. Safe from several
    // threads at once; the bytes of one call go out together. After a
    // failed or timed-out write the stream is to be closed.
    virtual IoStatus Write(const uint8_t* data, size_t size, int timeoutMs) = 0;
    // Any thread: makes the current and every later Read and Write return
    // kInterrupted.
    virtual void Interrupt() = 0;

    // Output that never makes its caller wait. QueueOutput gives the stream
    // an outgoing buffer of `capacity` bytes, allocated once; from then on
    // Queue is the only way to write to it, and a Read, while it waits for
    // bytes, also sends what that buffer holds as the peer takes it.
    // False when the buffer cannot be had.
    virtual bool QueueOutput(size_t capacity) = 0;
    // Any thread. `fill(out, context)` writes exactly `size` bytes to `out`,
    // a place in the outgoing buffer, under the stream's output lock (so
    // keep it short); when nothing was waiting there, what the peer takes at
    // once goes out in one system call before Queue returns, and the rest is
    // left to the Read in progress. kOk: queued (perhaps already sent);
    // kFull: no room, nothing queued; kClosed, kFailed or kInterrupted: the
    // stream is unusable.
    using Fill = void (*)(uint8_t* out, const void* context);
    virtual IoStatus Queue(size_t size, Fill fill, const void* context) = 0;
};

class Listener {
public:
    // Closes the endpoint and removes its name.
    virtual ~Listener() = default;
    // Waits for the next client. kOk with `*stream` set; kFailed with
    // `*reason` for a client that was refused (another user) or an accept
    // error (the caller goes on accepting); kInterrupted once Interrupt has
    // been called.
    virtual IoStatus Accept(std::unique_ptr<Stream>* stream, std::string* reason) = 0;
    virtual void Interrupt() = 0;
};

// The private directory of the endpoints: OLUN_EMU_DIR when set, else a
// per-user directory (POSIX: $XDG_RUNTIME_DIR/olun-emu or
// /tmp/olun-emu-UID). It is refused unless it is a real directory owned by
// this user, writable by nobody else, below directories (every one up to
// the root) that nobody but this user and root can rename it out of; it is
// created with mode 0700 when missing, and only when the directories above
// it pass. Empty with `*error` set when refused.
std::string EndpointDirectory(std::string* error);

// Where `name` lives on this OS (POSIX: the socket's path), for messages;
// empty with `*error` set for a name that is not an endpoint name or a
// directory that is refused.
std::string EndpointLocation(const std::string& name, std::string* error);

// Held by the one server of the endpoint directory for as long as it
// serves it.
class EndpointLock {
public:
    virtual ~EndpointLock() = default;
};

// Makes this process the only server of the endpoint directory until the
// lock is destroyed or the process ends, however it ends. Null with `*error`
// when another server holds it or the directory is refused. POSIX: an
// exclusive flock on the file "server.lock" in the directory, which stays
// there (removing it would let two servers lock two files of one name);
// Windows: a named mutex of the session, named after the directory.
std::unique_ptr<EndpointLock> LockEndpoints(std::string* error);

// Creates the endpoint `name`. A stale endpoint left by a dead server is
// replaced; a live one makes this fail.
std::unique_ptr<Listener> Listen(const std::string& name, std::string* error);

// Connects to `name` without waiting for a busy server. Null with `*error`
// when nobody listens, the directory is refused or the server runs under
// another user.
std::unique_ptr<Stream> Connect(const std::string& name, std::string* error);

}  // namespace olun::ep

#endif
