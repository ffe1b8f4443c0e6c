// Files built into the emulator (emulated/CMakeLists.txt makes the sources
// that define them): the sample recordings and the control panel's page.
#ifndef OLUN_EMULATED_EMULATOR_EMBEDDED_H
#define OLUN_EMULATED_EMULATOR_EMBEDDED_H

#include <stddef.h>

#include <string_view>

namespace olun::emu {

struct EmbeddedFile {
    const char* name;
    const unsigned char* data;
    size_t size;

    std::string_view text() const { return {reinterpret_cast<const char*>(data), size}; }
};

struct EmbeddedFiles {
    const EmbeddedFile* files;
    size_t count;

    const EmbeddedFile* Find(std::string_view name) const
    {
        for (size_t i = 0; i < count; ++i)
            if (name == files[i].name) return &files[i];
        return nullptr;
    }
};

// examples/recordings/*.olun, each named by that path.
extern const EmbeddedFiles kSampleRecordings;

}  // namespace olun::emu

#endif
