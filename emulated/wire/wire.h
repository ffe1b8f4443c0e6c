// The wire format spoken between the stand-in libraries and the emulator on
// both channels (status channel and variable pipe). docs/wire-format.md is
// the reference; this header is its code.
//
// Everything here is pure: no I/O, no threads, no global state. The decoder
// takes bytes as they come from a stream, in pieces of any size, so that a
// fuzz target can drive it directly.
#ifndef OLUN_EMULATED_WIRE_WIRE_H
#define OLUN_EMULATED_WIRE_WIRE_H

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/utf.h"

namespace olun::wire {

using Text = std::u16string;
using Bytes = std::vector<uint8_t>;

inline constexpr uint16_t kVersion = 1;
inline constexpr size_t kHeaderSize = 8;
inline constexpr size_t kMaxNameUnits = 256;
// A text other than a name: 1 Mi code units (2 MiB on the wire).
inline constexpr size_t kMaxTextUnits = 1024 * 1024;
// Room for the largest message: a name and a text of the largest sizes,
// with their counts, a kind and a flag.
inline constexpr size_t kMaxPayload = 2 * kMaxTextUnits + 1024;
inline constexpr size_t kMaxFrame = kHeaderSize + kMaxPayload;

enum class MessageType : uint16_t {
    kHello = 1,
    kError = 2,
    kStatus = 3,
    kCommand = 4,
    kSet = 5,
    kVariable = 6,
};

enum class Role : uint8_t {
    kStatusViewer = 1,
    kPipeClient = 2,
    kServer = 3,
};

enum class ValueKind : uint8_t {
    kBool = 1,
    kInt = 2,
    kText = 4,
};

// One decoded message. Which fields carry meaning depends on `type`:
//   kHello:    version, role
//   kError:    text (the reason)
//   kStatus:   name, text (the value)
//   kCommand, kSet, kVariable: name, kind, and boolValue / intValue / text,
//              flag
struct Message {
    MessageType type = MessageType::kError;
    uint16_t version = 0;
    Role role = Role::kServer;
    Text name;
    Text text;
    ValueKind kind = ValueKind::kText;
    bool boolValue = false;
    int32_t intValue = 0;
    int32_t flag = 0;
};

Message Hello(Role role, uint16_t version = kVersion);
Message ErrorMessage(std::u16string_view reason);
Message Status(std::u16string_view name, std::u16string_view value);
// A named value of type kCommand, kSet or kVariable.
Message BoolValue(MessageType type, std::u16string_view name, bool value, int32_t flag);
Message IntValue(MessageType type, std::u16string_view name, int32_t value, int32_t flag);
Message TextValue(MessageType type, std::u16string_view name, std::u16string_view value, int32_t flag);

// A message whose texts are views of someone else's, for encoding straight
// into a buffer of the caller's (the stand-ins' sends allocate nothing).
struct MessageView {
    MessageType type = MessageType::kError;
    uint16_t version = 0;
    Role role = Role::kServer;
    std::u16string_view name;
    std::u16string_view text;
    ValueKind kind = ValueKind::kText;
    bool boolValue = false;
    int32_t intValue = 0;
    int32_t flag = 0;
};

MessageView View(const Message& message);
MessageView TextValueView(MessageType type, std::u16string_view name, std::u16string_view value, int32_t flag);
MessageView BoolValueView(MessageType type, std::u16string_view name, bool value, int32_t flag);
MessageView IntValueView(MessageType type, std::u16string_view name, int32_t value, int32_t flag);

// The size of the whole frame (header and payload) for `message`, or 0 when
// a text is over its limit or holds a null code unit, or the type or kind
// is unknown.
size_t EncodedSize(const MessageView& message);
// Writes the frame of `message` to `out`, which has room for EncodedSize
// bytes (not 0).
void EncodeInto(const MessageView& message, uint8_t* out);

// The whole frame (header and payload) for `message`, or nothing when a text
// is over its limit or holds a null code unit.
std::optional<Bytes> Encode(const Message& message);
std::optional<Bytes> Encode(const MessageView& message);

// Reads the payload of one frame. Nothing is allocated before its length has
// been checked against the limits and against the bytes that remain.
// Returns the message, or fills `error` and returns nothing.
std::optional<Message> ParsePayload(MessageType type, std::span<const uint8_t> payload, std::string* error);

// Splits a byte stream into messages.
//
//   decoder.Feed(bytes);
//   while (auto r = decoder.Next(&message); r == Decoder::kMessage) { ... }
//
// Next fills `*message` in place: a message passed again and again keeps
// its texts' storage, so that a burst of small messages costs no allocation
// each. After kNeedMore `*message` is as it was; after kError it holds
// nothing of meaning, the decoder stays failed (error() tells why) and the
// connection is to be closed. The decoder holds at most one frame's worth of
// bytes beyond what was fed in the last call.
class Decoder {
public:
    enum Result { kNeedMore, kMessage, kError };

    void Feed(std::span<const uint8_t> bytes);
    Result Next(Message* message);
    const std::string& error() const { return error_; }
    size_t buffered() const { return buffer_.size() - start_; }

private:
    Result Fail(std::string reason);

    Bytes buffer_;
    size_t start_ = 0;
    bool failed_ = false;
    std::string error_;
};

// The reason to refuse a peer's hello, or empty when it is acceptable.
std::string CheckHello(const Message& hello, Role expectedRole);

// UTF-8 <-> UTF-16 for the emulator's console and for log lines (invalid
// input becomes U+FFFD, see platform/utf.h).
using utf::FromUtf8;
using utf::ToUtf8;

const char* RoleName(Role role);

}  // namespace olun::wire

#endif
