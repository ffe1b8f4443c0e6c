// POSIX endpoints: sockets in the private directory, which directories and
// peers of other users they refuse, and stale sockets of dead servers.
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <stdlib.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "client/client_link.h"
#include "endpoint_test.h"
#include "platform/endpoint.h"

namespace {

using namespace std::chrono_literals;
using olun::ep::IoStatus;

constexpr uid_t kNobody = 65534;

TEST_F(EndpointTest, RefusesDirectoriesOthersControl)
{
    const std::string sub = dir + "/sub";
    struct Case {
        const char* what;
        std::function<std::string()> prepare;  // returns the value of OLUN_EMU_DIR
        const char* error;
    } cases[] = {
        {"world-writable", [&] { mkdir(sub.c_str(), 0700); chmod(sub.c_str(), 0777); return sub; }, "writable by other users"},
        {"group-writable", [&] { mkdir(sub.c_str(), 0700); chmod(sub.c_str(), 0720); return sub; }, "writable by other users"},
        {"a symbolic link", [&] { mkdir((dir + "/real").c_str(), 0700); symlink((dir + "/real").c_str(), sub.c_str()); return sub; }, "not a directory"},
        {"in a world-writable parent", [&] { mkdir(sub.c_str(), 0777); chmod(sub.c_str(), 0777); mkdir((sub + "/in").c_str(), 0700); return sub + "/in"; }, "world-writable directory without the sticky bit"},
    };
    for (auto& c : cases) {
        std::error_code ignored;
        std::filesystem::remove_all(sub, ignored);
        std::filesystem::remove_all(dir + "/real", ignored);
        setenv(olun::ep::kDirectoryVariable, c.prepare().c_str(), 1);
        std::string error;
        const std::string got = olun::ep::EndpointDirectory(&error);
        EXPECT_TRUE(got.empty()) << c.what;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
        EXPECT_FALSE(olun::ep::Listen(olun::emu::kPipeChannelName, &error)) << c.what;
    }
}

TEST_F(EndpointTest, RefusesADirectoryOfAnotherUser)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
    const std::string sub = dir + "/theirs";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    ASSERT_EQ(chown(sub.c_str(), kNobody, kNobody), 0);
    setenv(olun::ep::kDirectoryVariable, sub.c_str(), 1);
    std::string error;
    EXPECT_TRUE(olun::ep::EndpointDirectory(&error).empty());
    EXPECT_NE(error.find("belongs to user 65534"), std::string::npos) << error;
}

TEST_F(EndpointTest, MapsPipeNamesToSocketsInTheDirectory)
{
    std::string error;
    EXPECT_EQ(olun::ep::EndpointLocation("\\\\.\\pipe\\Tamb_PC_SDK", &error), dir + "/pipe-Tamb_PC_SDK");
}

TEST_F(EndpointTest, TheListenersSocketIsPrivateAndGoesWithIt)
{
    std::string error;
    auto listener = olun::ep::Listen(olun::emu::kPipeChannelName, &error);
    ASSERT_TRUE(listener) << error;
    struct stat st {};
    ASSERT_EQ(stat((dir + "/pipe-Tamb_PC_SDK").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0077, 0u);
    auto client = olun::ep::Connect(olun::emu::kPipeChannelName, &error);
    ASSERT_TRUE(client) << error;
    client.reset();
    listener.reset();
    EXPECT_NE(stat((dir + "/pipe-Tamb_PC_SDK").c_str(), &st), 0) << "the listener removes its socket";
}

TEST_F(EndpointTest, ReplacesTheSocketOfADeadServer)
{
    std::string error;
    const std::string path = olun::ep::EndpointLocation(olun::emu::kPipeChannelName, &error);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);  // leaves the name behind, as a killed server does
    EXPECT_TRUE(olun::ep::Listen(olun::emu::kPipeChannelName, &error)) << error;
}

// A child process that binds `path` as this user, then listens as user
// nobody: a client's peer check sees the listening user.
TEST_F(EndpointTest, ClientRefusesAServerOfAnotherUser)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    std::string error;
    const std::string path = olun::ep::EndpointLocation(olun::emu::kPipeChannelName, &error);
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t child = fork();
    if (child == 0) {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(1);
        if (seteuid(kNobody) != 0) _exit(2);
        if (listen(fd, 4) != 0) _exit(3);
        char c = 1;
        if (write(ready[1], &c, 1) != 1) _exit(4);
        // Listens until the test closes its end of `release`.
        close(release[1]);
        char ignored;
        while (read(release[0], &ignored, 1) > 0) {
        }
        _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    char c = 0;
    if (read(ready[0], &c, 1) != 1) {
        int status = 0;
        waitpid(child, &status, 0);
        FAIL() << "the child could not listen: exit " << WEXITSTATUS(status) << " signal " << WTERMSIG(status);
    }
    EXPECT_FALSE(olun::ep::Connect(olun::emu::kPipeChannelName, &error));
    EXPECT_NE(error.find("peer runs as user 65534"), std::string::npos) << error;
    close(ready[0]);
    close(release[1]);
    waitpid(child, nullptr, 0);
}

// A child that connects as user nobody (file access still as root, so that
// it can reach the private directory): the listener refuses it.
TEST_F(EndpointTest, ServerRefusesAClientOfAnotherUser)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    std::string error;
    auto listener = olun::ep::Listen(olun::emu::kPipeChannelName, &error);
    ASSERT_TRUE(listener) << error;
    const std::string path = olun::ep::EndpointLocation(olun::emu::kPipeChannelName, &error);
    const pid_t child = fork();
    if (child == 0) {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (seteuid(kNobody) != 0) _exit(1);
        setfsuid(0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(2);
        char c;
        _exit(read(fd, &c, 1) == 0 ? 0 : 3);  // closed without a byte
    }
    std::unique_ptr<olun::ep::Stream> stream;
    std::string reason;
    EXPECT_EQ(listener->Accept(&stream, &reason), IoStatus::kFailed);
    EXPECT_NE(reason.find("peer runs as user 65534"), std::string::npos) << reason;
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
