// What the POSIX endpoints take from Linux beyond POSIX, in one place: a
// port to another system supplies these and leaves endpoint_posix.cpp as it
// is.
#ifndef OLUN_EMULATED_TRANSPORT_POSIX_ENDPOINT_LINUX_H
#define OLUN_EMULATED_TRANSPORT_POSIX_ENDPOINT_LINUX_H

#ifndef __linux__
#  error \
      "The POSIX endpoints need, for this OS: a descriptor that a write makes readable for poll (eventfd here; a pipe elsewhere), the user of a Unix socket's peer (SO_PEERCRED here; getpeereid elsewhere), sockets made non-blocking and close-on-exec as they are created and accepted, and sends that raise no SIGPIPE"
#endif

#include <stdint.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

namespace olun::ep {

// A descriptor that poll() sees readable from the first LinuxSignalEvent
// until LinuxDrainEvent; non-blocking and closed on exec. -1 with errno set
// when none can be had.
inline int LinuxNewEvent() { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

inline void LinuxSignalEvent(int event)
{
    const uint64_t one = 1;
    const ssize_t ignored = write(event, &one, sizeof one);
    (void)ignored;
}

inline void LinuxDrainEvent(int event)
{
    uint64_t count = 0;
    const ssize_t ignored = read(event, &count, sizeof count);
    (void)ignored;
}

// The effective user of the process at the other end of the Unix socket
// `socket`; false with errno set when the OS cannot tell.
inline bool LinuxPeerUser(int socket, uid_t* user)
{
    ucred cred{};
    socklen_t length = sizeof cred;
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
    *user = cred.uid;
    return true;
}

// Unix stream sockets, non-blocking and closed on exec from the start, so
// that a program started meanwhile by another thread inherits none of them.
inline int LinuxNewUnixSocket() { return socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }
inline int LinuxAccept(int listener) { return accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); }

// send() flags: writing to a peer that has gone fails with EPIPE instead of
// raising SIGPIPE, which would end the process.
inline constexpr int kLinuxSendFlags = MSG_NOSIGNAL;

}  // namespace olun::ep

#endif
