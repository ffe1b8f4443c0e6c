// Endpoints on every OS: which directories and names they refuse, that bytes
// go both ways, and that a blocked call ends on Interrupt.
#include <fstream>
#include <functional>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "client/client_link.h"
#include "endpoint_test.h"
#include "os_helpers.h"
#include "transport/endpoint.h"

namespace {

using namespace std::chrono_literals;
using olun::ep::IoStatus;

// Holds the endpoint functions to the same behaviour on each OS, using only their public calls and
// the fixture's directory. The stream tests work in one order: Listen, then Connect, then Accept,
// all on one thread, which works because a connection waits until it is accepted. Calls that are
// meant to block run in std::async, so a call that does not end shows up as a 10 s timeout at
// `wait_for`. Streams and listener are released before a test checks that the name can be used
// again.
TEST_F(EndpointTest, DirectoryMustBeAnAbsolutePathToADirectory)
{
    const std::string sub = Sub("sub");
    struct Case {
        const char* what;
        std::function<std::string()> prepare;  // returns the value of OLUN_EMU_DIR
        const char* error;                     // empty: accepted
    } cases[] = {
        {"private directory", [&] { return dir; }, ""},
        {"created when missing", [&] { return Sub("made"); }, ""},
        {"relative path", [&] { return std::string("relative/dir"); }, "absolute path"},
        {"a file",
         [&] {
             // The temporary stream is destroyed at the end of this statement, so the file exists
             // and is closed before its path is returned.
             std::ofstream(sub) << "x";
             return sub;
         },
         "not a directory"},
    };
    for (auto& c : cases) {
        std::error_code ignored;
        std::filesystem::remove_all(sub, ignored);
        olun::testing::SetEnv(olun::ep::kDirectoryVariable, c.prepare());
        std::string error;
        const std::string got = olun::ep::EndpointDirectory(&error);
        if (*c.error == 0) {
            EXPECT_FALSE(got.empty()) << c.what << ": " << error;
            // For "created when missing" this holds only if EndpointDirectory made the directory,
            // as nothing else here does.
            EXPECT_TRUE(std::filesystem::is_directory(got)) << c.what << ": " << got;
        } else {
            EXPECT_TRUE(got.empty()) << c.what;
            EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
            // The two calls that use the directory must fail on it as well, not just the one that
            // names it.
            EXPECT_FALSE(olun::ep::Listen(olun::emu::kPipeChannelName, &error)) << c.what;
            EXPECT_FALSE(olun::ep::Connect(olun::emu::kPipeChannelName, &error)) << c.what;
        }
    }
}

TEST_F(EndpointTest, RefusesWhatIsNotAnEndpointName)
{
    std::string error;
    EXPECT_NE(olun::ep::EndpointLocation("\\\\.\\pipe\\Tamb_PC_SDK", &error), "") << error;
    // 64 characters after the prefix is the longest name accepted; the last entry of the list
    // below has 65.
    EXPECT_NE(olun::ep::EndpointLocation("\\\\.\\pipe\\" + std::string(64, 'a'), &error), "") << error;
    // Each entry breaks the form in one way: no prefix, nothing after it, a slash, a backslash
    // after dots, a space, forward slashes in the prefix, and one character too many.
    for (const std::string& bad :
         {std::string("Tamb_PC_SDK"), std::string("\\\\.\\pipe\\"), std::string("\\\\.\\pipe\\a/b"),
          std::string("\\\\.\\pipe\\..\\x"), std::string("\\\\.\\pipe\\with space"),
          std::string("//./pipe/Tamb_PC_SDK"), "\\\\.\\pipe\\" + std::string(65, 'a')}) {
        // Emptied so that the text checked below can only come from this call and not from the
        // previous name.
        error.clear();
        EXPECT_EQ(olun::ep::EndpointLocation(bad, &error), "") << bad;
        EXPECT_NE(error.find("not an endpoint name"), std::string::npos) << bad << ": " << error;
        EXPECT_FALSE(olun::ep::Listen(bad, &error)) << bad;
        EXPECT_FALSE(olun::ep::Connect(bad, &error)) << bad;
    }
}

TEST_F(EndpointTest, StreamsCarryBytesAndInterruptEndsABlockedRead)
{
    std::string error;
    EXPECT_FALSE(olun::ep::Connect(olun::emu::kPipeChannelName, &error)) << "nobody listens yet";
    auto listener = olun::ep::Listen(olun::emu::kPipeChannelName, &error);
    ASSERT_TRUE(listener) << error;

    auto client = olun::ep::Connect(olun::emu::kPipeChannelName, &error);
    ASSERT_TRUE(client) << error;
    std::unique_ptr<olun::ep::Stream> server;
    ASSERT_EQ(listener->Accept(&server, &error), IoStatus::kOk) << error;

    const uint8_t hello[] = {1, 2, 3};
    ASSERT_EQ(client->Write(hello, sizeof hello, 1000), IoStatus::kOk);
    uint8_t buffer[8];
    size_t got = 0;
    // The buffer holds 8 bytes but 3 are sent: Read has to return with what has come and not wait
    // until the buffer is full.
    ASSERT_EQ(server->Read(buffer, sizeof buffer, &got, 10000), IoStatus::kOk);
    EXPECT_EQ(got, 3u);
    // 1 + 2 + 3 = 6, a short check that the contents arrived and not just the count.
    EXPECT_EQ(buffer[0] + buffer[1] + buffer[2], 6);
    const uint8_t answer[] = {9};
    ASSERT_EQ(server->Write(answer, sizeof answer, 1000), IoStatus::kOk);
    ASSERT_EQ(client->Read(buffer, sizeof buffer, &got, 10000), IoStatus::kOk);
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(buffer[0], 9);

    // With -1 in place of a time limit, the read is left to end by Interrupt. The other thread may
    // not have entered Read when Interrupt is called, so an interrupt that comes first must still
    // end the read that follows. `buffer` and `got` are shared with that thread and must not be
    // touched until it is done.
    auto blocked = std::async(std::launch::async, [&] { return server->Read(buffer, sizeof buffer, &got, -1); });
    server->Interrupt();
    ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(blocked.get(), IoStatus::kInterrupted);

    // The stream and the reason are local to the thread, so it shares nothing but the listener. As
    // with the read, Interrupt may come before Accept has begun.
    auto accepting = std::async(std::launch::async, [&] {
        std::unique_ptr<olun::ep::Stream> s;
        std::string reason;
        return listener->Accept(&s, &reason);
    });
    listener->Interrupt();
    ASSERT_EQ(accepting.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(accepting.get(), IoStatus::kInterrupted);

    // Once the listener is gone, nobody answers and the name is free again.
    client.reset();
    // The accepted stream goes too, so that neither an open connection nor the listener holds on
    // to the name.
    server.reset();
    listener.reset();
    EXPECT_FALSE(olun::ep::Connect(olun::emu::kPipeChannelName, &error));
    EXPECT_TRUE(olun::ep::Listen(olun::emu::kPipeChannelName, &error)) << error;
}

TEST_F(EndpointTest, ASecondServerOnTheSameNameIsRefusedWhileTheFirstLives)
{
    // Wine 8 creates the pipe again in spite of FILE_FLAG_FIRST_PIPE_INSTANCE.
    if (olun::testing::RunsUnderWine()) GTEST_SKIP() << "Wine ignores FILE_FLAG_FIRST_PIPE_INSTANCE";
    std::string error;
    auto listener = olun::ep::Listen(olun::emu::kPipeChannelName, &error);
    ASSERT_TRUE(listener) << error;
    // A client is connected and accepted before the second Listen, so the name has to stay taken
    // after the first connection and not only while the listener waits for one.
    auto client = olun::ep::Connect(olun::emu::kPipeChannelName, &error);
    ASSERT_TRUE(client) << error;
    std::unique_ptr<olun::ep::Stream> server;
    ASSERT_EQ(listener->Accept(&server, &error), IoStatus::kOk) << error;
    error.clear();
    EXPECT_FALSE(olun::ep::Listen(olun::emu::kPipeChannelName, &error));
    EXPECT_NE(error.find("already listens"), std::string::npos) << error;
    // Both ends of the connection and the listener are released; after that the same Listen call
    // has to succeed.
    server.reset();
    client.reset();
    listener.reset();
    EXPECT_TRUE(olun::ep::Listen(olun::emu::kPipeChannelName, &error)) << error;
}

TEST_F(EndpointTest, AReadEndsWhenThePeerCloses)
{
    std::string error;
    auto listener = olun::ep::Listen(olun::emu::kStatusChannelName, &error);
    ASSERT_TRUE(listener) << error;
    auto client = olun::ep::Connect(olun::emu::kStatusChannelName, &error);
    ASSERT_TRUE(client) << error;
    std::unique_ptr<olun::ep::Stream> server;
    ASSERT_EQ(listener->Accept(&server, &error), IoStatus::kOk) << error;
    uint8_t buffer[4];
    size_t got = 0;
    // No time limit here either, so only the closing peer can end the read. If the client closes
    // before Read begins, the result is the same, because the end of the stream stays there to be
    // read.
    auto reading = std::async(std::launch::async, [&] { return server->Read(buffer, sizeof buffer, &got, -1); });
    client.reset();
    ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
    // kClosed and not kInterrupted: a caller can tell a peer that left from a local request to
    // stop.
    EXPECT_EQ(reading.get(), IoStatus::kClosed);
}

}  // namespace
