// The hub's queue of log lines: first in, first out, each line a copy of
// the text that was posted (LineQueue), and its bound (BoundedLog).
#ifndef OLUN_HUB_LOG_QUEUE_H
#define OLUN_HUB_LOG_QUEUE_H

#include <stddef.h>

#include "platform/text.h"

namespace olun {

// The lines are stored one after another in blocks of text, not one
// allocation each: a block whose lines are all gone is kept and filled
// again, so a steady stream of lines is queued and delivered without the
// allocator. A burst that needed more blocks than are kept lets all of them
// go once the queue is empty: a block kept from the end of a burst would sit
// at the top of the heap and hold every freed page below it in the process.
// Not thread-safe: the hub guards it with logLock.
class LineQueue {
public:
    LineQueue() = default;
    ~LineQueue();
    LineQueue(const LineQueue&) = delete;
    LineQueue& operator=(const LineQueue&) = delete;

    bool Empty() const { return head_ == nullptr || (head_ == tail_ && head_->read == head_->used); }
    // Code units the queued lines take, each with its header and terminator.
    size_t Units() const { return units_; }
    // What a line of `length` code units adds to Units().
    static constexpr size_t UnitsOf(size_t length) { return kHeaderUnits + length + 1; }

    // Appends a copy of `text`, which has `length` code units before its
    // terminator. Throws std::bad_alloc when a new block is needed and
    // memory has run out; the queue is then as it was.
    void PushBack(const Olun_WChar* text, size_t length);

    // The lines of one block, in the queue's own form.
    struct Lines {
        const Olun_WChar* data;
        size_t units;
    };
    // The lines of the front block, oldest first; lines posted later are not
    // included. They stay where they are, valid until they are removed:
    // PushBack only ever writes after them and a block is let go only by
    // PopFront, so the one consumer may read them with NextLine without the
    // lock that guards the queue, and removes them with PopFront(units) once
    // it is done. Not empty.
    Lines FrontBlock() const;
    // The line at `*at` of `lines`, null-terminated; moves `*at` past it.
    static WTextView NextLine(Lines lines, size_t* at);
    // Removes the lines of a FrontBlock of `units` code units.
    void PopFront(size_t units);

    // Code units in a block: 8 KiB of lines of the usual length. A longer
    // line gets a block of its own size.
    static constexpr size_t kBlockUnits = 4096;
    // Emptied blocks kept for reuse beyond the one being filled.
    static constexpr size_t kSpareBlocks = 4;

private:
    // Each line is stored as its length, its text and a terminator, so that
    // the front is read without measuring it.
    static constexpr size_t kHeaderUnits = sizeof(size_t) / sizeof(Olun_WChar);

    // The block's text follows its header in the same allocation.
    struct Block {
        Block* next;
        size_t capacity;  // code units of text
        size_t read;      // start of the front line
        size_t used;      // end of the last line
        Olun_WChar* Text() { return reinterpret_cast<Olun_WChar*>(this + 1); }
    };

    static Block* NewBlock(size_t capacity);
    static void FreeBlock(Block* block);
    Block* TakeBlock(size_t needed);
    void Recycle(Block* block);
    void FreeAll();

    Block* head_ = nullptr;   // holds the front line
    Block* tail_ = nullptr;   // where lines are appended
    Block* spare_ = nullptr;  // emptied blocks, each of kBlockUnits
    size_t spareCount_ = 0;
    size_t blocksInUse_ = 0;  // from head_ to tail_
    size_t units_ = 0;
    bool burst_ = false;  // more blocks in use than are kept, since the queue was last empty
};

// The log lines waiting for the worker, with a bound on the text they hold.
// Past the bound a line is dropped and counted; once there is room again a
// line of the library's own says how many were lost, where they were lost.
// Guarded by the hub's logLock.
class BoundedLog {
public:
    // 16 MiB of queued text, each line counted with its small header.
    static constexpr size_t kMaxUnits = size_t{8} << 20;

    explicit BoundedLog(size_t maxUnits = kMaxUnits) : maxUnits_(maxUnits) {}

    // Throws std::bad_alloc when memory has run out; the line is then lost
    // uncounted and the queue is as it was.
    void Push(const Olun_WChar* text, size_t length);
    // After lines were removed: the notice of lost lines, if it is due and
    // fits now.
    void NoteDropped();

    LineQueue lines;

    // The notice of `dropped` lost lines, written into `out` (room for
    // kNoticeCapacity code units), without a terminator; returns its length.
    static constexpr size_t kNoticeCapacity = 80;
    static size_t WriteNotice(size_t dropped, Olun_WChar* out);

private:
    bool Fits(size_t length) const;

    const size_t maxUnits_;
    size_t dropped_ = 0;
};

}  // namespace olun

#endif
