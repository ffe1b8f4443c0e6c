// The emulator as a developer starts it from an interactive shell: in the
// background of a terminal (olun-emulator &), then brought to the front.
// A pseudo-terminal stands in for the shell's terminal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "client/client_link.h"
#include "emulator_process.h"
#include "link_recorder.h"
#include "os_helpers.h"
#include "transport/endpoint.h"
#include "wire/wire.h"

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
    // The test tells the "shell" what to do, and it answers 'k' when done:
    // 'r' reads a line from the terminal as a shell at its prompt does, 'f'
    // is fg (which for a running job gives it the terminal and sends
    // nothing); the end of the orders kills the job and ends the shell.
    int orders[2], done[2];
    ASSERT_EQ(pipe(orders), 0);
    ASSERT_EQ(pipe(done), 0);

    std::string executable = OLUN_EMULATOR_PATH;
    char* argv[] = {executable.data(), nullptr};
    // The "shell" leads a session on the terminal and starts the emulator
    // as a background job. Only async-signal-safe calls after fork.
    const pid_t shell = fork();
    if (shell == 0) {
        close(orders[1]);
        close(done[0]);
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
            char line[256];
            if (order == 'r' && read(tty, line, sizeof line) <= 0) _exit(13);
            if (order == 'f') tcsetpgrp(tty, job);
            if (write(done[1], "k", 1) != 1) _exit(14);
        }
        kill(job, SIGTERM);
        kill(job, SIGCONT);  // a job stopped by the terminal takes the SIGTERM only then
        int status = 0;
        waitpid(job, &status, 0);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 12);
    }
    close(orders[0]);
    close(done[1]);
    auto tell = [&](char order) {
        char answer = 0;
        return write(orders[1], &order, 1) == 1 && read(done[0], &answer, 1) == 1 && answer == 'k';
    };
    auto type = [&](const std::string& line) {
        const std::string typed = line + "\n";
        return write(master, typed.data(), typed.size()) == static_cast<ssize_t>(typed.size());
    };

    std::string seen;
    EXPECT_TRUE(ReadUntil(master, "\"event\":\"ready\"", &seen)) << seen;
    {
        // Typed at the shell's prompt: the shell's to read. A background
        // job that reads it too is stopped, and with it the whole emulator.
        ASSERT_TRUE(type("status Typed_for_the_shell=1"));
        ASSERT_TRUE(tell('r'));
        LinkRecorder viewer;
        EXPECT_TRUE(viewer.WaitFor("HMD Ready=1")) << "the emulator in the background does not serve";
        EXPECT_TRUE(ReadUntil(master, "\"event\":\"connected\"", &seen)) << seen;

        ASSERT_TRUE(tell('f'));
        ASSERT_TRUE(type("status Probe=1"));
        EXPECT_TRUE(viewer.WaitFor("Probe=1")) << "in the foreground, it reads what is typed";
        EXPECT_TRUE(ReadUntil(master, R"({"event":"ack","command":"status Probe=1"})", &seen)) << seen;
        for (const auto& e : viewer.Events()) EXPECT_EQ(e.find("Typed_for_the_shell"), std::string::npos) << e;
    }
    close(orders[1]);
    int status = 0;
    ASSERT_EQ(waitpid(shell, &status, 0), shell);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(done[0]);
    close(master);
    olun::testing::UnsetEnv(ep::kDirectoryVariable);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

// A client that closes its end is "closed by the client", also when the
// emulator learns it from a write that fails rather than from the read. A
// socket shut for reading makes that write fail while the read still waits.
TEST(EmulatorChannels, AClientsOwnCloseFoundByAWriteIsTheClients)
{
    olun::testing::EmulatorProcess emulator({"--no-periodic"});
    ASSERT_TRUE(emulator.ready()) << emulator.error();
    const std::string path = emulator.dir() + "/pipe-Tamb_PC_SDK";
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
    const auto hello = *wire::Encode(wire::Hello(wire::Role::kPipeClient));
    ASSERT_EQ(write(fd, hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
    ASSERT_TRUE(emulator.WaitForLine(R"({"channel":"pipe","event":"connected","id":1})"));

    ASSERT_EQ(shutdown(fd, SHUT_RD), 0);
    const size_t mark = emulator.LineCount();
    ASSERT_TRUE(emulator.Command("battery 15"));
    EXPECT_TRUE(
        emulator.WaitForLine(R"({"channel":"pipe","event":"disconnected","id":1,"reason":"closed by the client"})",
                             olun::testing::EmulatorProcess::kDefaultTimeout, mark));
    EXPECT_FALSE(emulator.WaitForLine("dropped by the emulator", std::chrono::milliseconds(0)));
    close(fd);
}

}  // namespace
}  // namespace olun::emu
