#include "emulator/json.h"

#include <stdio.h>

#include "wire/wire.h"

namespace olun::emu {
namespace {

void EscapeUnit(std::string& out, uint32_t c)
{
    // Six characters and the terminator fit, as the callers pass one UTF-16 unit, at most 0xFFFF.
    char buf[8];
    snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
    out += buf;
}

// The mark that follows a text cut from `length` bytes.
std::string CutMark(size_t length) { return "\u2026 (" + std::to_string(length) + " bytes in all)"; }

// Bytes of UTF-8 of the character at text[i] and the code units it takes.
size_t CharBytes(std::u16string_view text, size_t i, size_t* units)
{
    const char16_t c = text[i];
    *units = 1;
    if (c < 0x80) return 1;
    if (c < 0x800) return 2;
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
        *units = 2;
        return 4;
    }
    return 3;
}

}  // namespace

std::string CutText(std::string_view utf8, size_t longest)
{
    if (utf8.size() <= longest) return std::string(utf8);
    size_t end = longest;
    while (end > 0 && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) --end;
    return std::string(utf8.substr(0, end)) + CutMark(utf8.size());
}

std::string JsonEscape(std::u16string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        const bool high = c >= 0xD800 && c <= 0xDBFF;
        // A surrogate pair must be converted as a whole: neither half has a UTF-8 form of its own.
        const bool paired = high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF;
        if (paired) {
            out += wire::ToUtf8(text.substr(i, 2));
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            EscapeUnit(out, c);
        } else if (c == u'"') {
            out += "\\\"";
        } else if (c == u'\\') {
            out += "\\\\";
        } else if (c == u'\n') {
            out += "\\n";
        } else if (c == u'\r') {
            out += "\\r";
        } else if (c == u'\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            EscapeUnit(out, c);
        } else {
            out += wire::ToUtf8(text.substr(i, 1));
        }
    }
    return out;
}

std::string JsonEscape(std::string_view utf8) { return JsonEscape(wire::FromUtf8(utf8)); }

void JsonLine::Key(const char* key)
{
    // The text starts as "{", so a size of 1 means no field yet and no comma. Keys go in unescaped
    // and must need no escaping.
    if (text_.size() > 1) text_ += ',';
    text_ += '"';
    text_ += key;
    text_ += "\":";
}

JsonLine& JsonLine::Add(const char* key, std::string_view utf8)
{
    if (longest_ != SIZE_MAX) return Add(key, std::u16string_view(wire::FromUtf8(utf8)));
    Key(key);
    text_ += '"' + JsonEscape(utf8) + '"';
    return *this;
}

JsonLine& JsonLine::Add(const char* key, std::u16string_view text)
{
    Key(key);
    size_t end = text.size(), bytes = 0;
    if (longest_ != SIZE_MAX) {
        end = 0;
        size_t units = 0;
        for (size_t i = 0; i < text.size(); i += units) {
            bytes += CharBytes(text, i, &units);
            if (bytes <= longest_) end = i + units;
        }
    }
    text_ += '"' + JsonEscape(text.substr(0, end));
    if (end < text.size()) text_ += CutMark(bytes);
    text_ += '"';
    return *this;
}

JsonLine& JsonLine::Add(const char* key, int64_t value)
{
    Key(key);
    text_ += std::to_string(value);
    return *this;
}

JsonLine& JsonLine::Add(const char* key, bool value)
{
    Key(key);
    text_ += value ? "true" : "false";
    return *this;
}

JsonLine& JsonLine::Add(const char* key, double value)
{
    Key(key);
    char text[32];
    // Six significant digits are kept: 0.1234567 prints as 0.123457.
    snprintf(text, sizeof text, "%g", value);
    text_ += text;
    return *this;
}

}  // namespace olun::emu
