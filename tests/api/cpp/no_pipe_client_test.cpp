// olun::Session when Olun_Init gives -2: this program runs against a copy of
// the SDK in a folder without the pipe-variable client library (its
// CMakeLists.txt makes the folder and points the program's run path there).
// Built with exceptions on and off.
#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "emulator_process.h"
#include "olun/pc_sdk.hpp"
#include "recorder.h"

using olun::Session;
using olun::testing::EmulatorProcess;

namespace {

constexpr std::chrono::milliseconds kWait = olun::testing::kGenerousTimeout;

}  // namespace

// By default open() releases again and says why; the session stays closed and
// the next open() may follow. Kept, the session is open without its pipe
// link, and the log line says which file was missing.
TEST(SessionWithoutPipeClient, OpenGivesPipeLinkFailedAndReleasesUnlessKept)
{
    // A private endpoint folder with no server in it.
    EmulatorProcess emulator{{"--quiet"}};
    ASSERT_TRUE(emulator.ready()) << emulator.error();
    emulator.Kill();

    Session session;
    const std::error_code error = session.open({});
    EXPECT_EQ(error, olun::Errc::kPipeLinkFailed);
    EXPECT_NE(error.message().find("the pipe link did not start"), std::string::npos) << error.message();
    EXPECT_FALSE(session.is_open());
    EXPECT_EQ(session.init_result(), olun::kInitPipeLinkFailed);

    std::vector<std::string> lines;
    Session::Options options;
    options.queued = true;
    options.keep_if_pipe_link_fails = true;
    options.on_log = [&](olun::Text line) { lines.push_back(olun::to_utf8(line)); };
    Session kept;
    ASSERT_FALSE(kept.open(std::move(options)));  // released before: no other session holds the library
    EXPECT_TRUE(kept.is_open());
    EXPECT_EQ(kept.init_result(), olun::kInitPipeLinkFailed);
    EXPECT_FALSE(kept.wait_connected(kWait));  // at once: the link cannot connect
    EXPECT_FALSE(kept.wait_links(kWait).pipe);
    // The line that says why (lines of the release before may come first).
    const auto said_why = [&] {
        for (const std::string& line : lines)
            if (line.rfind("[TambPipeClient]Fail to load lib : ", 0) == 0 &&
                line.find("MekraPipeVarClient64U_MT") != std::string::npos)
                return true;
        return false;
    };
    while (!said_why() && kept.poll(kWait) > 0) {
    }
    EXPECT_TRUE(said_why()) << ::testing::PrintToString(lines);
    kept.close();

#if OLUN_PC_SDK_EXCEPTIONS
    try {
        Session thrown{Session::Options()};
        ADD_FAILURE() << "a session without its pipe link opened";
    } catch (const olun::InitError& init) {
        EXPECT_EQ(init.result(), olun::kInitPipeLinkFailed);
        EXPECT_EQ(init.code(), olun::Errc::kPipeLinkFailed);
    }
#endif
    // Each failed open released again: one more opens.
    Session last;
    EXPECT_EQ(last.open({}), olun::Errc::kPipeLinkFailed);
}
