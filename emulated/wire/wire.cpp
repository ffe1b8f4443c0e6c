#include "wire/wire.h"

#include <string.h>

namespace olun::wire {
namespace {

// Four separate characters with no terminator, so sizeof kMagic is the 4 bytes that go on the
// wire.
constexpr uint8_t kMagic[4] = {'O', 'L', 'U', 'N'};

// Writes fields front to back into a buffer that EncodedSize has sized.
class Writer {
public:
    // Holds no end pointer: the caller must supply as many bytes as the fields written will take.
    explicit Writer(uint8_t* out) : out_(out) {}

    void U8(uint8_t v) { *out_++ = v; }
    // Low byte first whatever the host's byte order: 0x1234 goes out as 34 12.
    void U16(uint16_t v)
    {
        *out_++ = static_cast<uint8_t>(v);
        *out_++ = static_cast<uint8_t>(v >> 8);
    }
    void U32(uint32_t v)
    {
        for (int i = 0; i < 4; ++i) *out_++ = static_cast<uint8_t>(v >> (8 * i));
    }
    // The count is in code units, not bytes: "ab" becomes 02 00 00 00 61 00 62 00, the 8 bytes
    // TextSize reports for it.
    void Text(std::u16string_view text)
    {
        U32(static_cast<uint32_t>(text.size()));
        for (char16_t unit : text) U16(static_cast<uint16_t>(unit));
    }
    void Raw(const uint8_t* bytes, size_t n)
    {
        memcpy(out_, bytes, n);
        out_ += n;
    }

private:
    uint8_t* out_;
};

// The bytes a text takes on the wire, or 0 when it cannot be sent.
size_t TextSize(std::u16string_view text, size_t limit)
{
    // An empty text is valid and takes 4 bytes for its count, so a result of 0 can stand for
    // refusal alone.
    if (text.size() > limit || text.find(u'\0') != std::u16string_view::npos) return 0;
    return 4 + 2 * text.size();
}

// Reads fields from a payload front to back; every read checks what is left.
class Reader {
public:
    // Keeps a view of the bytes, which must stay in place while the reader is used.
    explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    bool U8(uint8_t* v)
    {
        if (left() < 1) return Fail("truncated payload");
        *v = bytes_[pos_++];
        return true;
    }
    bool U16(uint16_t* v)
    {
        if (left() < 2) return Fail("truncated payload");
        *v = static_cast<uint16_t>(bytes_[pos_] | (bytes_[pos_ + 1] << 8));
        pos_ += 2;
        return true;
    }
    bool U32(uint32_t* v)
    {
        if (left() < 4) return Fail("truncated payload");
        uint32_t r = 0;
        // Each byte is widened before the shift; as a plain int, a high byte moved up by 24 would
        // reach the sign bit.
        for (int i = 0; i < 4; ++i) r |= static_cast<uint32_t>(bytes_[pos_ + i]) << (8 * i);
        pos_ += 4;
        *v = r;
        return true;
    }
    // Reads a count and then that many code units. On failure `out` may be partly filled, which
    // does no harm because ParsePayload drops the whole message.
    bool Text(Text* out, size_t limit, const char* what)
    {
        uint32_t count = 0;
        if (!U32(&count)) return false;
        // Both checks must come before the resize, or a few bytes claiming a huge count would make
        // the reader allocate for it.
        if (count > limit) return Fail(std::string(what) + " longer than " + std::to_string(limit) + " code units");
        // Compares whole code units: with 5 bytes left, 5 / 2 gives 2, so a count of 3 is refused.
        // The loop below relies on this and does not check again.
        if (left() / 2 < count) return Fail(std::string(what) + " runs past the end of the payload");
        out->resize(count);
        for (uint32_t i = 0; i < count; ++i) {
            uint16_t unit = static_cast<uint16_t>(bytes_[pos_] | (bytes_[pos_ + 1] << 8));
            pos_ += 2;
            // The same rule TextSize applies when sending, so what one side refuses to encode the
            // other refuses to accept.
            if (unit == 0) return Fail(std::string(what) + " holds a null code unit");
            (*out)[i] = static_cast<char16_t>(unit);
        }
        return true;
    }
    bool Raw(uint8_t* out, size_t n)
    {
        if (left() < n) return Fail("truncated payload");
        memcpy(out, bytes_.data() + pos_, n);
        pos_ += n;
        return true;
    }
    // Closes every message type's reads, so a payload with extra bytes is an error and not
    // silently cut.
    bool End()
    {
        if (left() != 0) return Fail(std::to_string(left()) + " unexpected bytes after the message");
        return true;
    }
    // Returns false so that it can end a condition chain or a return statement. The first reason
    // is kept, since later failures would merely follow from it.
    bool Fail(std::string reason)
    {
        if (error_.empty()) error_ = std::move(reason);
        return false;
    }
    const std::string& error() const { return error_; }

private:
    // Cannot wrap: each read compares with this before moving pos_, so pos_ stays at or below the
    // size.
    size_t left() const { return bytes_.size() - pos_; }

    std::span<const uint8_t> bytes_;
    size_t pos_ = 0;
    std::string error_;
};

}  // namespace

Message Hello(Role role, uint16_t version)
{
    Message m;
    m.type = MessageType::kHello;
    m.role = role;
    m.version = version;
    return m;
}

// Cuts the reason to the limit so that its length cannot make Encode refuse it; a null code unit
// still would.
Message ErrorMessage(std::u16string_view reason)
{
    Message m;
    m.type = MessageType::kError;
    m.text = Text(reason.substr(0, kMaxTextUnits));
    return m;
}

// Copies both texts without checking them; limits and null code units are judged when the message
// is encoded.
Message Status(std::u16string_view name, std::u16string_view value)
{
    Message m;
    m.type = MessageType::kStatus;
    m.name = Text(name);
    m.text = Text(value);
    return m;
}

Message BoolValue(MessageType type, std::u16string_view name, bool value, int32_t flag)
{
    Message m;
    m.type = type;
    m.name = Text(name);
    m.kind = ValueKind::kBool;
    m.boolValue = value;
    m.flag = flag;
    return m;
}

// Takes the common fields from BoolValue and then changes the kind. The leftover false is not
// sent, because the kind decides which value is encoded.
Message IntValue(MessageType type, std::u16string_view name, int32_t value, int32_t flag)
{
    Message m = BoolValue(type, name, false, flag);
    m.kind = ValueKind::kInt;
    m.intValue = value;
    return m;
}

Message TextValue(MessageType type, std::u16string_view name, std::u16string_view value, int32_t flag)
{
    Message m = BoolValue(type, name, false, flag);
    m.kind = ValueKind::kText;
    m.text = Text(value);
    return m;
}

// The name and text of the result point into `m`, so `m` must outlive the view and keep its texts
// unchanged.
MessageView View(const Message& m)
{
    MessageView v;
    v.type = m.type;
    v.version = m.version;
    v.role = m.role;
    v.name = m.name;
    v.text = m.text;
    v.kind = m.kind;
    v.boolValue = m.boolValue;
    v.intValue = m.intValue;
    v.flag = m.flag;
    return v;
}

// Stores the view of `name` as given, without a copy; the caller's characters must last until the
// encoding is done.
MessageView BoolValueView(MessageType type, std::u16string_view name, bool value, int32_t flag)
{
    MessageView v;
    v.type = type;
    v.name = name;
    v.kind = ValueKind::kBool;
    v.boolValue = value;
    v.flag = flag;
    return v;
}

MessageView IntValueView(MessageType type, std::u16string_view name, int32_t value, int32_t flag)
{
    MessageView v = BoolValueView(type, name, false, flag);
    v.kind = ValueKind::kInt;
    v.intValue = value;
    return v;
}

MessageView TextValueView(MessageType type, std::u16string_view name, std::u16string_view value, int32_t flag)
{
    MessageView v = BoolValueView(type, name, false, flag);
    v.kind = ValueKind::kText;
    v.text = value;
    return v;
}

// For a kCommand named "ab" with a boolean: name 8, kind 1, value 1 and flag 4 make a payload of
// 14, and the header brings the frame to 22 bytes.
size_t EncodedSize(const MessageView& m)
{
    size_t payload = 0;
    switch (m.type) {
    // Mark, version and role: 7 bytes of payload, 15 with the header.
    case MessageType::kHello: payload = sizeof kMagic + 2 + 1; break;
    case MessageType::kError:
        payload = TextSize(m.text, kMaxTextUnits);
        if (payload == 0) return 0;
        break;
    case MessageType::kStatus: {
        const size_t name = TextSize(m.name, kMaxNameUnits);
        const size_t text = TextSize(m.text, kMaxTextUnits);
        if (name == 0 || text == 0) return 0;
        payload = name + text;
        break;
    }
    case MessageType::kCommand:
    case MessageType::kSet:
    case MessageType::kVariable: {
        const size_t name = TextSize(m.name, kMaxNameUnits);
        if (name == 0) return 0;
        size_t value = 0;
        switch (m.kind) {
        case ValueKind::kBool: value = 1; break;
        case ValueKind::kInt: value = 4; break;
        // A refused text gives 0 here and is caught below together with an unknown kind; an empty
        // text gives 4 and passes.
        case ValueKind::kText: value = TextSize(m.text, kMaxTextUnits); break;
        default: break;
        }
        if (value == 0) return 0;
        payload = name + 1 + value + 4;
        break;
    }
    default: return 0;
    }
    return kHeaderSize + payload;
}

// Needs a message for which EncodedSize is not 0, unchanged since the buffer was sized. The
// switches below lean on that and do not look for bad types, kinds or texts.
void EncodeInto(const MessageView& m, uint8_t* out)
{
    Writer w(out);
    // The length field leaves out the header. A size of 0 would wrap in this subtraction, hence
    // the precondition.
    w.U32(static_cast<uint32_t>(EncodedSize(m) - kHeaderSize));
    w.U16(static_cast<uint16_t>(m.type));
    // Reserved bytes; Decoder::Next refuses a frame in which they are not zero.
    w.U16(0);
    switch (m.type) {
    case MessageType::kHello:
        w.Raw(kMagic, sizeof kMagic);
        w.U16(m.version);
        w.U8(static_cast<uint8_t>(m.role));
        break;
    case MessageType::kError: w.Text(m.text); break;
    case MessageType::kStatus:
        w.Text(m.name);
        w.Text(m.text);
        break;
    // The three named-value types land here; EncodedSize has already turned unknown types away.
    default:
        w.Text(m.name);
        w.U8(static_cast<uint8_t>(m.kind));
        switch (m.kind) {
        case ValueKind::kBool: w.U8(m.boolValue ? 1 : 0); break;
        // The cast keeps the bit pattern: -1 goes out as FF FF FF FF and ParsePayload casts it
        // back to -1.
        case ValueKind::kInt: w.U32(static_cast<uint32_t>(m.intValue)); break;
        default: w.Text(m.text); break;
        }
        w.U32(static_cast<uint32_t>(m.flag));
        break;
    }
}

std::optional<Bytes> Encode(const MessageView& m)
{
    const size_t size = EncodedSize(m);
    if (size == 0) return std::nullopt;
    Bytes out(size);
    EncodeInto(m, out.data());
    return out;
}

std::optional<Bytes> Encode(const Message& m) { return Encode(View(m)); }

namespace {

// ParsePayload into `*m`, whose texts keep their storage: a decoder that
// fills the same message again and again allocates nothing for texts that
// fit. On failure `*m` holds nothing of meaning.
bool ParseInto(MessageType type, std::span<const uint8_t> payload, Message* out, std::string* error)
{
    Reader r(payload);
    Message& m = *out;
    m.type = type;
    m.version = 0;
    m.role = Role::kServer;
    m.name.clear();
    m.text.clear();
    m.kind = ValueKind::kText;
    m.boolValue = false;
    m.intValue = 0;
    m.flag = 0;
    bool ok = false;
    switch (type) {
    case MessageType::kHello: {
        uint8_t magic[4] = {};
        uint8_t role = 0;
        ok = r.Raw(magic, 4) &&
             (memcmp(magic, kMagic, 4) == 0 || r.Fail("hello without the OLUN mark: not a peer of this protocol")) &&
             r.U16(&m.version) && r.U8(&role) && r.End();
        if (ok && (role < 1 || role > 3)) ok = r.Fail("hello names unknown role " + std::to_string(role));
        m.role = static_cast<Role>(role);
        break;
    }
    case MessageType::kError: ok = r.Text(&m.text, kMaxTextUnits, "error text") && r.End(); break;
    case MessageType::kStatus:
        ok = r.Text(&m.name, kMaxNameUnits, "status name") && r.Text(&m.text, kMaxTextUnits, "status value") && r.End();
        break;
    case MessageType::kCommand:
    case MessageType::kSet:
    case MessageType::kVariable: {
        uint8_t kind = 0;
        ok = r.Text(&m.name, kMaxNameUnits, "name") && r.U8(&kind);
        if (!ok) break;
        m.kind = static_cast<ValueKind>(kind);
        if (kind == static_cast<uint8_t>(ValueKind::kBool)) {
            uint8_t b = 0;
            ok = r.U8(&b) && (b <= 1 || r.Fail("boolean value " + std::to_string(b) + " is neither 0 nor 1"));
            m.boolValue = b == 1;
        } else if (kind == static_cast<uint8_t>(ValueKind::kInt)) {
            uint32_t v = 0;
            ok = r.U32(&v);
            m.intValue = static_cast<int32_t>(v);
        } else if (kind == static_cast<uint8_t>(ValueKind::kText)) {
            ok = r.Text(&m.text, kMaxTextUnits, "value");
        } else {
            ok = r.Fail("unknown value kind " + std::to_string(kind));
        }
        uint32_t flag = 0;
        ok = ok && r.U32(&flag) && r.End();
        m.flag = static_cast<int32_t>(flag);
        break;
    }
    default: ok = r.Fail("unknown message type " + std::to_string(static_cast<unsigned>(type))); break;
    }
    if (!ok && error) *error = r.error();
    return ok;
}

}  // namespace

std::optional<Message> ParsePayload(MessageType type, std::span<const uint8_t> payload, std::string* error)
{
    Message m;
    if (!ParseInto(type, payload, &m, error)) return std::nullopt;
    return m;
}

// Appends to whatever partial frame is waiting. After a failure the input is ignored, so the
// buffer stays empty.
void Decoder::Feed(std::span<const uint8_t> bytes)
{
    if (failed_ || bytes.empty()) return;
    // Drop what has been consumed before growing the buffer.
    if (start_ > 0) {
        // Consumed frames are removed here and not in Next, so several frames fed at once cost one
        // move of the remaining bytes.
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(start_));
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

Decoder::Result Decoder::Next(Message* message)
{
    if (failed_) return kError;
    const size_t have = buffer_.size() - start_;
    if (have < kHeaderSize) return kNeedMore;
    const uint8_t* h = buffer_.data() + start_;
    const uint32_t length = static_cast<uint32_t>(h[0]) | (static_cast<uint32_t>(h[1]) << 8) |
                            (static_cast<uint32_t>(h[2]) << 16) | (static_cast<uint32_t>(h[3]) << 24);
    const uint16_t type = static_cast<uint16_t>(h[4] | (h[5] << 8));
    const uint16_t reserved = static_cast<uint16_t>(h[6] | (h[7] << 8));
    if (length > kMaxPayload)
        return Fail("frame of " + std::to_string(length) + " bytes exceeds the limit of " +
                    std::to_string(kMaxPayload));
    if (reserved != 0) return Fail("frame header has nonzero reserved bytes");
    if (have - kHeaderSize < length) return kNeedMore;
    std::string error;
    if (!ParseInto(static_cast<MessageType>(type), std::span<const uint8_t>(h + kHeaderSize, length), message, &error))
        return Fail(std::move(error));
    start_ += kHeaderSize + length;
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    return kMessage;
}

// Makes the failure permanent: after a bad frame there is no known place where the next one
// starts.
Decoder::Result Decoder::Fail(std::string reason)
{
    failed_ = true;
    error_ = std::move(reason);
    buffer_.clear();
    // clear() keeps the capacity; this asks for the memory back, as a failed decoder buffers
    // nothing more.
    buffer_.shrink_to_fit();
    start_ = 0;
    return kError;
}

// The type is tested first because version and role carry meaning in a hello alone. The version
// comes before the role, so a peer that differs in both is told about the version.
std::string CheckHello(const Message& hello, Role expectedRole)
{
    if (hello.type != MessageType::kHello) return "the first message is not a hello";
    if (hello.version != kVersion)
        return "protocol version mismatch: this side speaks version " + std::to_string(kVersion) +
               ", the peer version " + std::to_string(hello.version);
    if (hello.role != expectedRole)
        return std::string("peer is a ") + RoleName(hello.role) + ", expected a " + RoleName(expectedRole);
    return {};
}

// The switch has no default; a number outside the enum, possible through a cast, falls through to
// the last return.
const char* RoleName(Role role)
{
    switch (role) {
    case Role::kStatusViewer: return "status viewer";
    case Role::kPipeClient: return "pipe client";
    case Role::kServer: return "server";
    }
    return "unknown role";
}

}  // namespace olun::wire
