#include "hub/log_queue.h"

#include <stdint.h>
#include <string.h>

#include <new>

#include "platform/assert.h"

namespace olun {

LineQueue::~LineQueue() { FreeAll(); }

void LineQueue::FreeAll()
{
    for (Block* list : {head_, spare_}) {
        while (list != nullptr) {
            Block* next = list->next;
            FreeBlock(list);
            list = next;
        }
    }
    head_ = tail_ = spare_ = nullptr;
    spareCount_ = 0;
    blocksInUse_ = 0;
    units_ = 0;
}

LineQueue::Block* LineQueue::NewBlock(size_t capacity)
{
    void* memory = ::operator new(sizeof(Block) + capacity * sizeof(Olun_WChar));
    return new (memory) Block{nullptr, capacity, 0, 0};
}

void LineQueue::FreeBlock(Block* block) { ::operator delete(block); }

LineQueue::Block* LineQueue::TakeBlock(size_t needed)
{
    if (needed <= kBlockUnits && spare_ != nullptr) {
        Block* block = spare_;
        spare_ = block->next;
        --spareCount_;
        block->next = nullptr;
        return block;
    }
    return NewBlock(needed > kBlockUnits ? needed : kBlockUnits);
}

void LineQueue::Recycle(Block* block)
{
    if (block->capacity != kBlockUnits || spareCount_ == kSpareBlocks) {
        FreeBlock(block);
        return;
    }
    block->read = 0;
    block->used = 0;
    block->next = spare_;
    spare_ = block;
    ++spareCount_;
}

void LineQueue::PushBack(const Olun_WChar* text, size_t length)
{
    constexpr size_t kLongest = (SIZE_MAX - sizeof(Block)) / sizeof(Olun_WChar) - kHeaderUnits - 1;
    if (length > kLongest) throw std::bad_alloc();
    const size_t needed = kHeaderUnits + length + 1;
    if (tail_ == nullptr || tail_->capacity - tail_->used < needed) {
        Block* block = TakeBlock(needed);
        if (tail_ == nullptr) {
            head_ = block;
            blocksInUse_ = 1;
        } else if (tail_->used == 0) {
            // An empty queue keeps its one block, reset; this line needs a
            // larger one.
            Recycle(tail_);
            head_ = block;
        } else {
            tail_->next = block;
            ++blocksInUse_;
        }
        if (blocksInUse_ > kSpareBlocks + 1) burst_ = true;
        tail_ = block;
    }
    Olun_WChar* at = tail_->Text() + tail_->used;
    memcpy(at, &length, sizeof length);
    memcpy(at + kHeaderUnits, text, length * sizeof(Olun_WChar));
    at[kHeaderUnits + length] = 0;
    tail_->used += needed;
    units_ += needed;
}

// The queue must not be empty.
LineQueue::Lines LineQueue::FrontBlock() const
{
    OLUN_ASSERT(!Empty());
    return {head_->Text() + head_->read, head_->used - head_->read};
}

WTextView LineQueue::NextLine(Lines lines, size_t* at)
{
    OLUN_ASSERT(*at < lines.units);
    const Olun_WChar* line = lines.data + *at;
    size_t length;
    memcpy(&length, line, sizeof length);
    *at += kHeaderUnits + length + 1;
    return WTextView(line + kHeaderUnits, length);
}

void LineQueue::PopFront(size_t units)
{
    // Whole lines of the front block, none more: one step, however many.
    OLUN_ASSERT(!Empty() && units <= head_->used - head_->read);
    head_->read += units;
    units_ -= units;
    if (head_->read < head_->used) return;
    if (head_ == tail_) {
        if (burst_) {
            burst_ = false;
            FreeAll();
            return;
        }
        // Empty: the next line starts the block again.
        head_->read = 0;
        head_->used = 0;
        return;
    }
    Block* emptied = head_;
    head_ = head_->next;
    --blocksInUse_;
    Recycle(emptied);
}

namespace {

constexpr Olun_WChar kNoticeHead[] = OLUN_TEXT("[Olun_PC_SDK] ");
constexpr Olun_WChar kNoticeTail[] = OLUN_TEXT(" log lines dropped: the log queue was full\n");
constexpr size_t kNoticeHeadLength = sizeof kNoticeHead / sizeof kNoticeHead[0] - 1;
constexpr size_t kNoticeTailLength = sizeof kNoticeTail / sizeof kNoticeTail[0] - 1;
constexpr size_t kMaxDigits = 20;  // of a 64-bit count
static_assert(kNoticeHeadLength + kMaxDigits + kNoticeTailLength <= BoundedLog::kNoticeCapacity);

size_t DigitCount(size_t n)
{
    size_t digits = 1;
    for (; n >= 10; n /= 10) ++digits;
    return digits;
}

size_t NoticeLength(size_t dropped) { return kNoticeHeadLength + DigitCount(dropped) + kNoticeTailLength; }

}  // namespace

size_t BoundedLog::WriteNotice(size_t dropped, Olun_WChar* out)
{
    const size_t digits = DigitCount(dropped);
    memcpy(out, kNoticeHead, kNoticeHeadLength * sizeof(Olun_WChar));
    Olun_WChar* at = out + kNoticeHeadLength + digits;
    do {
        *--at = static_cast<Olun_WChar>(OLUN_TEXT('0') + dropped % 10);
        dropped /= 10;
    } while (dropped != 0);
    memcpy(out + kNoticeHeadLength + digits, kNoticeTail, kNoticeTailLength * sizeof(Olun_WChar));
    return kNoticeHeadLength + digits + kNoticeTailLength;
}

bool BoundedLog::Fits(size_t length) const
{
    // An empty queue takes any one line, so that no line is too long for it.
    if (lines.Empty()) return true;
    return lines.Units() <= maxUnits_ && LineQueue::UnitsOf(length) <= maxUnits_ - lines.Units();
}

void BoundedLog::NoteDropped()
{
    if (dropped_ == 0) return;
    // While the queue stays full every post comes here under logLock: the
    // notice is measured first and written only once it fits.
    if (!Fits(NoticeLength(dropped_))) return;
    Olun_WChar notice[kNoticeCapacity];
    lines.PushBack(notice, WriteNotice(dropped_, notice));
    dropped_ = 0;
}

void BoundedLog::Push(const Olun_WChar* text, size_t length)
{
    // While lines are being lost, nothing is queued before the notice that
    // says so: it stands where they would have been.
    if (dropped_ != 0) NoteDropped();
    if (dropped_ != 0 || !Fits(length)) {
        ++dropped_;
        return;
    }
    lines.PushBack(text, length);
}

}  // namespace olun
