// Windows endpoints: named pipes, whose names OLUN_EMU_DIR moves apart so
// that tests running side by side in one session never meet.
#include <string>

#include <gtest/gtest.h>

#include "client/client_link.h"
#include "endpoint_test.h"
#include "transport/endpoint.h"

namespace {

using olun::ep::IoStatus;

// Checks how the value of OLUN_EMU_DIR changes the pipe names, first as text and then with real
// servers. The variable is read again at each call, so a test switches directories by setting it
// between calls, while a listener keeps the name it was opened with. A name made for a directory
// ends in a hash, which this helper checks: it takes lower-case digits only and refuses an empty
// text.
bool IsHex(const std::string& text)
{
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return !text.empty();
}

TEST_F(EndpointTest, WithoutTheVariableThePipesHaveTheirRealNames)
{
    // The fixture has already set the variable, so it has to go before the plain names can be
    // seen.
    olun::testing::UnsetEnv(olun::ep::kDirectoryVariable);
    std::string error;
    EXPECT_EQ(olun::ep::EndpointDirectory(&error), "\\\\.\\pipe") << error;
    EXPECT_EQ(olun::ep::EndpointLocation(olun::emu::kPipeChannelName, &error), "\\\\.\\pipe\\Tamb_PC_SDK") << error;
    EXPECT_EQ(olun::ep::EndpointLocation(olun::emu::kStatusChannelName, &error), "\\\\.\\pipe\\Tamb_Status") << error;
}

TEST_F(EndpointTest, EachDirectoryGivesThePipesNamesOfTheirOwn)
{
    std::string error;
    const std::string name = olun::ep::EndpointLocation(olun::emu::kPipeChannelName, &error);
    const std::string prefix = "\\\\.\\pipe\\Tamb_PC_SDK@";
    // A comparison from position 0 with the prefix's length is a test for "starts with". It is an
    // ASSERT because the substr below would throw on a shorter name.
    ASSERT_EQ(name.compare(0, prefix.size(), prefix), 0) << name;
    // "@<at most 48 plain characters of the directory>-<16 hex digits>"
    const std::string suffix = name.substr(prefix.size());
    // Searched from the end, because the readable part may contain dashes of its own; the hash has
    // none.
    const size_t dash = suffix.rfind('-');
    ASSERT_NE(dash, std::string::npos) << name;
    // The dash's index is the length of the readable part. With 10 characters before it the suffix
    // has 27, and 27 - 10 - 1 leaves the 16 digits.
    EXPECT_LE(dash, 48u) << name;
    EXPECT_EQ(suffix.size() - dash - 1, 16u) << name;
    EXPECT_TRUE(IsHex(suffix.substr(dash + 1))) << name;
    // The search starts behind the prefix, which has backslashes itself.
    EXPECT_EQ(name.find_first_of("\\/:", prefix.size()), std::string::npos) << name;
    // The readable part is the end of the directory's path.
    const std::string leaf = dir.substr(dir.find_last_of('\\') + 1);
    EXPECT_NE(suffix.find(leaf.substr(0, 8)), std::string::npos) << name << " " << dir;

    // Directories whose ends read alike still differ in the hash.
    const std::string longer = Sub(std::string(60, 'x'));
    // Both paths end in 60 x's and differ only in the character before them, a separator or a "y".
    // That lies outside the last 48, so the readable parts are equal and the hash alone keeps the
    // names apart.
    const std::string other = Sub("y" + std::string(60, 'x'));
    olun::testing::SetEnv(olun::ep::kDirectoryVariable, longer);
    const std::string first = olun::ep::EndpointLocation(olun::emu::kPipeChannelName, &error);
    olun::testing::SetEnv(olun::ep::kDirectoryVariable, other);
    const std::string second = olun::ep::EndpointLocation(olun::emu::kPipeChannelName, &error);
    EXPECT_NE(first, "") << error;
    EXPECT_NE(first, second);
    EXPECT_EQ(first.substr(0, first.rfind('-')), second.substr(0, second.rfind('-')))
        << "the readable part keeps the last 48 characters only";
    EXPECT_NE(first, name);
}

TEST_F(EndpointTest, ServersOfTwoDirectoriesNeverMeet)
{
    std::string error;
    auto here = olun::ep::Listen(olun::emu::kPipeChannelName, &error);
    ASSERT_TRUE(here) << error;

    const std::string elsewhere = Sub("elsewhere");
    olun::testing::SetEnv(olun::ep::kDirectoryVariable, elsewhere);
    // `here` is still listening, but under the name of the first directory, so this lookup finds
    // no server.
    EXPECT_FALSE(olun::ep::Connect(olun::emu::kPipeChannelName, &error)) << "reached the other directory's server";
    auto there = olun::ep::Listen(olun::emu::kPipeChannelName, &error);
    ASSERT_TRUE(there) << error;
    auto client = olun::ep::Connect(olun::emu::kPipeChannelName, &error);
    ASSERT_TRUE(client) << error;
    std::unique_ptr<olun::ep::Stream> stream;
    ASSERT_EQ(there->Accept(&stream, &error), IoStatus::kOk) << error;

    // Going back to the first directory reaches `here` again although `there` is listening too.
    // That Accept returns on `here` shows which of the two was reached.
    olun::testing::SetEnv(olun::ep::kDirectoryVariable, dir);
    auto local = olun::ep::Connect(olun::emu::kPipeChannelName, &error);
    ASSERT_TRUE(local) << error;
    ASSERT_EQ(here->Accept(&stream, &error), IoStatus::kOk) << error;
}

}  // namespace
