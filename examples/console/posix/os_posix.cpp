// The console's OS seam on POSIX systems: a self-pipe for the wakeup, so
// that the main thread waits on it and on standard input in one poll(), and
// termios for the live view's key-by-key input.
#include "os.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>

namespace console::os {

namespace {

// Reads both flag sets first and ORs in one bit each, so flags already set survive. False may
// leave fd half changed, which is why Open closes both ends then.
bool NonBlockingAndCloseOnExec(int fd)
{
    const int status = fcntl(fd, F_GETFL);
    const int descriptor = fcntl(fd, F_GETFD);
    return status >= 0 && descriptor >= 0 && fcntl(fd, F_SETFL, status | O_NONBLOCK) == 0 &&
           fcntl(fd, F_SETFD, descriptor | FD_CLOEXEC) == 0;
}

void (*g_onQuit)(int) = nullptr;
void (*g_onResize)() = nullptr;

// Runs in signal context, so both callbacks may do only async-signal-safe work, such as
// Wakeup::Raise, which needs no more than write().
void OnSignal(int number)
{
    if (number == SIGWINCH) {
        if (g_onResize != nullptr) g_onResize();
    } else if (g_onQuit != nullptr) {
        // The shell's convention for death by signal: SIGINT is 2 and gives 130, SIGTERM is 15 and
        // gives 143.
        g_onQuit(128 + number);
    }
}

}  // namespace

// ---------------------------------------------------------------------------

struct Wakeup::Native {
    int read = -1;
    int write = -1;
};

Wakeup::~Wakeup()
{
    if (native_ == nullptr) return;
    close(native_->read);
    close(native_->write);
    delete native_;
}

bool Wakeup::Open()
{
    if (native_ != nullptr) return true;
    int fds[2];
    if (pipe(fds) != 0) return false;
    // Both ends must be non-blocking: Clear reads until the pipe is empty, and Raise may run in a
    // signal handler, where waiting on a full pipe would hang the program.
    if (!NonBlockingAndCloseOnExec(fds[0]) || !NonBlockingAndCloseOnExec(fds[1])) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    native_ = new Native{fds[0], fds[1]};
    return true;
}

void Wakeup::Raise() const
{
    if (native_ == nullptr) return;
    // A signal handler must leave errno as it found it.
    const int saved = errno;
    const char one = 1;
    // A full pipe (never in practice) is readable already.
    while (write(native_->write, &one, 1) < 0 && errno == EINTR) {
    }
    errno = saved;
}

void Wakeup::Clear() const
{
    if (native_ == nullptr) return;
    char bytes[64];
    // Drains everything, so many raises collapse into one wakeup. With 100 bytes queued the reads
    // give 64, 36, then -1 with EAGAIN, which ends the loop.
    for (;;) {
        const ssize_t n = read(native_->read, bytes, sizeof bytes);
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        return;
    }
}

// ---------------------------------------------------------------------------

// The terminal's line discipline does the difference between the modes
// (TerminalMode::EnterKeyMode); reading is the same.
struct Input::Native {};

Input::Input(bool /*keys*/) : native_(new Native) {}

Input::~Input() { delete native_; }

bool Input::Read(std::string* bytes)
{
    char chunk[512];
    const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
    // An interrupted read appends nothing yet is no end of input; false is kept for end of file
    // and real errors.
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    bytes->append(chunk, static_cast<size_t>(n));
    return true;
}

Ready Wait(const Wakeup& wakeup, Input* input, std::optional<std::chrono::milliseconds> timeout)
{
    // poll() takes -1 as no time limit. A negative timeout becomes 0 and returns at once; one
    // beyond INT_MAX is cut to it rather than wrapping in the cast.
    int ms = -1;
    if (timeout) ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(timeout->count(), 0, INT_MAX));
    // Dereferences native_, so Open must have succeeded before the first Wait.
    pollfd fds[2] = {{wakeup.native_->read, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    Ready ready;
    if (poll(fds, input != nullptr ? 2 : 1, ms) < 0) {
        // A signal: the caller looks at what its handler set.
        ready.failed = errno != EINTR;
        return ready;
    }
    ready.woken = (fds[0].revents & POLLIN) != 0;
    // Hang-up and error count as input, so that the caller reads and learns of the end; otherwise
    // each later poll() would return at once with nothing reported.
    ready.input = input != nullptr && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    return ready;
}

// ---------------------------------------------------------------------------

bool InputIsTerminal() { return isatty(STDIN_FILENO) != 0; }

bool OutputIsTerminal() { return isatty(STDOUT_FILENO) != 0; }

void Write(std::string_view utf8)
{
    size_t done = 0;
    // write() may take only part of the text, so the loop goes on from `done`; on an error the
    // rest is dropped.
    while (done < utf8.size()) {
        const ssize_t n = write(STDOUT_FILENO, utf8.data() + done, utf8.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

bool TerminalSize(size_t* columns, size_t* rows)
{
    winsize size{};
    // Some terminals report 0 by 0. That counts as unknown, and the caller's defaults stay
    // untouched.
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) return false;
    *columns = size.ws_col;
    *rows = size.ws_row;
    return true;
}

// ---------------------------------------------------------------------------

struct TerminalMode::Saved {
    termios input{};
};

TerminalMode::TerminalMode() : escapes_(isatty(STDOUT_FILENO) != 0) {}

TerminalMode::~TerminalMode()
{
    if (saved_ == nullptr) return;
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_->input);
    delete saved_;
}

// Non-canonical without echo; ISIG stays, so Ctrl-C is still SIGINT.
void TerminalMode::EnterKeyMode()
{
    if (saved_ != nullptr) return;
    termios saved{};
    if (tcgetattr(STDIN_FILENO, &saved) != 0) return;
    termios keys = saved;
    keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    // read() returns as soon as one byte is there, with no timer.
    keys.c_cc[VMIN] = 1;
    keys.c_cc[VTIME] = 0;
    // Saved only once the change took effect, so the destructor restores nothing that was not
    // changed.
    if (tcsetattr(STDIN_FILENO, TCSANOW, &keys) == 0) saved_ = new Saved{saved};
}

// ---------------------------------------------------------------------------

void HandleSignals(void (*onQuit)(int), void (*onResize)())
{
    // The callbacks are stored before the handlers are installed, so the first signal already
    // finds them.
    g_onQuit = onQuit;
    g_onResize = onResize;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    // sa_flags stays 0, without SA_RESTART, so a blocked read or write ends with EINTR, which the
    // loops above expect.
    action.sa_handler = &OnSignal;
    sigemptyset(&action.sa_mask);
    for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGWINCH}) sigaction(number, &action, nullptr);
}

bool LocalTime(time_t at, tm* local) { return localtime_r(&at, local) != nullptr; }

}  // namespace console::os
