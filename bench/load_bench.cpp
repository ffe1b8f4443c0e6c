// Loading and unloading the shipped library, beside a library that starts
// and stops one worker thread in the same way.
#include <dlfcn.h>

#include "common.h"

namespace {

void LoadUnload(benchmark::State& state, const char* path, const char* symbol)
{
    for (auto _ : state) {
        void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr || dlsym(handle, symbol) == nullptr) {
            state.SkipWithError(dlerror());
            break;
        }
        dlclose(handle);
    }
    // The library must really have gone, or the figure measured nothing.
    if (dlopen(path, RTLD_NOW | RTLD_NOLOAD) != nullptr) state.SkipWithError("the library stayed loaded");
}

}  // namespace

int main(int argc, char** argv)
{
    bench::ParseSmoke(&argc, argv);
    benchmark::Initialize(&argc, argv);
    auto* sdk = benchmark::RegisterBenchmark("load/sdk", [](benchmark::State& s) {
        LoadUnload(s, OLUN_SDK_LIBRARY_PATH, "Olun_Version");
    });
    auto* floor = benchmark::RegisterBenchmark("load/floor", [](benchmark::State& s) {
        LoadUnload(s, OLUN_FLOOR_LIBRARY_PATH, "FloorWorkerLoaded");
    });
    for (auto* b : {sdk, floor}) {
        b->UseRealTime()->Unit(benchmark::kMicrosecond);
        if (bench::g_smoke) b->Iterations(3);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
