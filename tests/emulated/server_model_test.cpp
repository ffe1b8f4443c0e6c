// The emulator's server model on its own, without sockets: what a client's
// command or variable makes it do, the parameter store, the greetings and
// the battery's periodic steps.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator/server_model.h"
#include "wire/wire.h"

namespace olun::emu {
namespace {

using namespace std::chrono_literals;

// Stands in for the channel server: keeps every broadcast as "NAME=VALUE".
class Broadcasts {
public:
    Broadcast Sink()
    {
        return [this](Channel which, const wire::Message& m) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                (which == Channel::kStatus ? status_ : pipe_).push_back(Show(m));
            }
            changed_.notify_all();
        };
    }

    static std::string Show(const wire::Message& m) { return wire::ToUtf8(m.name) + "=" + wire::ToUtf8(m.text); }

    std::vector<std::string> Status()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return status_;
    }

    // Waits until the pipe broadcasts hold `count` of them.
    std::vector<std::string> Pipe(size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, 10s, [&] { return pipe_.size() >= count; });
        return pipe_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> status_;
    std::vector<std::string> pipe_;
};

ModelOptions Quiet()
{
    ModelOptions options;
    options.greeting = false;
    options.periodic = false;
    return options;
}

std::vector<std::string> Shown(const std::vector<wire::Message>& messages)
{
    std::vector<std::string> out;
    for (auto& m : messages) out.push_back(Broadcasts::Show(m));
    return out;
}

// A pipe client's parameter requests, in order against one model: the
// answer to each, to the sender alone.
TEST(ServerModel, StoresParametersPerDeviceAndAnswersEachRequest)
{
    Broadcasts broadcasts;
    ServerModel model(Quiet(), broadcasts.Sink());
    const struct {
        const char* name;
        const char* text;
        const char* answer;
    } steps[] = {
        {"SET_O2T_PARAMETER_HMD", " a = 1 ;b=2,,c=3;", "OK"},
        {"GET_O2T_PARAMETER_HMD", "b; zz ,a", "b=2;zz=;a=1"},
        {"GET_O2T_PARAMETER_HMD", " ", "a=1;b=2;c=3"},
        // A piece without a name refuses the whole request: nothing of it is stored.
        {"SET_O2T_PARAMETER_HMD", "a=9;=5", "ERROR:=5"},
        {"SET_O2T_PARAMETER_HMD", "a=9;junk", "ERROR:junk"},
        {"SET_O2T_PARAMETER_HMD", " ; ", "ERROR:empty"},
        {"GET_O2T_PARAMETER_HMD", "a", "a=1"},
        // Each device has its own store.
        {"GET_O2T_PARAMETER_RCTRL", "", ""},
        {"SET_O2T_PARAMETER_LCTRL", "a=left", "OK"},
        {"GET_O2T_PARAMETER_LCTRL", "a", "a=left"},
        {"GET_O2T_PARAMETER_HMD", "a", "a=1"},
    };
    for (auto& step : steps) {
        const auto request = wire::TextValue(wire::MessageType::kSet, wire::FromUtf8(step.name),
                                             wire::FromUtf8(step.text), 0);
        const auto answers = model.Receive(Channel::kPipe, request);
        EXPECT_EQ(Shown(answers), std::vector<std::string>{std::string(step.name) + "_RES=" + step.answer})
            << step.name << " " << step.text;
    }
    EXPECT_TRUE(broadcasts.Status().empty());
    EXPECT_TRUE(broadcasts.Pipe(0).empty());
}

// What a command or a variable makes the server do, and what it leaves alone.
TEST(ServerModel, ActsOnTheCommandsAndVariablesItKnows)
{
    using wire::MessageType;
    const struct {
        Channel from;
        wire::Message message;
        std::vector<std::string> answers;
        std::vector<std::string> statusBroadcasts;
    } cases[] = {
        {Channel::kStatus,
         wire::BoolValue(MessageType::kCommand, u"EnablePassthrough", true, 0),
         {},
         {"Passthrough=1"}},
        {Channel::kStatus,
         wire::BoolValue(MessageType::kCommand, u"EnablePassthrough", false, 0),
         {},
         {"Passthrough=0"}},
        {Channel::kStatus, wire::IntValue(MessageType::kCommand, u"EnablePassthrough", 1, 0), {}, {}},
        {Channel::kStatus,
         wire::TextValue(MessageType::kCommand, u"SET_O2T_PARAMETER", u"PLAYER01PUM_GUNMODE=2=x", 0),
         {},
         {"GunMode=2=x"}},
        {Channel::kStatus,
         wire::TextValue(MessageType::kCommand, u"SET_O2T_PARAMETER", u"PLAYER02PUM_GUNMODE=2", 0),
         {},
         {}},
        {Channel::kPipe,
         wire::BoolValue(MessageType::kSet, u"CMD_EYE_CALIBRATION", true, 0),
         {"CMD_EYE_CALIBRATION_RES=done"},
         {}},
        {Channel::kPipe, wire::BoolValue(MessageType::kSet, u"CMD_EYE_CALIBRATION", false, 0), {}, {}},
        {Channel::kPipe, wire::BoolValue(MessageType::kSet, u"SET_O2T_PARAMETER_HMD", true, 0), {}, {}},
        {Channel::kPipe, wire::TextValue(MessageType::kSet, u"SET_O2T_PARAMETER_HEAD", u"a=1", 0), {}, {}},
    };
    for (auto& c : cases) {
        Broadcasts broadcasts;
        ServerModel model(Quiet(), broadcasts.Sink());
        const std::string shown = Broadcasts::Show(c.message);
        EXPECT_EQ(Shown(model.Receive(c.from, c.message)), c.answers) << shown;
        EXPECT_EQ(broadcasts.Status(), c.statusBroadcasts) << shown;
        EXPECT_TRUE(broadcasts.Pipe(0).empty()) << shown;
    }
}

// A client greeted after a setter gets what the setter set; greeting off
// leaves both channels' greetings empty.
TEST(ServerModel, GreetsWithWhatWasSetBefore)
{
    Broadcasts broadcasts;
    ModelOptions options;
    options.periodic = false;
    ServerModel model(options, broadcasts.Sink());
    model.SetServerState(3);
    model.SetVariable(wire::TextValue(wire::MessageType::kSet, u"Docked", u"yes", 0));
    model.SetBattery(40);
    EXPECT_EQ(Shown(model.Greeting(Channel::kStatus)),
              (std::vector<std::string>{"HMD Ready=1", "HMD Name=Olun Emulated HMD", "Server Version=1.0.0-emulator",
                                        "ConnectType=1", "ServerState=3"}));
    EXPECT_EQ(Shown(model.Greeting(Channel::kPipe)), (std::vector<std::string>{"Battery=40", "Docked=yes"}));
    EXPECT_EQ(broadcasts.Status(), std::vector<std::string>{"ServerState=3"});
    EXPECT_EQ(broadcasts.Pipe(2), (std::vector<std::string>{"Docked=yes", "Battery=40"}));

    model.SetGreeting(false);
    EXPECT_TRUE(model.Greeting(Channel::kStatus).empty());
    EXPECT_TRUE(model.Greeting(Channel::kPipe).empty());
}

// The battery drains one step a report from the level set, and the step
// after 5 gives 100.
TEST(ServerModel, BatteryStepsFromTheLevelSetAndWrapsAfterFive)
{
    Broadcasts broadcasts;
    ModelOptions options;
    options.fpsIntervalMs = 3600000;
    options.batteryIntervalMs = 1;
    ServerModel model(options, broadcasts.Sink());
    model.SetBattery(7);
    ASSERT_TRUE(model.StartReports());
    const auto pipe = broadcasts.Pipe(5);
    model.StopReports();
    ASSERT_GE(pipe.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(pipe.begin(), pipe.begin() + 5),
              (std::vector<std::string>{"Battery=7", "Battery=6", "Battery=5", "Battery=100", "Battery=99"}));
}

}  // namespace
}  // namespace olun::emu
