#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <stdio.h>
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
    std::string pending;
    bool discarding = false;  // inside a line that is too long
    bool reading = true;      // false while standard input is a terminal of which we are in the background

    // A process in the background of its terminal that reads it is stopped
    // (SIGTTIN), and the whole emulator with it. So the terminal is read only
    // from the foreground; SIGCONT, which comes with every fg and bg, tells
    // when to look again.
    bool InputIsOurs() const
    {
        if (ownInput || !isatty(input)) return true;
        const pid_t foreground = tcgetpgrp(input);
        return foreground < 0 || foreground == getpgrp();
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
}

Console::~Console()
{
    if (impl_->ownInput) close(impl_->input);
    if (impl_->signals >= 0) close(impl_->signals);
    if (impl_->wake >= 0) close(impl_->wake);
}

bool Console::Open(const std::string& scriptPath, std::string* error)
{
    if (impl_->signals < 0 || impl_->wake < 0) {
        *error = std::string("cannot set up signals: ") + strerror(errno);
        return false;
    }
    if (scriptPath.empty()) {
        impl_->input = STDIN_FILENO;
        impl_->reading = impl_->InputIsOurs();
        if (!impl_->reading)
            fputs("olun-emulator: in the background: serving, and reading commands from the terminal once "
                  "in the foreground (fg)\n",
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

Console::End Console::ReadLines(const std::function<void(const std::string&)>& onLine)
{
    Impl& d = *impl_;
    char buffer[4096];
    for (;;) {
        pollfd fds[3] = {{d.signals, POLLIN, 0}, {d.wake, POLLIN, 0}, {d.input, POLLIN, 0}};
        if (poll(fds, d.reading ? 3 : 2, -1) < 0) {
            if (errno == EINTR) continue;
            return kInputEnded;
        }
        if (fds[0].revents) {
            if (TakeSignal(d.signals) != SIGCONT) return kSignal;
            d.reading = d.InputIsOurs();
            continue;
        }
        if (fds[1].revents) return kWoken;
        if (!d.reading || !fds[2].revents) continue;
        const ssize_t n = read(d.input, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EIO && !d.InputIsOurs()) {
            // Sent to the background between the poll and the read.
            d.reading = false;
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

}  // namespace olun::emu
