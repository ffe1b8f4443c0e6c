// POSIX endpoints: sockets in the private directory, which directories and
// peers of other users they refuse, and stale sockets of dead servers.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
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
#include "transport/endpoint.h"

namespace {

using namespace std::chrono_literals;
using olun::ep::IoStatus;

// Prepares directories, links, sockets and child processes, then checks what the endpoint calls
// make of them. The fixture's private `dir` is the starting point: a test either uses it as it is
// or points OLUN_EMU_DIR at something it built below it. What needs a second user is done with
// chown or with a forked child that changes its effective user, which takes root, so those parts
// are skipped otherwise. The children report through their exit status, with one number for each
// step that can fail.
constexpr uid_t kNobody = 65534;

// Each level from the endpoint directory up to "/" is looked at, and a
// directory that is refused is never made.
TEST_F(EndpointTest, RefusesDirectoriesOthersControlAndMakesNoneOfThem)
{
    const std::string sub = dir + "/sub";
    // chmod follows because mkdir's mode is cut by the umask: under 022 a wanted 0777 would come
    // out as 0755 and the case would prove nothing. A mkdir that fails because the path exists
    // does no harm, as the mode is still set.
    auto made = [](const std::string& path, mode_t mode) {
        mkdir(path.c_str(), 0700);
        chmod(path.c_str(), mode);
        return path;
    };
    struct Case {
        const char* what;
        std::function<std::string()> prepare;  // returns the value of OLUN_EMU_DIR
        const char* error;                     // empty: accepted
        // Set where `prepare` gives something to user nobody. Without root that chown fails, the
        // owner stays the same and the expected refusal would not come.
        bool needsRoot;
    } cases[] = {
        {"world-writable", [&] { return made(sub, 0777); }, "writable by other users", false},
        {"group-writable", [&] { return made(sub, 0720); }, "writable by other users", false},
        {"a symbolic link",
         [&] {
             // The target is private and ours, so the link itself is the only ground for refusal.
             // The target lies beside `sub`, which is why the loop clears both paths.
             made(dir + "/real", 0700);
             symlink((dir + "/real").c_str(), sub.c_str());
             return sub;
         },
         "not a directory", false},
        {"in a world-writable parent",
         [&] {
             // The last directory is 0700, so the message has to come from its parent.
             made(sub, 0777);
             return made(sub + "/in", 0700);
         },
         "without the sticky bit", false},
        {"missing, in a world-writable parent",
         [&] {
             made(sub, 0777);
             return sub + "/in";
         },
         "without the sticky bit", false},
        {"in a world-writable grandparent",
         [&] {
             // The middle level at 0755 passes by itself; a check that stopped at the direct
             // parent would accept this path.
             made(sub, 0777);
             made(sub + "/mid", 0755);
             return made(sub + "/mid/in", 0700);
         },
         "without the sticky bit", false},
        {"missing, two levels below a world-writable one",
         [&] {
             made(sub, 0777);
             made(sub + "/mid", 0755);
             return sub + "/mid/in";
         },
         "without the sticky bit", false},
        {"reached through a link into a world-writable one",
         [&] {
             // `sub/in` really lies in `real`, so the walk has to look at the directory behind the
             // link and not just at the names in the path.
             made(dir + "/real", 0777);
             symlink((dir + "/real").c_str(), sub.c_str());
             return sub + "/in";
         },
         "without the sticky bit", false},
        {"in a directory of another user",
         [&] {
             // 0755 lets no other user write, which leaves the owner as the only thing wrong.
             made(sub, 0755);
             chown(sub.c_str(), kNobody, kNobody);
             return sub + "/in";
         },
         "which belongs to user 65534", true},
        {"through a link of another user",
         [&] {
             made(dir + "/real", 0755);
             symlink((dir + "/real").c_str(), sub.c_str());
             // lchown changes the link and not its target: `real` stays ours, and only the owner
             // of the link can be refused.
             lchown(sub.c_str(), kNobody, kNobody);
             return sub + "/in";
         },
         "which belongs to user 65534", true},
        {"in a sticky world-writable parent, as in /tmp",
         [&] {
             // With the sticky bit, 01777, other users may add names but cannot rename or remove
             // ours, so this parent is accepted where plain 0777 is not.
             made(sub, 01777);
             return sub + "/in";
         },
         "", false},
        {"reached through a link of ours",
         [&] {
             // A link is refused as the endpoint directory itself but followed when it is a level
             // above it, provided that the link and its target pass the checks.
             made(dir + "/real", 0700);
             symlink((dir + "/real").c_str(), sub.c_str());
             return sub + "/in";
         },
         "", false},
    };
    for (auto& c : cases) {
        if (c.needsRoot && geteuid() != 0) continue;
        std::error_code ignored;
        // remove_all deletes a link without following it, so `real` needs a call of its own.
        // Otherwise one case's mode or owner would carry over into the next.
        std::filesystem::remove_all(sub, ignored);
        std::filesystem::remove_all(dir + "/real", ignored);
        const std::string chosen = c.prepare();
        // Taken before EndpointDirectory runs, since that call may create the directory.
        // symlink_status looks at the name itself, so a link counts as existing whatever it points
        // to.
        const bool existed = std::filesystem::exists(std::filesystem::symlink_status(chosen));
        setenv(olun::ep::kDirectoryVariable, chosen.c_str(), 1);
        std::string error;
        const std::string got = olun::ep::EndpointDirectory(&error);
        if (*c.error == 0) {
            // The path comes back as it was given: through a link it is still `sub/in`, not
            // `real/in`.
            EXPECT_EQ(got, chosen) << c.what << ": " << error;
            continue;
        }
        EXPECT_TRUE(got.empty()) << c.what;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
        // Listen and Connect have to refuse by themselves. They run before the check for a created
        // directory, so that one made by either of them is noticed too.
        EXPECT_FALSE(olun::ep::Listen(olun::emu::kPipeChannelName, &error)) << c.what;
        EXPECT_FALSE(olun::ep::Connect(olun::emu::kPipeChannelName, &error)) << c.what;
        if (!existed) {
            EXPECT_FALSE(std::filesystem::exists(chosen)) << c.what << ": made although refused";
        }
    }
}

TEST_F(EndpointTest, RefusesADirectoryOfAnotherUser)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
    const std::string sub = dir + "/theirs";
    // 0700 is private, but to the wrong user. Root could still work in it, so the refusal comes
    // from the owner check and not from a failed file access.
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
    // 0077 covers the bits of group and others: 0600 leaves 0, while 0755 would leave 0055.
    EXPECT_EQ(st.st_mode & 0077, 0u);
    // Nothing accepts this connection; it stays in the listener's queue, which is enough for
    // Connect to succeed.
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
    // The path and its closing null byte have to fit into `sun_path`, so the endpoint directory
    // must be short.
    strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);  // leaves the name behind, as a killed server does
    // A bind to a name that still exists fails with EADDRINUSE, so Listen has to find out that
    // nobody answers there and remove the old socket first.
    EXPECT_TRUE(olun::ep::Listen(olun::emu::kPipeChannelName, &error)) << error;
}

// A child process that binds `path` as this user, then listens as user
// nobody: a client's peer check sees the listening user.
TEST_F(EndpointTest, ClientRefusesAServerOfAnotherUser)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    std::string error;
    const std::string path = olun::ep::EndpointLocation(olun::emu::kPipeChannelName, &error);
    // `ready` tells the parent that the child listens; `release` keeps the child listening until
    // the parent is done.
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t child = fork();
    if (child == 0) {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path, path.c_str(), path.size() + 1);
        // bind comes before the change of user, because nobody may not create a name in the
        // private directory. listen comes after it, because that call fixes the user a client will
        // see.
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(1);
        if (seteuid(kNobody) != 0) _exit(2);
        if (listen(fd, 4) != 0) _exit(3);
        char c = 1;
        if (write(ready[1], &c, 1) != 1) _exit(4);
        // Listens until the test closes its end of `release`.
        close(release[1]);
        char ignored;
        // read returns 0 once every write end is closed. The child therefore had to close its own
        // copy first, or it would wait for itself.
        while (read(release[0], &ignored, 1) > 0) {
        }
        _exit(0);
    }
    // With the parent's write end closed, a child that dies early makes the read below return 0
    // instead of blocking.
    close(ready[1]);
    close(release[0]);
    char c = 0;
    if (read(ready[0], &c, 1) != 1) {
        int status = 0;
        waitpid(child, &status, 0);
        FAIL() << "the child could not listen: exit " << WEXITSTATUS(status) << " signal " << WTERMSIG(status);
    }
    // The queue made by listen lets the connection complete although the child never accepts, so
    // the failure comes from the peer check.
    EXPECT_FALSE(olun::ep::Connect(olun::emu::kPipeChannelName, &error));
    EXPECT_NE(error.find("peer runs as user 65534"), std::string::npos) << error;
    close(ready[0]);
    // This ends the child's loop, so it has to come before waitpid; the other way round both
    // processes would wait for each other.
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
        // seteuid moves the file system user along with the effective one, so this call has to
        // follow it. Before it, the change would be undone and connect could not reach the socket.
        setfsuid(0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(2);
        char c;
        // The read blocks until the listener drops the connection. End of file gives 0, while a
        // byte or an error gives 3.
        _exit(read(fd, &c, 1) == 0 ? 0 : 3);  // closed without a byte
    }
    std::unique_ptr<olun::ep::Stream> stream;
    std::string reason;
    EXPECT_EQ(listener->Accept(&stream, &reason), IoStatus::kFailed);
    EXPECT_NE(reason.find("peer runs as user 65534"), std::string::npos) << reason;
    int status = 0;
    waitpid(child, &status, 0);
    // Status 0 shows that the client did connect and was then cut off; 1 or 2 would mean that it
    // never got that far.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
