// The wire decoder as one side of a link runs it, for the two wire fuzz
// targets. The input's first byte picks how the stream is cut into reads
// (and, on the server side, the role the server expects); the rest is the
// stream. Checked on every input:
//   - cut into pieces or fed whole, the stream decodes to the same messages
//     and ends the same way (more needed, or failed);
//   - what the decoder holds stays under one frame (header and the largest
//     payload), and nothing once it has failed;
//   - each message encodes back to exactly the bytes it came from;
//   - the side's own handling of each message (see the targets) holds up.
#ifndef OLUN_FUZZ_WIRE_HARNESS_H
#define OLUN_FUZZ_WIRE_HARNESS_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <span>
#include <vector>

#include "wire/wire.h"

namespace olun::fuzz {

inline bool SameMessage(const wire::Message& a, const wire::Message& b)
{
    return a.type == b.type && a.version == b.version && a.role == b.role && a.name == b.name && a.text == b.text &&
           a.kind == b.kind && a.boolValue == b.boolValue && a.intValue == b.intValue && a.flag == b.flag;
}

struct Decoded {
    std::vector<wire::Message> messages;
    wire::Decoder::Result end = wire::Decoder::kNeedMore;
};

inline void Check(bool ok)
{
    if (!ok) abort();
}

// Feeds `stream` in pieces of the sizes `nextPiece` gives and takes every
// message after each piece, as a connection's read loop does.
template <typename NextPiece>
Decoded DecodeInPieces(std::span<const uint8_t> stream, NextPiece nextPiece)
{
    Decoded out;
    wire::Decoder decoder;
    size_t pos = 0;
    while (pos < stream.size() && out.end != wire::Decoder::kError) {
        size_t piece = nextPiece();
        if (piece > stream.size() - pos) piece = stream.size() - pos;
        decoder.Feed(stream.subspan(pos, piece));
        pos += piece;
        for (;;) {
            wire::Message m;
            const wire::Decoder::Result r = decoder.Next(&m);
            if (r == wire::Decoder::kMessage) {
                out.messages.push_back(std::move(m));
                continue;
            }
            out.end = r;
            break;
        }
        if (out.end == wire::Decoder::kError) {
            Check(decoder.buffered() == 0 && !decoder.error().empty());
            wire::Message m;
            Check(decoder.Next(&m) == wire::Decoder::kError);  // stays failed
        } else {
            Check(decoder.buffered() < wire::kHeaderSize + wire::kMaxPayload);
        }
    }
    return out;
}

// Decodes the stream both ways, checks the common properties, and returns
// the messages for the side's own checks.
inline std::vector<wire::Message> DecodeAndCheck(const uint8_t* data, size_t size, uint8_t* seedOut)
{
    if (size < 1) return {};
    const uint8_t seed = data[0];
    *seedOut = seed;
    const std::span<const uint8_t> stream(data + 1, size - 1);

    const Decoded whole = DecodeInPieces(stream, [&] { return stream.size(); });
    uint32_t state = seed * 2654435761u + 1;
    const Decoded pieces = DecodeInPieces(stream, [&] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return static_cast<size_t>(1 + state % (seed % 4 == 0 ? 3 : 97));
    });
    Check(whole.end == pieces.end && whole.messages.size() == pieces.messages.size());
    for (size_t i = 0; i < whole.messages.size(); ++i) Check(SameMessage(whole.messages[i], pieces.messages[i]));

    // Messages are consecutive frames from the start of the stream, and the
    // encoding is canonical.
    size_t offset = 0;
    for (const wire::Message& m : whole.messages) {
        const auto bytes = wire::Encode(m);
        Check(bytes.has_value());
        Check(offset + bytes->size() <= stream.size());
        Check(std::equal(bytes->begin(), bytes->end(), stream.begin() + static_cast<ptrdiff_t>(offset)));
        offset += bytes->size();
    }
    return whole.messages;
}

}  // namespace olun::fuzz

#endif
