// Vendor objects that report inside their own operations, and callbacks that
// call any export: no case may hang, and what is reported arrives.
//
// The C stand-ins call a hook of this test inside every operation the SDK
// calls. Armed for one operation, the hook reports one notification through
// the stand-ins' pushes, either on the thread inside the operation or on a
// thread of its own that the operation waits for, as a vendor's object whose
// call waits for its I/O thread would.
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>

#include "foreign_fixture.h"

using namespace olun::testing::foreign;
using olun::testing::AsUnits;
using olun::testing::kGenerousTimeout;
using olun::testing::Latch;

namespace {

enum class Library { kViewer, kPipe };
enum class Trigger { kInit, kCommand, kVariableChange, kRelease };

struct Operation {
    const char* name;  // as the stand-ins pass it to the hook
    Library library;
    Trigger trigger;
    const char* command;  // for kCommand: the export that calls it
};

const Operation kOperations[] = {
    {"SetHost", Library::kViewer, Trigger::kInit, nullptr},
    {"SendCommandBool", Library::kViewer, Trigger::kCommand, "Olun_EnablePassthrough"},
    {"SendCommandText", Library::kViewer, Trigger::kCommand, "Olun_EnableAntiRecoilMode"},
    {"DeletingDestructor", Library::kViewer, Trigger::kRelease, nullptr},
    {"DoInit", Library::kPipe, Trigger::kInit, nullptr},
    {"Start", Library::kPipe, Trigger::kInit, nullptr},
    {"SetVariableBool", Library::kPipe, Trigger::kCommand, "Olun_TriggerEyeCalibration"},
    {"SetVariableText", Library::kPipe, Trigger::kCommand, "Olun_QuorSetParameters"},
    {"GetVariable", Library::kPipe, Trigger::kVariableChange, nullptr},
    {"Stop", Library::kPipe, Trigger::kRelease, nullptr},
    {"DeletingDestructor", Library::kPipe, Trigger::kRelease, nullptr},
};

enum class Notification { kOnStatus, kOnVariableChanged, kOnConnectionChanged, kOnLog };
const Notification kNotifications[] = {Notification::kOnStatus, Notification::kOnVariableChanged,
                                       Notification::kOnConnectionChanged, Notification::kOnLog};

enum class Source { kCallingThread, kAwaitedThread };

struct Case {
    Operation operation;
    Notification notification;
    Source source;
};

std::string Name(const Case& c)
{
    static const char* const kNotificationNames[] = {"OnStatus", "OnVariableChanged", "OnConnectionChanged", "OnLog"};
    return std::string(c.operation.library == Library::kViewer ? "Viewer" : "Pipe") + c.operation.name + "_" +
           kNotificationNames[static_cast<int>(c.notification)] + "_" +
           (c.source == Source::kCallingThread ? "OnTheCallingThread" : "OnAnAwaitedThread");
}

void PrintTo(const Case& c, std::ostream* out) { *out << Name(c); }

std::vector<Case> AllCases()
{
    std::vector<Case> cases;
    for (const Operation& operation : kOperations)
        for (Notification notification : kNotifications)
            for (Source source : {Source::kCallingThread, Source::kAwaitedThread})
                cases.push_back({operation, notification, source});
    return cases;
}

// Runs `body` on a thread of its own and waits for it; a body that does not
// come back is a deadlock: the case is named and the process ends, as
// nothing can be cleaned up with a thread stuck inside the SDK.
template <typename Body>
void WithinTimeout(const std::string& what, Body body)
{
    Latch done;
    std::thread runner([&] {
        body();
        done.Open();
    });
    if (!done.Wait(kGenerousTimeout)) {
        fprintf(stderr, "HUNG: %s did not return within %lld s\n", what.c_str(),
                static_cast<long long>(kGenerousTimeout.count()));
        fflush(stderr);
        _Exit(1);
    }
    runner.join();
}

// The hook's state: one shot, armed for one operation of one library.
struct Arming {
    std::atomic<bool> armed{false};
    const Case* current = nullptr;
    ForeignViewerPushStatusFn pushStatus = nullptr;
    ForeignPipePushVariableFn pushVariable = nullptr;
    ForeignPipePushConnectionFn pushConnection = nullptr;
    ForeignPipePushLogFn pushLog = nullptr;
    int pushed = -1;  // what the push returned: 1 when a host took it
    // Every send and every stop answers from a thread the call waits for.
    std::atomic<bool> answering{false};
};
Arming g_arming;

void Report(Notification notification)
{
    switch (notification) {
    case Notification::kOnStatus:
        g_arming.pushed = g_arming.pushStatus(AsUnits(OLUN_TEXT("FPS")), AsUnits(OLUN_TEXT("61")));
        break;
    case Notification::kOnVariableChanged:
        g_arming.pushed = g_arming.pushVariable(AsUnits(OLUN_TEXT("SET_O2T_PARAMETER_HMD_RES")), 4,
                                                AsUnits(OLUN_TEXT("done")));
        break;
    case Notification::kOnConnectionChanged: g_arming.pushed = g_arming.pushConnection(1); break;
    case Notification::kOnLog: g_arming.pushed = g_arming.pushLog(); break;
    }
}

void Answer(Library library, const std::string& operation)
{
    std::thread reporter([library, operation] {
        if (library == Library::kViewer && operation != "SetHost") {
            g_arming.pushStatus(AsUnits(OLUN_TEXT("Server Version")), AsUnits(OLUN_TEXT("2.0")));
        } else if (library == Library::kPipe && (operation.rfind("SetVariable", 0) == 0 || operation == "Stop")) {
            g_arming.pushVariable(AsUnits(OLUN_TEXT("GET_O2T_PARAMETER_RCTRL_RES")), 4, AsUnits(OLUN_TEXT("r")));
        }
    });
    reporter.join();
}

template <Library kLibrary>
void Hook(const char* operation)
{
    if (g_arming.answering) Answer(kLibrary, operation);
    const Case* c = g_arming.current;
    if (c == nullptr || c->operation.library != kLibrary || std::string(operation) != c->operation.name) return;
    if (!g_arming.armed.exchange(false)) return;
    if (c->source == Source::kCallingThread) {
        Report(c->notification);
    } else {
        std::thread reporter([c] { Report(c->notification); });
        reporter.join();
    }
}

// The stand-ins with the hook installed.
class HookedSession : public ForeignSessionTest {
public:
    void SetUp() override
    {
        ForeignSessionTest::SetUp();
        g_arming.pushStatus = viewer->Function<ForeignViewerPushStatusFn>("ForeignViewerPushStatus");
        g_arming.pushVariable = pipe->Function<ForeignPipePushVariableFn>("ForeignPipePushVariable");
        g_arming.pushConnection = pipe->Function<ForeignPipePushConnectionFn>("ForeignPipePushConnection");
        g_arming.pushLog = pipe->Function<ForeignPipePushLogFn>("ForeignPipePushLog");
        viewer->Function<ForeignSetHookFn>("ForeignViewerSetHook")(&Hook<Library::kViewer>);
        pipe->Function<ForeignSetHookFn>("ForeignPipeSetHook")(&Hook<Library::kPipe>);
    }
    void TearDown() override
    {
        g_arming.answering = false;
        g_arming.armed = false;
        g_arming.current = nullptr;
        viewer->Function<ForeignSetHookFn>("ForeignViewerSetHook")(nullptr);
        pipe->Function<ForeignSetHookFn>("ForeignPipeSetHook")(nullptr);
        ForeignSessionTest::TearDown();
    }
    void Arm(const Case& c)
    {
        g_arming.current = &c;
        g_arming.pushed = -1;
        g_arming.armed = true;
    }
};

class VendorReentrancy : public HookedSession, public ::testing::WithParamInterface<Case> {};

TEST_P(VendorReentrancy, TheCallReturnsAndTheReportArrives)
{
    const Case& c = GetParam();
    if (c.operation.trigger != Trigger::kInit) {
        ASSERT_EQ(Call("Olun_Init"), 0);
    }
    Arm(c);
    int32_t result = -100;
    WithinTimeout(Name(c), [&] {
        switch (c.operation.trigger) {
        case Trigger::kInit: result = Call("Olun_Init"); break;
        case Trigger::kCommand:
            result = c.operation.command == std::string("Olun_QuorSetParameters")
                         ? Call(c.operation.command, 0, OLUN_TEXT("a=1"))
                         : Call(c.operation.command);
            break;
        case Trigger::kVariableChange:
            result = g_arming.pushVariable(AsUnits(OLUN_TEXT("HMD Ready")), 4, AsUnits(OLUN_TEXT("1")));
            break;
        case Trigger::kRelease: result = Call("Olun_Release"); break;
        }
    });
    EXPECT_FALSE(g_arming.armed) << "the operation was never called";
    EXPECT_EQ(result,
              c.operation.trigger == Trigger::kCommand || c.operation.trigger == Trigger::kVariableChange ? 1 : 0);

    // Reports from inside a release are the session's last words: whether
    // they reach the callbacks it clears is a matter of timing.
    if (c.operation.trigger == Trigger::kRelease || g_arming.pushed != 1) return;
    switch (c.notification) {
    case Notification::kOnStatus: EXPECT_TRUE(seen.WaitForStatus("2005=61")); break;
    case Notification::kOnVariableChanged: EXPECT_TRUE(seen.WaitForStatus("3001=done")); break;
    case Notification::kOnConnectionChanged: EXPECT_TRUE(seen.WaitForLog("[TambPipeClient] Connect Ready \n")); break;
    case Notification::kOnLog: break;
    }
    if (c.operation.trigger == Trigger::kVariableChange) {
        EXPECT_TRUE(seen.WaitForStatus("2003=1"));
    }
    // And the SDK goes on: a command still reaches its object.
    EXPECT_EQ(Call("Olun_QuorGetParameters", 2, OLUN_TEXT("after")), 1);
}

INSTANTIATE_TEST_SUITE_P(EveryCallEveryReport, VendorReentrancy, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<Case>& param) { return Name(param.param); });

// --- every export from inside each callback ---------------------------------

enum class Callback { kStatus, kLog };

struct ExportCase {
    const char* name;
    int32_t (*call)(ForeignSessionTest& test);
    int32_t expected;
    bool endsTheSession;
};

const ExportCase kExports[] = {
    {"Olun_Init", [](ForeignSessionTest& t) { return t.Call("Olun_Init"); }, 0, false},
    {"Olun_Release", [](ForeignSessionTest& t) { return t.Call("Olun_Release"); }, 0, true},
    {"Olun_SetCallbackFunction",
     [](ForeignSessionTest& t) {
         t.Sdk<void(OLUN_CALL*)(StatusCallback, void*, LogCallback)>(
             "Olun_SetCallbackFunction")(&Recorder::Status, nullptr, &Recorder::Log);
         return 0;
     },
     0, false},
    {"Olun_EnablePassthrough", [](ForeignSessionTest& t) { return t.Call("Olun_EnablePassthrough"); }, 1, false},
    {"Olun_DisableAntiRecoilMode", [](ForeignSessionTest& t) { return t.Call("Olun_DisableAntiRecoilMode"); }, 1,
     false},
    {"Olun_QuorGetParameters",
     [](ForeignSessionTest& t) { return t.Call("Olun_QuorGetParameters", 1, OLUN_TEXT("inside")); }, 1, false},
    {"Olun_TriggerEyeCalibration", [](ForeignSessionTest& t) { return t.Call("Olun_TriggerEyeCalibration"); }, 1,
     false},
    {"Olun_GetStatusValueInt",
     [](ForeignSessionTest& t) {
         int32_t value = 0;
         return t.Sdk<int32_t(OLUN_CALL*)(const Olun_WChar*, int32_t*)>("Olun_GetStatusValueInt")(OLUN_TEXT("2105"),
                                                                                                  &value);
     },
     1, false},
    {"Olun_Version", [](ForeignSessionTest& t) { return t.Call("Olun_Version"); }, 20240829, false},
};

struct CallbackCase {
    ExportCase exported;
    Callback callback;
};

void PrintTo(const CallbackCase& c, std::ostream* out)
{
    *out << c.exported.name
         << (c.callback == Callback::kStatus ? " from the status callback" : " from the log callback");
}

std::vector<CallbackCase> AllCallbackCases()
{
    std::vector<CallbackCase> cases;
    for (const ExportCase& e : kExports)
        for (Callback callback : {Callback::kStatus, Callback::kLog}) cases.push_back({e, callback});
    return cases;
}

class ExportsFromCallbacks : public HookedSession, public ::testing::WithParamInterface<CallbackCase> {};

// The export runs on the worker, inside the callback, and returns its
// result. Meanwhile every send, stop and destruction answers from a thread
// the vendor's call waits for, as the server's entries arrive while the
// callback runs; afterwards the SDK still delivers.
TEST_P(ExportsFromCallbacks, ReturnTheirResultAndDeliveryGoesOn)
{
    const CallbackCase& c = GetParam();
    g_arming.answering = true;
    ASSERT_EQ(Call("Olun_Init"), 0);
    const auto pushStatus = viewer->Function<ForeignViewerPushStatusFn>("ForeignViewerPushStatus");
    ASSERT_EQ(pushStatus(AsUnits(OLUN_TEXT("ServerState")), AsUnits(OLUN_TEXT("1"))), 1);
    ASSERT_TRUE(seen.WaitForStatus("2105=1"));

    std::atomic<bool> fired{false};
    std::atomic<int32_t> result{-100};
    Latch returned;
    auto callFromCallback = [&](const Recorder::Entry&) {
        if (fired.exchange(true)) return;
        result = c.exported.call(*this);
        returned.Open();
    };
    if (c.callback == Callback::kStatus) {
        seen.OnStatus([&](const Recorder::Entry& e) {
            if (e.narrow == "2005=60") callFromCallback(e);
        });
        ASSERT_EQ(pushStatus(AsUnits(OLUN_TEXT("FPS")), AsUnits(OLUN_TEXT("60"))), 1);
    } else {
        seen.OnLog([&](const Recorder::Entry& e) {
            if (e.narrow.rfind("Olun_SetDeviceParameter()", 0) == 0) callFromCallback(e);
        });
        EXPECT_EQ(Call("Olun_QuorSetParameters", 7, OLUN_TEXT("x")), 0);
    }
    if (!returned.Wait()) {
        fprintf(stderr, "HUNG: %s from the %s callback\n", c.exported.name,
                c.callback == Callback::kStatus ? "status" : "log");
        fflush(stderr);
        _Exit(1);
    }
    EXPECT_EQ(result.load(), c.exported.expected);

    if (c.exported.endsTheSession) {
        EXPECT_EQ(pushStatus(AsUnits(OLUN_TEXT("FPS")), AsUnits(OLUN_TEXT("1"))), 0)
            << "the viewer outlived the release";
        Sdk<void(OLUN_CALL*)(StatusCallback, void*, LogCallback)>("Olun_SetCallbackFunction")(&Recorder::Status,
                                                                                              nullptr, &Recorder::Log);
        ASSERT_EQ(Call("Olun_Init"), 0);
    }
    ASSERT_EQ(pushStatus(AsUnits(OLUN_TEXT("HMD Ready")), AsUnits(OLUN_TEXT("yes"))), 1);
    EXPECT_TRUE(seen.WaitForStatus("2003=yes"));
}

INSTANTIATE_TEST_SUITE_P(EveryExport, ExportsFromCallbacks, ::testing::ValuesIn(AllCallbackCases()),
                         [](const ::testing::TestParamInfo<CallbackCase>& param) {
                             return std::string(param.param.exported.name) + "_From" +
                                    (param.param.callback == Callback::kStatus ? "TheStatusCallback"
                                                                               : "TheLogCallback");
                         });

}  // namespace
