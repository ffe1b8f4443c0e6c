// The path of a library beside this one's file, as the OS seam builds it
// from the module's own path: every length, and on Windows the "\\?\" form,
// which the system hands to the file system as it is.
#include <gtest/gtest.h>

#include "platform/paths.h"

using olun::WText;

namespace {

struct SiblingCase {
    const char* name;
    const Olun_WChar* modulePath;
    const Olun_WChar* expected;
};

void PrintTo(const SiblingCase& c, std::ostream* out) { *out << c.name; }

class SiblingPath : public ::testing::TestWithParam<SiblingCase> {};

#if defined(_WIN32)
const SiblingCase kCases[] = {
    // Two separators in a row, which the loader folds: the form of the
    // design's load-failure line.
    {"Drive", L"C:\\sdk\\Olun_PC_SDK.dll", L"C:\\sdk\\\\lib.dll"},
    {"Share", L"\\\\server\\share\\Olun_PC_SDK.dll", L"\\\\server\\share\\\\lib.dll"},
    {"ForwardSlashes", L"C:/sdk/Olun_PC_SDK.dll", L"C:/sdk/\\lib.dll"},
    // Not folded in the "\\?\" form: one separator.
    {"Verbatim", L"\\\\?\\C:\\sdk\\Olun_PC_SDK.dll", L"\\\\?\\C:\\sdk\\lib.dll"},
    {"VerbatimShare", L"\\\\?\\UNC\\server\\share\\Olun_PC_SDK.dll", L"\\\\?\\UNC\\server\\share\\lib.dll"},
    {"NoFolder", L"Olun_PC_SDK.dll", L""},
    {"Unknown", L"", L""},
};
#else
const SiblingCase kCases[] = {
    {"Absolute", u"/opt/sdk/libOlun_PC_SDK.so", u"/opt/sdk/lib.so"},
    {"NoFolder", u"libOlun_PC_SDK.so", u""},
    {"Unknown", u"", u""},
};
#endif

#if defined(_WIN32)
const Olun_WChar kName[] = L"lib.dll";
#else
const Olun_WChar kName[] = u"lib.so";
#endif

}  // namespace

TEST_P(SiblingPath, JoinsTheModulesFolderAndTheName)
{
    EXPECT_EQ(olun::plat::SiblingPath(GetParam().modulePath, kName), WText(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(Cases, SiblingPath, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SiblingCase>& param) { return param.param.name; });

// A folder longer than the 260 characters of old buffers keeps all of it.
TEST(SiblingPathLong, AFolderOfAnyLengthIsKept)
{
    WText folder;
#if defined(_WIN32)
    folder = L"C:";
    while (folder.size() < 300) folder += L"\\" + WText(40, L'x');
    const WText expected = folder + L"\\\\" + kName;
    folder += L"\\Olun_PC_SDK.dll";
#else
    while (folder.size() < 300) folder += u"/" + WText(40, u'x');
    const WText expected = folder + u"/" + kName;
    folder += u"/libOlun_PC_SDK.so";
#endif
    EXPECT_EQ(olun::plat::SiblingPath(folder, kName), expected);
}
