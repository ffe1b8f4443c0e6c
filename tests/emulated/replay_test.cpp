// Playing recordings back: the escapes of names and values, --loop, --speed
// and the timing of a script's sleeps.
#include <stdio.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "emulator/script.h"
#include "emulator_process.h"
#include "os_helpers.h"

namespace olun::emu {
namespace {

using namespace std::chrono_literals;
using olun::testing::EmulatorProcess;

// Each text goes out and back as both name and value: EscapeScriptText writes it, ParseScriptLine
// reads it, and the UTF-16 units must match. A name such as a=b=c survives only if its own equals
// signs are told apart from the one that ends the name.
TEST(ScriptEscapes, EveryTextComesBackUnitForUnit)
{
    // The lone halves D800 and DC00 are kept apart by " and " so that they cannot form a pair, and
    // DBFF is a high half with nothing after it. None of them has a valid UTF-8 form, so they come
    // back only if single code units are escaped.
    const std::u16string cases[] = {
        u"plain",
        u"a=b=c",
        u" blanks at both ends ",
        u"tab\t line feed\n CR\r",
        u"back\\slash \\n \\u0041",
        u"# not a comment",
        u"caf\u00e9 \u65e5\u672c \U0001F600",
        std::u16string(u"lone ") + char16_t(0xD800) + u" and " + char16_t(0xDC00),
        std::u16string(1, char16_t(0xDBFF)),
        std::u16string(u"\x01\x1f\x7f", 3),
    };
    for (const std::u16string& text : cases) {
        for (const char* verb : {"status ", "var "}) {
            const std::string line = verb + EscapeScriptText(text, true) + "=" + EscapeScriptText(text, false);
            // A raw line feed inside a text would split the command into two script lines, so
            // control characters and non-ASCII must leave the escaper as plain ASCII.
            for (const char c : line) ASSERT_TRUE(c >= 0x20 && c <= 0x7E) << line;
            std::string error;
            const auto command = ParseScriptLine(line, &error);
            ASSERT_TRUE(command) << line << ": " << error;
            EXPECT_EQ(command->wideName, text) << line;
            EXPECT_EQ(command->wideValue, text) << line;
        }
    }
    // An empty value, and raw UTF-8 where no escape is needed.
    std::string error;
    const auto raw = ParseScriptLine("status HMD Name=caf\xc3\xa9=\\u0041\\=", &error);
    ASSERT_TRUE(raw) << error;
    EXPECT_EQ(raw->wideValue, u"caf\u00e9=A=");
    // The escaped equals sign belongs to the name and the bare one ends it; nothing behind that is
    // an empty value, not an error.
    const auto empty = ParseScriptLine("var E\\=mc2=", &error);
    ASSERT_TRUE(empty) << error;
    EXPECT_EQ(empty->wideName, u"E=mc2");
    EXPECT_EQ(empty->wideValue, u"");
}

TEST(ScriptEscapes, RefusesWhatIsNoEscape)
{
    // The error is a fragment looked for in the message. In the X\=1 case the sole equals sign is
    // escaped, so no separator is left.
    const struct {
        const char* line;
        const char* error;
    } cases[] = {
        {"status X=a\\", "backslash at the end"}, {"status X=C:\\path", "unknown escape \\p"},
        {"status X=\\u12", "four hex digits"},    {"var X\\=1", "expected NAME=VALUE"},
        {"greeting maybe", "on or off"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(ParseScriptLine(c.line, &error)) << c.line;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.line << ": " << error;
    }
}

// Keeps a script on disk while the object lives. The tests declare it before the emulator that
// reads it, so it is destroyed after it.
class ScriptFile {
public:
    explicit ScriptFile(const std::string& text) : dir_(olun::testing::MakeTempDir("olun-replay"))
    {
        path_ = dir_ + olun::testing::PathSeparator() + "script.olun";
        // Binary mode keeps the line feeds as written on Windows too. The stream closes as the
        // constructor ends, so the file is complete before path() is handed out.
        std::ofstream file(path_, std::ios::binary);
        file << text;
    }
    ~ScriptFile()
    {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string dir_;
    std::string path_;
};

// Counts lines, not occurrences: a line that holds the text twice still adds one.
size_t Count(const EmulatorProcess& emulator, const std::string& text)
{
    size_t n = 0;
    for (const std::string& line : emulator.Lines()) n += line.find(text) != std::string::npos;
    return n;
}

TEST(Replay, LoopPlaysTheScriptAgainAndAgain)
{
    ScriptFile script("greeting off\nstatus FPS=61\nsleep 20\n");
    EmulatorProcess emulator({"--quiet", "--loop", "--script", script.path()});
    ASSERT_TRUE(emulator.ready());
    // Each line is looked at once, so the matcher counts the rounds.
    int rounds = 0;
    EXPECT_TRUE(emulator.WaitForLine([&](const std::string& line) {
        // The increment stands behind the comparison, so other lines leave the count alone and the
        // third matching ack ends the wait.
        return line == R"({"event":"ack","command":"status FPS=61"})" && ++rounds == 3;
    }));
    emulator.Kill();  // a loop has no end of its own
}

TEST(Replay, LoopOfAScriptWithoutPausesPlaysItOnce)
{
    // A sleep of 0 must count as no pause, or the loop would spin.
    ScriptFile script("status FPS=61\nsleep 0\n");
    EmulatorProcess emulator({"--quiet", "--loop", "--script", script.path()});
    ASSERT_TRUE(emulator.ready());
    EXPECT_TRUE(
        emulator.WaitForLine(R"({"event":"error","command":"--loop","reason":"the script has no sleep or down)"));
    // Then the script's end as without --loop (the test support asks for --exit-on-eof).
    EXPECT_TRUE(emulator.WaitForLine(R"({"event":"quit"})"));
    // Counted after the quit line has been seen, so the ack of a second round would already be
    // among the lines.
    EXPECT_EQ(Count(emulator, R"("command":"status FPS=61")"), 1u);
}

TEST(Replay, RefusesLoopWithoutScriptAndBadSpeeds)
{
    for (const auto& arguments : {std::vector<std::string>{"--loop"}, std::vector<std::string>{"--speed", "0"},
                                  std::vector<std::string>{"--speed", "fast"}}) {
        EmulatorProcess emulator(arguments);
        EXPECT_FALSE(emulator.ready()) << arguments[0];
    }
}

// How long 100 pauses of 10 ms take, at speed 1 and 4: the sleeps follow on
// from each other, so the steps between them add nothing. Printed, not
// checked: the machine's load decides.
TEST(Replay, SleepsKeepTheScriptsTiming)
{
    std::string text;
    for (int i = 0; i < 100; ++i) text += "status FPS=" + std::to_string(i) + "\nsleep 10\n";
    text += "status FPS=done\n";
    ScriptFile script(text);
    for (const char* speed : {"1", "4"}) {
        EmulatorProcess emulator({"--quiet", "--speed", speed, "--script", script.path()});
        ASSERT_TRUE(emulator.ready());
        ASSERT_TRUE(emulator.WaitForLine(R"({"event":"ack","command":"status FPS=0"})"));
        // The clock starts at the first ack, which comes before the first sleep, so process
        // start-up is left out.
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(emulator.WaitForLine(R"({"event":"ack","command":"status FPS=done"})"));
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                start);
        printf("[ measured ] 100 sleeps of 10 ms at speed %s: %lld ms (script time %d ms)\n", speed,
               static_cast<long long>(took.count()), 1000 / atoi(speed));
    }
}

}  // namespace
}  // namespace olun::emu
