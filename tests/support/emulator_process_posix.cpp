/*
 * Runs the emulator through posix_spawn with three pipes: one feeds its standard input, and a
 * single thread polls the other two for its output and errors. The constructor sets up the folder
 * and calls Start, which calls Spawn and then waits for lines that the thread hands to Collect.
 * Reap undoes Spawn in a fixed order: close the input, wait for the process, join the thread. The
 * collected text is shared with the thread under `mutex_`, while `pid_` and `input_` are used by
 * the calling side alone.
 */
#include "emulator_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

extern char** environ;

namespace olun::testing {
namespace {

// Output beyond this limit is still passed on to our standard error but no longer kept for the
// error message.
constexpr size_t kKeptErrorOutput = 16 * 1024;

// Waits up to `ms` for `pid` to end, without polling: on a pidfd.
bool WaitForExit(pid_t pid, int ms)
{
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        int r;
        do {
            r = poll(&p, 1, ms);
        } while (r < 0 && errno == EINTR);
        close(fd);
        // The process is still running and has not been collected, so the caller can kill it and
        // wait again; a negative `ms` waits without limit.
        if (r == 0) return false;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

}  // namespace

EmulatorProcess::EmulatorProcess(std::vector<std::string> arguments, std::string executable, std::string dir)
    : executable_(executable.empty() ? std::string(OLUN_EMULATOR_PATH) : std::move(executable)),
      arguments_(std::move(arguments))
{
    // A write to an emulator that has died must fail, not end the test.
    signal(SIGPIPE, SIG_IGN);
    // `ready_` stays false and UsePrivateDir has filled in `error_`.
    if (!UsePrivateDir(dir)) return;
    ready_ = Start();
}

bool EmulatorProcess::Spawn()
{
    int in[2], out[2], err[2];
    // Close-on-exec keeps these descriptors out of children; the dup2 copies on 0, 1 and 2 do not
    // carry the flag. A child holding the write end of its own input would never see it end.
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return false;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
        return false;
    }
    std::vector<std::string> args = {executable_};
    args.insert(args.end(), arguments_.begin(), arguments_.end());
    // Without this the emulator would outlive a test process that crashed.
    args.push_back("--exit-on-eof");
    // These pointers refer to the strings in `args`, which must not change until the spawn is
    // done. With {"--quiet"} the list is the executable, --quiet, --exit-on-eof and the closing
    // null.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    pid_t pid = -1;
    // Passing `environ` hands the child the OLUN_EMU_DIR that UsePrivateDir has set.
    const int r = posix_spawn(&pid, executable_.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child has its own copies. If ours stayed open, reading its output would never report the
    // end and the join in Reap would hang.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (r != 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        return false;
    }
    pid_ = pid;
    input_ = in[1];
    // Reads both outputs until both have ended; what the emulator says on
    // standard error is kept (a bounded part) and passed on to ours.
    reader_ = std::thread([this, out = out[0], err = err[0]] {
        std::string pending;
        char buffer[4096];
        pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
        while (fds[0].fd >= 0 || fds[1].fd >= 0) {
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            for (int i = 0; i < 2; ++i) {
                // A closed pipe may report only POLLHUP, so any event leads to a read, which then
                // returns 0.
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    close(fds[i].fd);
                    fds[i].fd = -1;  // poll skips it from now on
                    // Only the end of standard output counts as the end of the run; errors may
                    // still follow, and Failed joins this thread to get them.
                    if (i == 0) MarkEnded();
                    continue;
                }
                if (i == 0) {
                    Collect(buffer, static_cast<size_t>(n), &pending);
                    continue;
                }
                const ssize_t ignored = write(STDERR_FILENO, buffer, static_cast<size_t>(n));
                (void)ignored;
                std::lock_guard<std::mutex> lock(mutex_);
                // With 16000 bytes kept and 4096 just read, 384 are added.
                if (errorOutput_.size() < kKeptErrorOutput)
                    errorOutput_.append(buffer,
                                        std::min(static_cast<size_t>(n), kKeptErrorOutput - errorOutput_.size()));
            }
        }
        for (const pollfd& p : fds)
            if (p.fd >= 0) close(p.fd);
    });
    return true;
}

void EmulatorProcess::Reap(bool force)
{
    // Makes repeated calls harmless, as when the destructor follows Kill.
    if (pid_ <= 0) return;
    if (force) kill(pid_, SIGKILL);
    // Closing its input makes the emulator quit (--exit-on-eof).
    if (input_ >= 0) close(input_);
    // Makes Send return false from here on and prevents a second close.
    input_ = -1;
    if (!WaitForExit(pid_, 5000)) {
        kill(pid_, SIGKILL);
        WaitForExit(pid_, -1);
    }
    pid_ = -1;
    // Joined after the process has ended, since the thread runs until the pipes close. It must be
    // done before the next Spawn: assigning to a joinable std::thread ends the program.
    if (reader_.joinable()) reader_.join();
}

bool EmulatorProcess::Send(const std::string& command)
{
    if (input_ < 0) return false;
    const std::string line = command + "\n";
    size_t done = 0;
    while (done < line.size()) {
        // A pipe may take only part of the line, so the loop goes on from `done`.
        const ssize_t n = write(input_, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace olun::testing
