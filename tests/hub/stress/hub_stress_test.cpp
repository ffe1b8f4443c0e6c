// Stress of the event hub: producers on several threads feed it through
// OnStatus, PostStatus and log posting while the application's callbacks
// call back into the library and other threads read the numeric values.
// Bounded in count (OLUN_STRESS_SCALE multiplies it for longer runs); a
// watchdog fails the test with the threads' progress instead of hanging.
#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Olun_PC_SDK.h"
#include "api/globals.h"
#include "api/log.h"
#include "hub/dispatch.h"
#include "process_probe.h"
#include "recorder.h"

namespace {

using olun::WText;
using olun::testing::Latch;
using olun::testing::Narrow;
using olun::testing::Recorder;
using olun::testing::Widen;
using Kind = Recorder::Kind;
using namespace olun::testing;
using namespace std::chrono_literals;

const WText kPassthroughLine = Widen("Olun_EnablePassthrough() Fail due to Olun_Init() is not OK.");
const WText kBadDeviceLine = Widen("Olun_GetDeviceParameter() not define device type for nDeviceType:9.\n");
const WText kNotConnectedLine = Widen("[TambPipeClient]SetVariable() pipe is not connected");

std::atomic<bool> g_callIntoLibrary{false};
std::atomic<long> g_callbacksThatCalled{0};

// A held worker: the log hook of the line "hold" waits here.
struct Hold {
    Latch entered;
    Latch released;
};
std::shared_ptr<Hold> g_hold;
std::mutex g_holdMutex;

bool IsNumericCode(const WText& code)
{
    return code == Widen("2005") || code == Widen("2006") || code == Widen("2105");
}

// Run on the worker inside the status callback, after the recorder has
// recorded the entry.
void CheckValueAndCallIntoTheLibrary(const Recorder::Entry& entry)
{
    const WText& c = entry.code;
    const WText& v = entry.text;
    if (IsNumericCode(c)) {
        // Only the worker records values, and it recorded this one just now.
        int32_t read = -1;
        EXPECT_EQ(Olun_GetStatusValueInt(c.c_str(), &read), 1) << Narrow(c);
        EXPECT_EQ(read, olun::ParseStatusInt(v.c_str())) << Narrow(c) << "=" << Narrow(v);
    }
    if (g_callIntoLibrary.load() && v != Widen("end")) {
        // No session: each posts a line from inside the status drain.
        EXPECT_EQ(Olun_EnablePassthrough(), 0);
        EXPECT_EQ(Olun_QuorGetParameters(9, v.c_str()), 0);
        EXPECT_EQ(Olun_TriggerEyeCalibration(), 0);
        ++g_callbacksThatCalled;
    }
}

void HoldOnTheHoldLine(const Recorder::Entry& entry)
{
    if (entry.text != Widen("hold")) return;
    std::shared_ptr<Hold> hold;
    {
        std::lock_guard<std::mutex> lock(g_holdMutex);
        hold = g_hold;
    }
    if (!hold) return;
    hold->entered.Open();
    hold->released.Wait(120s);
}

class HubStress : public ::testing::Test {
protected:
    void SetUp() override
    {
        seen.OnStatus(&CheckValueAndCallIntoTheLibrary);
        seen.OnLog(&HoldOnTheHoldLine);
        Olun_SetCallbackFunction(&Recorder::Status, nullptr, &Recorder::Log);
    }
    void TearDown() override
    {
        Olun_SetCallbackFunction(nullptr, nullptr, nullptr);
        seen.Reset();
    }

    std::string Describe(const std::vector<std::unique_ptr<ThreadProgress>>& threads)
    {
        std::string out;
        for (const auto& t : threads) out += t->Describe();
        return out + seen.Summary();
    }

    Recorder& seen = Recorder::Get();
};

// --- free-running producers, callbacks and readers --------------------------

struct NumericName {
    const char* name;
    const char* code;
    int tag;
};
constexpr NumericName kNumeric[] = {{"FPS", "2005", 1}, {"ConnectType", "2006", 2}, {"ServerState", "2105", 3}};

const char* const kProducerNames[] = {
    "FPS",          "ConnectType", "ServerState", "HMD Name", "HMD Ready", "Battery", "GET_O2T_PARAMETER_RCTRL_RES",
    "fps",  // differs in case only: never delivered
    "Not A Status",
};
constexpr int kNameCount = sizeof kProducerNames / sizeof kProducerNames[0];

const char* ProducerName(int producer, long i) { return kProducerNames[(i * 7 + producer) % kNameCount]; }

const NumericName* NumericFor(const std::string& name)
{
    for (const NumericName& n : kNumeric)
        if (name == n.name) return &n;
    return nullptr;
}

constexpr int32_t kTagUnit = 100000000;
constexpr int32_t kProducerUnit = 1000000;

// Numeric entries carry tag * 10^8 + producer * 10^6 + i, in one of the
// forms the conversion accepts; the others "P<producer>:<i>".
WText ValueText(const std::string& name, int producer, long i)
{
    if (const NumericName* n = NumericFor(name)) {
        const std::string number = std::to_string(n->tag * kTagUnit + producer * kProducerUnit + i);
        switch (i % 4) {
        case 0: return Widen(number);
        case 1: return Widen("  +" + number);
        case 2: return Widen(number + " fps");
        default: return Widen("\t" + number + "\n");
        }
    }
    return Widen("P" + std::to_string(producer) + ":" + std::to_string(i));
}

// Which producer and index a numeric value came from, if it came from one.
bool DecodeNumeric(int tag, int32_t value, int producers, long perProducer, int* producer, long* i)
{
    if (value / kTagUnit != tag) return false;
    *producer = (value % kTagUnit) / kProducerUnit;
    *i = value % kProducerUnit;
    return *producer >= 0 && *producer < producers && *i < perProducer;
}

TEST_F(HubStress, ProducersCallbacksAndReadersTogether)
{
    const long scale = StressScale();
    constexpr int kLogProducers = 3;
    constexpr int kStatusProducers = 3;  // 0 and 1 through OnStatus, 2 through PostStatus
    constexpr int kReaders = 2;
    const long kLines = 50000 * scale;
    const long kEntries = 50000 * scale;
    const long kReads = 50000 * scale;
    ASSERT_LT(kEntries, kProducerUnit);
    g_callIntoLibrary = true;

    std::vector<std::unique_ptr<ThreadProgress>> progress;
    auto track = [&](const std::string& name) {
        progress.push_back(std::make_unique<ThreadProgress>());
        progress.back()->name = name;
        return progress.back().get();
    };
    std::vector<ThreadProgress*> logP, statusP, readerP;
    for (int p = 0; p < kLogProducers; ++p) logP.push_back(track("log producer " + std::to_string(p)));
    for (int p = 0; p < kStatusProducers; ++p) statusP.push_back(track("status producer " + std::to_string(p)));
    for (int r = 0; r < kReaders; ++r) readerP.push_back(track("reader " + std::to_string(r)));
    Watchdog watchdog(240s, [&] { return Describe(progress); });

    std::atomic<long> badReads{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < kLogProducers; ++p) {
        threads.emplace_back([&, p] {
            for (long i = 0; i < kLines; ++i) {
                std::string line(1, 'L');
                line.append(std::to_string(p)).append(":").append(std::to_string(i));
                olun::PostLogLine(Widen(line).c_str());
                ++logP[p]->done;
            }
            logP[p]->finished = true;
        });
    }
    for (int p = 0; p < kStatusProducers; ++p) {
        threads.emplace_back([&, p] {
            for (long i = 0; i < kEntries; ++i) {
                const std::string name = ProducerName(p, i);
                const WText value = ValueText(name, p, i);
                if (p < 2)
                    olun::hub.OnStatus(Widen(name).c_str(), value.c_str());
                else
                    olun::hub.PostStatus(Widen(name).c_str(), value.c_str());
                ++statusP[p]->done;
            }
            statusP[p]->finished = true;
        });
    }
    for (int r = 0; r < kReaders; ++r) {
        threads.emplace_back([&, r] {
            for (long i = 0; i < kReads; ++i) {
                const NumericName& n = kNumeric[i % 3];
                int32_t value = -1;
                if (Olun_GetStatusValueInt(Widen(n.code).c_str(), &value) == 1) {
                    int producer;
                    long index;
                    if (!DecodeNumeric(n.tag, value, kStatusProducers, kEntries, &producer, &index) ||
                        ProducerName(producer, index) != std::string(n.name))
                        ++badReads;
                }
                ++readerP[r]->done;
            }
            readerP[r]->finished = true;
        });
    }
    for (auto& t : threads) t.join();

    // Queued after everything else, under the table's last name in name
    // order, which no producer uses: once it is delivered, so is every entry
    // that was not replaced by a newer value of its name, as entries still pending
    // with it sort before it. Likewise the last line.
    olun::hub.PostStatus(OLUN_TEXT("Streaming graphic info"), OLUN_TEXT("end"));
    ASSERT_TRUE(seen.WaitForLast(Kind::kStatus, Recorder::StatusIs(Widen("2001"), Widen("end")), 0, 120s))
        << Describe(progress);
    olun::PostLogLine(OLUN_TEXT("END"));
    ASSERT_TRUE(seen.WaitForLast(Kind::kLog, Recorder::LogIs(Widen("END")), 0, 120s)) << Describe(progress);

    EXPECT_EQ(badReads.load(), 0) << "a reader saw a value that no producer sent";

    const std::vector<WText> lines = seen.WideLogs();
    const std::vector<std::pair<WText, WText>> statuses = seen.WideStatuses();

    // Log lines: each producer's lines at most once and in posting order,
    // and every line either delivered or counted by a notice of dropped
    // lines (producers outrunning the worker fill the bounded queue); the
    // lines the callbacks caused, one per call.
    std::vector<long> next(kLogProducers, 0);
    std::vector<long> delivered(kLogProducers, 0);
    long passthroughLines = 0, badDeviceLines = 0, notConnectedLines = 0, droppedLines = 0;
    const std::string kDroppedPrefix = "[Olun_PC_SDK] ";
    const std::string kDroppedSuffix = " log lines dropped: the log queue was full\n";
    for (size_t k = 0; k + 1 < lines.size(); ++k) {
        const WText& line = lines[k];
        if (const std::string text = Narrow(line); text.rfind(kDroppedPrefix, 0) == 0) {
            ASSERT_EQ(text.substr(text.size() - kDroppedSuffix.size()), kDroppedSuffix) << text;
            droppedLines += std::stol(text.substr(kDroppedPrefix.size()));
            continue;
        }
        if (line == kPassthroughLine) {
            ++passthroughLines;
            continue;
        }
        if (line == kBadDeviceLine) {
            ++badDeviceLines;
            continue;
        }
        if (line == kNotConnectedLine) {
            ++notConnectedLines;
            continue;
        }
        const std::string text = Narrow(line);
        const size_t colon = text.find(':');
        ASSERT_TRUE(text[0] == 'L' && colon != std::string::npos) << "unexpected line " << text;
        const int p = std::stoi(text.substr(1, colon - 1));
        ASSERT_TRUE(p >= 0 && p < kLogProducers) << text;
        const long index = std::stol(text.substr(colon + 1));
        ASSERT_GE(index, next[p]) << "producer " << p << " out of order or repeated";
        next[p] = index + 1;
        ++delivered[p];
    }
    long deliveredLines = 0;
    for (int p = 0; p < kLogProducers; ++p) deliveredLines += delivered[p];
    // Every line posted is delivered or counted: the producers' lines, and
    // per callback one passthrough line, one device line and, when the repeat
    // gate let the eye calibration through, one "not connected" line.
    const long calls = g_callbacksThatCalled.load();
    const long accounted = deliveredLines + passthroughLines + badDeviceLines + notConnectedLines + droppedLines;
    EXPECT_GE(accounted, kLogProducers * kLines + 2 * calls) << "lines lost without a notice";
    EXPECT_LE(accounted, kLogProducers * kLines + 3 * calls) << "more lines than were posted";
    if (droppedLines == 0) {
        for (int p = 0; p < kLogProducers; ++p) EXPECT_EQ(delivered[p], kLines) << "lines lost from producer " << p;
        EXPECT_EQ(passthroughLines, calls);
        EXPECT_EQ(badDeviceLines, calls);
        EXPECT_GE(notConnectedLines, calls > 0 ? 1 : 0);
    }
    EXPECT_LE(passthroughLines, calls);
    EXPECT_LE(badDeviceLines, calls);
    // The repeat gate lets one eye calibration through per 200 ms.
    EXPECT_LE(notConnectedLines, calls);

    // Status entries: every value one that was sent, under the code of the
    // name it was sent with; per name and producer in sending order;
    // Battery only from the pipe side; unknown names never.
    std::map<std::pair<std::string, int>, long> lastIndex;
    long deliveredEntries = 0;
    for (size_t k = 0; k + 1 < statuses.size(); ++k) {
        const auto& [code, value] = statuses[k];
        const std::string text = Narrow(value);
        int producer = -1;
        long index = -1;
        if (IsNumericCode(code)) {
            const NumericName* n = nullptr;
            for (const NumericName& candidate : kNumeric)
                if (Widen(candidate.code) == code) n = &candidate;
            ASSERT_TRUE(DecodeNumeric(n->tag, olun::ParseStatusInt(value.c_str()), kStatusProducers, kEntries,
                                      &producer, &index))
                << Narrow(code) << "=" << text;
        } else {
            ASSERT_EQ(sscanf(text.c_str(), "P%d:%ld", &producer, &index), 2) << Narrow(code) << "=" << text;
            ASSERT_TRUE(producer >= 0 && producer < kStatusProducers && index >= 0 && index < kEntries) << text;
        }
        const std::string name = ProducerName(producer, index);
        const olun::StatusCodeRow* row = olun::FindStatusRow(Widen(name).c_str());
        ASSERT_NE(row, nullptr) << "delivered an entry of " << name;
        EXPECT_EQ(WText(row->code), code) << name;
        EXPECT_EQ(ValueText(name, producer, index), value) << "value text changed on the way";
        if (name == "Battery") {
            EXPECT_EQ(producer, 2) << "Battery came through OnStatus";
        }
        auto [entry, added] = lastIndex.try_emplace({name, producer}, index);
        if (!added) {
            EXPECT_GT(index, entry->second) << name << " from producer " << producer << " out of order";
            entry->second = index;
        }
        ++deliveredEntries;
    }
    printf(
        "pushed %ld log lines (%ld delivered, %ld dropped past the bound and counted) and %ld status entries (%ld "
        "delivered, the rest replaced by newer values or not in the table), %ld value reads; %ld callbacks called "
        "into the library\n",
        kLogProducers * kLines, deliveredLines, droppedLines, kStatusProducers * kEntries, deliveredEntries,
        kReaders * kReads, calls);
    RecordProperty("log_lines_pushed", std::to_string(kLogProducers * kLines));
    RecordProperty("status_entries_pushed", std::to_string(kStatusProducers * kEntries));
    RecordProperty("status_entries_delivered", std::to_string(deliveredEntries));
    RecordProperty("log_lines_dropped", std::to_string(droppedLines));
}

// --- rounds with the worker held: the newest value and name order, exactly --

TEST_F(HubStress, HeldWorkerDeliversTheNewestValueOfEachNameInNameOrder)
{
    const long kRounds = 200 * StressScale();
    constexpr int kProducers = 4;  // 0 and 1 through OnStatus, 2 and 3 through PostStatus
    constexpr int kCopies = 3;
    // Every row of the table but the last in name order, which marks the end
    // of a round's drain; and one name that is not in the table.
    std::vector<WText> names;
    for (const olun::StatusCodeRow& row : olun::kStatusCodeTable) names.emplace_back(row.name);
    names.push_back(Widen("Not A Status"));
    std::sort(names.begin(), names.end(), olun::CodeUnitLess());
    const WText sentinel = Widen("Streaming graphic info");
    ASSERT_EQ(names.back(), sentinel);
    names.erase(std::find(names.begin(), names.end(), sentinel));
    std::map<WText, WText> nameOfCode;
    for (const olun::StatusCodeRow& row : olun::kStatusCodeTable) nameOfCode[row.code] = row.name;

    std::vector<std::unique_ptr<ThreadProgress>> progress;
    progress.push_back(std::make_unique<ThreadProgress>());
    progress.back()->name = "rounds";
    ThreadProgress& rounds = *progress.back();
    Watchdog watchdog(240s, [&] { return Describe(progress); });

    long pushed = 0;
    for (long round = 0; round < kRounds; ++round) {
        auto hold = std::make_shared<Hold>();
        {
            std::lock_guard<std::mutex> lock(g_holdMutex);
            g_hold = hold;
        }
        const size_t from = seen.Count();
        olun::PostLogLine(OLUN_TEXT("hold"));
        ASSERT_TRUE(hold->entered.Wait(120s)) << Describe(progress);
        std::vector<std::thread> producers;
        for (int t = 0; t < kProducers; ++t) {
            producers.emplace_back([&, t] {
                std::vector<WText> order = names;
                std::shuffle(order.begin(), order.end(), std::mt19937(static_cast<uint32_t>(round * 31 + t)));
                for (int copy = 0; copy < kCopies; ++copy) {
                    for (const WText& name : order) {
                        const WText value = Widen(std::string("r")
                                                      .append(std::to_string(round))
                                                      .append("t")
                                                      .append(std::to_string(t))
                                                      .append("c")
                                                      .append(std::to_string(copy)));
                        if (t < 2)
                            olun::hub.OnStatus(name.c_str(), value.c_str());
                        else
                            olun::hub.PostStatus(name.c_str(), value.c_str());
                    }
                }
            });
        }
        for (auto& p : producers) p.join();
        pushed += kProducers * kCopies * static_cast<long>(names.size());
        olun::hub.PostStatus(sentinel.c_str(), OLUN_TEXT("end"));
        hold->released.Open();
        const WText sentinelCode = Widen("2001");
        ASSERT_TRUE(seen.WaitForLast(
            Kind::kStatus, [&](const Recorder::Entry& e) { return e.code == sentinelCode; }, from, 120s))
            << Describe(progress);

        // This round's entries, the sentinel's left out.
        std::vector<std::pair<WText, WText>> got;
        const std::vector<Recorder::Entry> entries = seen.Entries();
        for (size_t k = from; k < entries.size(); ++k)
            if (entries[k].kind == Kind::kStatus) got.emplace_back(entries[k].code, entries[k].text);
        got.pop_back();
        // One entry for each table name, in ascending name order, and its
        // value the last copy of one of the producers that sent the name.
        std::vector<WText> expected;
        for (const WText& name : names)
            if (olun::FindStatusRow(name.c_str()) != nullptr) expected.push_back(name);
        ASSERT_EQ(got.size(), expected.size()) << "round " << round;
        for (size_t k = 0; k < got.size(); ++k) {
            const WText& name = nameOfCode[got[k].first];
            ASSERT_EQ(name, expected[k]) << "round " << round << ": not in name order";
            const std::string value = Narrow(got[k].second);
            const std::string prefix = "r" + std::to_string(round) + "t";
            ASSERT_EQ(value.substr(0, prefix.size()), prefix) << Narrow(name) << "=" << value;
            ASSERT_EQ(value.substr(value.size() - 2), "c2") << Narrow(name) << "=" << value << ": not the newest value";
            const int t = value[prefix.size()] - '0';
            if (name == Widen("Battery")) {
                EXPECT_GE(t, 2) << "Battery came through OnStatus";
            }
        }
        ++rounds.done;
    }
    rounds.finished = true;
    {
        std::lock_guard<std::mutex> lock(g_holdMutex);
        g_hold.reset();
    }
    printf("%ld rounds, %ld status entries pushed while the worker was held\n", kRounds, pushed);
    RecordProperty("held_rounds", std::to_string(kRounds));
    RecordProperty("status_entries_pushed", std::to_string(pushed));
}

}  // namespace
