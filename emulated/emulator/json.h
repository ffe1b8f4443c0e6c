// One JSON object per line, built field by field, for the emulator's output.
#ifndef OLUN_EMULATED_EMULATOR_JSON_H
#define OLUN_EMULATED_EMULATOR_JSON_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

namespace olun::emu {

// Escapes UTF-8 text for a JSON string: quotes, backslashes and control
// characters; bytes that are not valid UTF-8 become U+FFFD.
std::string JsonEscape(std::string_view utf8);
// The same for UTF-16 text; a lone surrogate is written as its \u escape.
std::string JsonEscape(std::u16string_view text);

// `utf8` cut to its first `longest` bytes (at a character's start) and
// followed by "\u2026 (N bytes in all)", when longer.
std::string CutText(std::string_view utf8, size_t longest);

class JsonLine {
public:
    JsonLine() = default;
    // Every text longer than `longest` bytes of UTF-8 (a lone surrogate
    // counts 3) is written cut to it as CutText does.
    explicit JsonLine(size_t longest) : longest_(longest) {}

    JsonLine& Add(const char* key, std::string_view utf8);
    JsonLine& Add(const char* key, const char* utf8) { return Add(key, std::string_view(utf8)); }
    JsonLine& Add(const char* key, std::u16string_view text);
    JsonLine& Add(const char* key, int64_t value);
    JsonLine& Add(const char* key, int value) { return Add(key, static_cast<int64_t>(value)); }
    JsonLine& Add(const char* key, bool value);
    // As the shortest of %g's forms: 2, 0.5.
    JsonLine& Add(const char* key, double value);
    std::string str() const { return text_ + "}"; }

private:
    void Key(const char* key);
    size_t longest_ = SIZE_MAX;
    std::string text_ = "{";
};

}  // namespace olun::emu

#endif
