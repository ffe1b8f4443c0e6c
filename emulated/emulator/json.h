// One JSON object per line, built field by field, for the emulator's output.
#ifndef OLUN_EMULATED_EMULATOR_JSON_H
#define OLUN_EMULATED_EMULATOR_JSON_H

#include <stdint.h>

#include <functional>
#include <string>
#include <string_view>

namespace olun::emu {

// Escapes UTF-8 text for a JSON string: quotes, backslashes and control
// characters; bytes that are not valid UTF-8 become U+FFFD.
std::string JsonEscape(std::string_view utf8);
// The same for UTF-16 text; a lone surrogate is written as its \u escape.
std::string JsonEscape(std::u16string_view text);

// Takes one output line, whole. The parts of the emulator are handed one that
// any thread may call and that never lets two lines overlap.
using LineSink = std::function<void(const std::string& line)>;

class JsonLine {
public:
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
    std::string text_ = "{";
};

}  // namespace olun::emu

#endif
