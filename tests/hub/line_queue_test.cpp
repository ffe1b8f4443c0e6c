#include <deque>
#include <string>

#include <gtest/gtest.h>

#include "hub/log_queue.h"
#include "test_text.h"

using olun::LineQueue;
using olun::WText;
using olun::testing::Narrow;

namespace {

// Lines of many lengths: empty ones, the usual few dozen units, and some
// longer than a block.
WText LineOfLength(size_t length, int seed)
{
    WText line;
    for (size_t i = 0; i < length; ++i) line.push_back(static_cast<Olun_WChar>(u'a' + (seed + i) % 26));
    return line;
}

}  // namespace

// Pushes and pops in waves of varying size against a plain deque, so that
// lines fill blocks, cross into new ones, empty the queue to its one block
// and start it again, and go through blocks of their own.
namespace {

// The oldest line and its removal, as the worker reaches them: through the
// front block.
olun::WTextView Front(const LineQueue& queue)
{
    size_t at = 0;
    return LineQueue::NextLine(queue.FrontBlock(), &at);
}

void PopFront(LineQueue& queue)
{
    size_t at = 0;
    LineQueue::NextLine(queue.FrontBlock(), &at);
    queue.PopFront(at);
}

}  // namespace

TEST(LineQueue, KeepsEveryLineAndItsOrderAcrossBlocks)
{
    LineQueue queue;
    std::deque<WText> model;
    EXPECT_TRUE(queue.Empty());
    const size_t lengths[] = {
        0, 1, 40, 300, LineQueue::kBlockUnits - 5, LineQueue::kBlockUnits, 3 * LineQueue::kBlockUnits, 77};
    int seed = 0;
    for (int wave = 0; wave < 40; ++wave) {
        const int pushes = (wave * 37) % 500 + 1;
        for (int i = 0; i < pushes; ++i) {
            const WText line = LineOfLength(lengths[(seed * 7 + wave) % 8 == 0 ? seed % 8 : seed % 4], seed);
            ++seed;
            queue.PushBack(line.c_str(), line.size());
            model.push_back(line);
        }
        // Leave some behind in odd waves, drain fully in even ones.
        const size_t pops = wave % 2 == 0 ? model.size() : model.size() / 2;
        for (size_t i = 0; i < pops; ++i) {
            ASSERT_FALSE(queue.Empty());
            const auto front = Front(queue);
            ASSERT_EQ(WText(front), model.front()) << "wave " << wave << ", line " << i;
            EXPECT_EQ(front.data()[front.size()], 0) << "terminated";
            PopFront(queue);
            model.pop_front();
        }
        EXPECT_EQ(queue.Empty(), model.empty());
    }
}

TEST(LineQueue, ALongLineIntoAnEmptiedQueue)
{
    LineQueue queue;
    queue.PushBack(OLUN_TEXT("short"), 5);
    PopFront(queue);
    const WText longLine = LineOfLength(2 * LineQueue::kBlockUnits, 3);
    queue.PushBack(longLine.c_str(), longLine.size());
    queue.PushBack(OLUN_TEXT("next"), 4);
    EXPECT_EQ(WText(Front(queue)), longLine);
    PopFront(queue);
    EXPECT_EQ(Narrow(WText(Front(queue)).c_str()), "next");
    PopFront(queue);
    EXPECT_TRUE(queue.Empty());
}

// The worker's way through the queue: take the front block, read its lines
// where they are, then remove them, while more lines arrive between the
// taking and the reading (they must neither show up in the block taken nor
// disturb its lines). Every line comes out once, in order, terminated,
// whatever block it was in.
TEST(LineQueue, TheFrontBlockGivesEveryLineOnceInOrderWhileLinesArrive)
{
    LineQueue queue;
    std::deque<WText> model;
    const size_t lengths[] = {0, 33, 33, 500, LineQueue::kBlockUnits, 2 * LineQueue::kBlockUnits + 1, 33, 1};
    int seed = 0;
    auto push = [&](int n) {
        for (int i = 0; i < n; ++i, ++seed) {
            const WText line = LineOfLength(lengths[(seed * 5) % 8], seed);
            queue.PushBack(line.c_str(), line.size());
            model.push_back(line);
        }
    };
    push(300);
    size_t delivered = 0;
    for (int round = 0; !queue.Empty(); ++round) {
        ASSERT_LT(round, 10000) << "the queue does not drain";
        const LineQueue::Lines lines = queue.FrontBlock();
        ASSERT_GT(lines.units, 0u);
        if (round < 40) push(round % 7);  // posted meanwhile: not in this block
        for (size_t at = 0; at < lines.units;) {
            const auto line = LineQueue::NextLine(lines, &at);
            ASSERT_FALSE(model.empty());
            ASSERT_EQ(WText(line), model.front()) << "line " << delivered;
            EXPECT_EQ(line.data()[line.size()], 0) << "terminated";
            model.pop_front();
            ++delivered;
        }
        queue.PopFront(lines.units);
    }
    EXPECT_TRUE(model.empty());
    EXPECT_EQ(delivered, static_cast<size_t>(seed));
}
