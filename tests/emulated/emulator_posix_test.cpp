// The emulator as a developer starts it from an interactive shell: in the
// background of a terminal (olun-emulator &), then brought to the front.
// A pseudo-terminal stands in for the shell's terminal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "link_recorder.h"
#include "os_helpers.h"
#include "platform/endpoint.h"

namespace olun::emu {
namespace {

// Reads the terminal's output until it holds `text`, for up to 10 s.
bool ReadUntil(int master, const std::string& text, std::string* seen)
{
    while (seen->find(text) == std::string::npos) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) return false;
        char buffer[4096];
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) return false;
        seen->append(buffer, static_cast<size_t>(n));
    }
    return true;
}

TEST(EmulatorInATerminal, ServesInTheBackgroundAndReadsCommandsInTheForeground)
{
    const std::string dir = olun::testing::MakeTempDir("olun-emu-tty", olun::testing::LongestEndpointDir(11));
    ASSERT_FALSE(dir.empty());
    olun::testing::SetEnv(ep::kDirectoryVariable, dir);

    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string terminal = ptsname(master);
    int orders[2];  // the test tells the shell what to do: 'f' is fg; the end, kill and leave
    ASSERT_EQ(pipe(orders), 0);

    std::string executable = OLUN_EMULATOR_PATH;
    char* argv[] = {executable.data(), nullptr};
    // The "shell": leads a session on the terminal and starts the emulator
    // as a background job. Only async-signal-safe calls after fork.
    const pid_t shell = fork();
    if (shell == 0) {
        close(orders[1]);
        setsid();
        const int tty = open(terminal.c_str(), O_RDWR);  // becomes the controlling terminal
        if (tty < 0) _exit(10);
        const pid_t job = fork();
        if (job == 0) {
            setpgid(0, 0);
            dup2(tty, 0);
            dup2(tty, 1);
            dup2(tty, 2);
            execv(argv[0], argv);
            _exit(11);
        }
        setpgid(job, job);
        char order;
        while (read(orders[0], &order, 1) == 1) {
            if (order == 'f') {
                // What fg does: the job gets the terminal, and SIGCONT.
                tcsetpgrp(tty, job);
                kill(-job, SIGCONT);
            }
        }
        kill(job, SIGTERM);
        int status = 0;
        waitpid(job, &status, 0);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 12);
    }
    close(orders[0]);

    std::string seen;
    EXPECT_TRUE(ReadUntil(master, "\"event\":\"ready\"", &seen)) << seen;
    // Typed at the shell's prompt; a job in the background that reads it is stopped.
    const char typed[] = "status Probe=1\n";
    ASSERT_EQ(write(master, typed, sizeof typed - 1), static_cast<ssize_t>(sizeof typed - 1));
    {
        LinkRecorder viewer;
        EXPECT_TRUE(viewer.WaitFor("HMD Ready=1")) << "the emulator in the background does not serve";
        EXPECT_TRUE(ReadUntil(master, "\"event\":\"connected\"", &seen)) << seen;

        const char fg = 'f';
        ASSERT_EQ(write(orders[1], &fg, 1), 1);
        EXPECT_TRUE(viewer.WaitFor("Probe=1")) << "brought to the front, it reads the command";
        EXPECT_TRUE(ReadUntil(master, R"({"event":"ack","command":"status Probe=1"})", &seen)) << seen;
    }
    close(orders[1]);
    int status = 0;
    ASSERT_EQ(waitpid(shell, &status, 0), shell);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(master);
    olun::testing::UnsetEnv(ep::kDirectoryVariable);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

}  // namespace
}  // namespace olun::emu
