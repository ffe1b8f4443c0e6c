// The emulator as a developer starts it from an interactive shell: in the
// background of a terminal (olun-emulator &), then brought to the front. A
// pseudo-terminal stands in for the shell's terminal. And its standard input
// from a pipe that a program fills faster than the commands run.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/client_link.h"
#include "emulator_process.h"
#include "link_recorder.h"
#include "os_helpers.h"
#include "transport/endpoint.h"
#include "wire/wire.h"

namespace olun::emu {
namespace {

using namespace std::chrono_literals;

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

// Runs the emulator with `arguments` and no input to its end: its exit
// code, what it wrote on standard error and on standard output.
int RunEmulator(const std::vector<std::string>& arguments, std::string* errors, std::string* output)
{
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return -1;
    if (pipe2(err, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::vector<std::string> args = {OLUN_EMULATOR_PATH};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* into[2] = {output, errors};
    while (spawned == 0 && (fds[0].fd >= 0 || fds[1].fd >= 0)) {
        if (poll(fds, 2, 10000) <= 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                continue;
            }
            into[i]->append(buffer, static_cast<size_t>(n));
        }
    }
    for (const pollfd& p : fds)
        if (p.fd >= 0) close(p.fd);
    if (spawned != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each fault of a command line has a message of its own and exit code 2;
// the emulator starts nothing.
TEST(EmulatorCommandLine, RefusesWhatItCannotUseWithItsReason)
{
    struct {
        std::vector<std::string> arguments;
        const char* message;
    } cases[] = {
        {{"--speed"}, "olun-emulator: --speed needs a value: a number from 0.01 to 1000\n"},
        {{"--script"}, "olun-emulator: --script needs a value: FILE\n"},
        {{"--script", "--loop"}, "olun-emulator: --script needs a value: FILE\n"},
        {{"--quiet", "--fps-interval"},
         "olun-emulator: --fps-interval needs a value: a whole number from 1 to 3600000\n"},
        {{"--speed", "fast"}, "olun-emulator: --speed: \"fast\" is not a number\n"},
        {{"--seed", "12ab"}, "olun-emulator: --seed: \"12ab\" is not a whole number\n"},
        {{"--greeting-timeout", "1.5"}, "olun-emulator: --greeting-timeout: \"1.5\" is not a whole number\n"},
        {{"--speed", "5000"}, "olun-emulator: --speed: 5000 is out of range: a number from 0.01 to 1000\n"},
        {{"--speed", "0"}, "olun-emulator: --speed: 0 is out of range: a number from 0.01 to 1000\n"},
        {{"--max-connections", "0"},
         "olun-emulator: --max-connections: 0 is out of range: a whole number from 1 to 100000\n"},
        {{"--seed", "-1"}, "olun-emulator: --seed: -1 is out of range: a whole number from 0 to 2147483647\n"},
        {{"--battery-interval", "99999999999999999999"},
         "olun-emulator: --battery-interval: 99999999999999999999 is out of range: a whole number from 1 to "
         "3600000\n"},
        {{"--bogus"}, "olun-emulator: unknown option --bogus (see --help)\n"},
        {{"--quiet", "-x"}, "olun-emulator: unknown option -x (see --help)\n"},
        {{"stray"}, "olun-emulator: unexpected argument stray (see --help)\n"},
        {{"--loop"}, "olun-emulator: --loop needs --script FILE\n"},
    };
    for (const auto& c : cases) {
        std::string errors, output;
        EXPECT_EQ(RunEmulator(c.arguments, &errors, &output), 2) << c.arguments[0];
        EXPECT_EQ(errors, c.message) << c.arguments[0];
        EXPECT_EQ(output, "") << c.arguments[0];
    }
}

TEST(EmulatorCommandLine, HelpListsEveryOptionAndTheCommands)
{
    std::string errors, output;
    ASSERT_EQ(RunEmulator({"--help"}, &errors, &output), 0) << errors;
    for (const char* option : {"--script FILE", "--speed X", "--loop", "--no-periodic", "--no-greeting", "--quiet",
                               "--exit-on-eof", "--fps-interval MS", "--battery-interval MS", "--seed N",
                               "--max-connections N", "--greeting-timeout MS", "--help"})
        EXPECT_NE(output.find("\n  " + std::string(option) + " "), std::string::npos) << option;
    // A pipe client gets the table, Battery among it, whatever --no-greeting says.
    EXPECT_NE(output.find("(pipe clients still\n                         get the variable table, Battery among it)"),
              std::string::npos);
    EXPECT_NE(output.find("Commands (one a line"), std::string::npos);
    EXPECT_EQ(errors, "");
}

// A long command (here a wait for a client) followed by a flood, as
// `sleep 60000` and then `yes "status FPS=60"` on standard input: the
// emulator takes in a bounded amount and then leaves the rest in the pipe,
// and once the long command ends it runs every line, none lost.
TEST(EmulatorInput, StandardInputIsReadNoFasterThanItsCommandsRun)
{
    const std::string dir = olun::testing::MakeTempDir("olun-emu-flood", olun::testing::LongestEndpointDir(11));
    ASSERT_FALSE(dir.empty());
    olun::testing::SetEnv(ep::kDirectoryVariable, dir);
    signal(SIGPIPE, SIG_IGN);

    int in[2], out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string executable = OLUN_EMULATOR_PATH;
    std::string quiet = "--quiet", exitOnEof = "--exit-on-eof";
    char* argv[] = {executable.data(), quiet.data(), exitOnEof.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    const int input = in[1];

    const std::string flood = "status FPS=60";
    std::mutex mutex;
    std::condition_variable grew;
    bool ready = false, quit = false;
    size_t acks = 0;
    std::thread reader([&, fd = out[0]] {
        std::string pending;
        char buffer[65536];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0) {
            pending.append(buffer, static_cast<size_t>(n));
            size_t start = 0, end;
            std::lock_guard<std::mutex> lock(mutex);
            while ((end = pending.find('\n', start)) != std::string::npos) {
                const std::string_view line(pending.data() + start, end - start);
                ready = ready || line.find(R"("event":"ready")") != std::string::npos;
                quit = quit || line == R"({"event":"quit"})";
                acks += line == R"({"event":"ack","command":")" + flood + R"("})";
                start = end + 1;
            }
            pending.erase(0, start);
            grew.notify_all();
        }
        close(fd);
    });
    auto waitFor = [&](const std::function<bool()>& done) {
        std::unique_lock<std::mutex> lock(mutex);
        return grew.wait_for(lock, 60s, done);
    };
    ASSERT_TRUE(waitFor([&] { return ready; }));

    const std::string hold = "wait-client pipe 3600000\n";
    ASSERT_EQ(write(input, hold.data(), hold.size()), static_cast<ssize_t>(hold.size()));
    // Writes until the emulator has taken nothing for two seconds, or far
    // more than it may take in.
    constexpr size_t kFarTooMuch = 64 * 1024 * 1024;
    const std::string line = flood + "\n";
    std::string chunk;
    while (chunk.size() < 64 * 1024) chunk += line;
    fcntl(input, F_SETFL, fcntl(input, F_GETFL) | O_NONBLOCK);
    size_t written = 0;  // whole lines only, so that the acks can be counted
    std::string rest;
    while (written < kFarTooMuch) {
        const std::string& next = rest.empty() ? chunk : rest;
        const ssize_t n = write(input, next.data(), next.size());
        if (n > 0) {
            written += static_cast<size_t>(n);
            rest = next.substr(static_cast<size_t>(n));
            continue;
        }
        ASSERT_TRUE(n < 0 && (errno == EAGAIN || errno == EINTR)) << strerror(errno);
        pollfd p{input, POLLOUT, 0};
        if (poll(&p, 1, 2000) == 0) break;
    }
    // Its queue of 1 MiB, a read's worth of lines beyond it and the pipe's buffer.
    EXPECT_LT(written, 4u * 1024 * 1024) << "the emulator read on while its commands waited";
    char status[256];
    snprintf(status, sizeof status, "/proc/%d/status", static_cast<int>(pid));
    if (FILE* f = fopen(status, "r")) {
        char text[256];
        while (fgets(text, sizeof text, f))
            if (strncmp(text, "VmRSS:", 6) == 0) printf("emulator with its queue full: %s", text);
        fclose(f);
    }

    // The long command ends; the rest of the flood and its tail follow.
    fcntl(input, F_SETFL, fcntl(input, F_GETFL) & ~O_NONBLOCK);
    {
        LinkRecorder client(wire::Role::kPipeClient);
        ASSERT_TRUE(client.WaitFor("up"));
        size_t done = 0;
        while (!rest.empty() && done < rest.size()) {
            const ssize_t n = write(input, rest.data() + done, rest.size() - done);
            ASSERT_GT(n, 0) << strerror(errno);
            done += static_cast<size_t>(n);
        }
        written += done;
        close(input);
        const size_t lines = written / line.size();
        EXPECT_TRUE(waitFor([&] { return quit; }));
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(acks, lines);
    }
    int exitStatus = 0;
    EXPECT_EQ(waitpid(pid, &exitStatus, 0), pid);
    reader.join();
    olun::testing::UnsetEnv(ep::kDirectoryVariable);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

}  // namespace
}  // namespace olun::emu
