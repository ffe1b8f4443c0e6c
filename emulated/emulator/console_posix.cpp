// The emulator's console on Linux: signals arrive as a descriptor
// (signalfd), Wake reaches the waits through an eventfd, and inotify tells
// when the shell has read the terminal.
#ifndef __linux__
#  error \
      "The emulator's console needs, for this OS: signals read from a descriptor (signalfd here), a wake-up descriptor for poll (eventfd here) and word that someone read the terminal (inotify here, else SIGCONT alone)"
#endif

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "emulator/console.h"

namespace olun::emu {

namespace {

constexpr size_t kLongestLine = 64 * 1024;

// The number of the signal that made `signals` readable.
int TakeSignal(int signals)
{
    signalfd_siginfo info{};
    const ssize_t n = read(signals, &info, sizeof info);
    return n == static_cast<ssize_t>(sizeof info) ? static_cast<int>(info.ssi_signo) : SIGTERM;
}

}  // namespace

struct Console::Impl {
    int input = -1;
    bool ownInput = false;
    int signals = -1;
    int wake = -1;
    int room = -1;  // eventfd: the commands have room for more lines
    std::string pending;
    bool discarding = false;  // inside a line that is too long

    // A process in the background of its terminal that reads it is stopped
    // (SIGTTIN), and the whole emulator with it. So the terminal is read
    // only from the foreground. Input that arrives while the emulator is in
    // the background is the shell's: the emulator leaves it alone until
    // someone has read it (inotify tells, IN_ACCESS on the terminal) or a
    // SIGCONT comes (fg and bg of a stopped job), then looks again. A shell
    // sends nothing when a running job comes to the front; the next line
    // typed there wakes the emulator.
    bool othersInput = false;  // input is waiting that belongs to the foreground
    int reads = -1;            // inotify: someone read the terminal

    bool InputIsOurs() const
    {
        if (ownInput || !isatty(input)) return true;
        const pid_t foreground = tcgetpgrp(input);
        return foreground < 0 || foreground == getpgrp();
    }

    // Input is waiting and is not ours: wait for it to be taken.
    void LeaveToOthers()
    {
        othersInput = true;
        if (reads < 0) return;  // then only a SIGCONT tells
        char events[4096];
        while (read(reads, events, sizeof events) > 0) {
        }
        // Taken already, before the events above were cleared?
        pollfd p{input, POLLIN, 0};
        if (poll(&p, 1, 0) == 0) othersInput = false;
    }
};

Console::Console() : impl_(std::make_unique<Impl>())
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGCONT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // A read or write that the terminal refuses fails (EIO) instead of
    // stopping the emulator; a blocked SIGCONT still continues it.
    signal(SIGTTIN, SIG_IGN);
    signal(SIGTTOU, SIG_IGN);
    impl_->signals = signalfd(-1, &set, SFD_CLOEXEC);
    impl_->wake = eventfd(0, EFD_CLOEXEC);
    impl_->room = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Console::~Console()
{
    if (impl_->ownInput) close(impl_->input);
    if (impl_->signals >= 0) close(impl_->signals);
    if (impl_->wake >= 0) close(impl_->wake);
    if (impl_->room >= 0) close(impl_->room);
    if (impl_->reads >= 0) close(impl_->reads);
}

bool Console::Open(const std::string& scriptPath, std::string* error)
{
    if (impl_->signals < 0 || impl_->wake < 0 || impl_->room < 0) {
        *error = std::string("cannot set up signals: ") + strerror(errno);
        return false;
    }
    if (scriptPath.empty()) {
        impl_->input = STDIN_FILENO;
        if (isatty(impl_->input)) {
            const char* terminal = ttyname(impl_->input);
            impl_->reads = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            if (impl_->reads >= 0 &&
                (terminal == nullptr || inotify_add_watch(impl_->reads, terminal, IN_ACCESS) < 0)) {
                close(impl_->reads);
                impl_->reads = -1;
            }
        }
        if (!impl_->InputIsOurs())
            fputs(
                "olun-emulator: in the background: serving; bring it to the foreground (fg) to type "
                "commands\n",
                stderr);
        return true;
    }
    impl_->input = open(scriptPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (impl_->input < 0) {
        *error = "cannot open " + scriptPath + ": " + strerror(errno);
        return false;
    }
    impl_->ownInput = true;
    return true;
}

bool Console::OpenText(std::string_view text, std::string* error)
{
    if (impl_->signals < 0 || impl_->wake < 0 || impl_->room < 0) {
        *error = std::string("cannot set up signals: ") + strerror(errno);
        return false;
    }
    // A file in memory, read as a script file is.
    const int fd = memfd_create("olun-emulator-script", MFD_CLOEXEC);
    if (fd < 0) {
        *error = std::string("cannot hold the script: ") + strerror(errno);
        return false;
    }
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *error = std::string("cannot hold the script: ") + strerror(errno);
            close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    lseek(fd, 0, SEEK_SET);
    impl_->input = fd;
    impl_->ownInput = true;
    return true;
}

Console::End Console::ReadLines(const std::function<void(const std::string&)>& onLine,
                                const std::function<bool()>& hasRoom)
{
    Impl& d = *impl_;
    char buffer[4096];
    for (;;) {
        // A full queue: wait for room rather than read. A Room that came
        // before this check only makes the wait below return at once.
        const bool full = hasRoom && !hasRoom();
        const int third = full ? d.room : d.othersInput ? d.reads : d.input;
        pollfd fds[3] = {{d.signals, POLLIN, 0}, {d.wake, POLLIN, 0}, {third, POLLIN, 0}};
        if (poll(fds, third < 0 ? 2 : 3, -1) < 0) {
            if (errno == EINTR) continue;
            return kInputEnded;
        }
        if (fds[0].revents) {
            if (TakeSignal(d.signals) != SIGCONT) return kSignal;
            d.othersInput = false;
            continue;
        }
        if (fds[1].revents) return kWoken;
        if (!fds[2].revents) continue;
        if (full) {
            uint64_t count = 0;
            ssize_t ignored = read(d.room, &count, sizeof count);
            (void)ignored;
            continue;
        }
        if (d.othersInput) {
            d.othersInput = false;  // someone read the terminal: look again
            continue;
        }
        if (!d.InputIsOurs()) {
            d.LeaveToOthers();
            continue;
        }
        const ssize_t n = read(d.input, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EIO && !d.InputIsOurs()) {
            // Sent to the background between the check and the read.
            d.LeaveToOthers();
            continue;
        }
        if (n <= 0) {
            if (!d.pending.empty() && !d.discarding) onLine(d.pending);
            d.pending.clear();
            return kInputEnded;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] == '\n') {
                if (!d.discarding) onLine(d.pending);
                d.pending.clear();
                d.discarding = false;
            } else if (!d.discarding) {
                d.pending.push_back(buffer[i]);
                if (d.pending.size() > kLongestLine) {
                    d.pending.clear();
                    d.discarding = true;
                    onLine("line-longer-than-64KiB");
                }
            }
        }
    }
}

Console::End Console::WaitForEnd()
{
    for (;;) {
        pollfd fds[2] = {{impl_->signals, POLLIN, 0}, {impl_->wake, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno == EINTR) continue;
        if (fds[0].revents) {
            if (TakeSignal(impl_->signals) == SIGCONT) continue;
            return kSignal;
        }
        return kWoken;
    }
}

void Console::Wake()
{
    const uint64_t one = 1;
    ssize_t ignored = write(impl_->wake, &one, sizeof one);
    (void)ignored;
}

void Console::Room()
{
    const uint64_t one = 1;
    ssize_t ignored = write(impl_->room, &one, sizeof one);
    (void)ignored;
}

}  // namespace olun::emu
