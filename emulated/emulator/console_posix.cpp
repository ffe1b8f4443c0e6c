#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "emulator/console.h"

namespace olun::emu {

namespace {
constexpr size_t kLongestLine = 64 * 1024;
}

struct Console::Impl {
    int input = -1;
    bool ownInput = false;
    int signals = -1;
    int wake = -1;
    std::string pending;
    bool discarding = false;  // inside a line that is too long
};

Console::Console() : impl_(std::make_unique<Impl>())
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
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
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            return kInputEnded;
        }
        if (fds[0].revents) return kSignal;
        if (fds[1].revents) return kWoken;
        if (!fds[2].revents) continue;
        const ssize_t n = read(d.input, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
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
        if (fds[0].revents) return kSignal;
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
