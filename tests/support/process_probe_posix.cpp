#include "process_probe.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace olun::testing {

namespace {

// The entries of a folder, leaving out "." and "..", or -1.
int CountEntries(const char* dir)
{
    int count = 0;
    DIR* d = opendir(dir);
    if (d == nullptr) return -1;
    while (dirent* entry = readdir(d)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(d);
    return count;
}

}  // namespace

int ThreadCount() { return CountEntries("/proc/self/task"); }

int OpenFdCount() { return CountEntries("/proc/self/fd") - 1; }

long StatusKiB(const char* field)
{
    FILE* f = fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    long kib = -1;
    const size_t n = strlen(field);
    while (fgets(line, sizeof line, f) != nullptr) {
        if (strncmp(line, field, n) == 0) kib = strtol(line + n, nullptr, 10);
    }
    fclose(f);
    return kib;
}

long ResidentKiB() { return StatusKiB("VmRSS:"); }

long PeakResidentKiB() { return StatusKiB("VmHWM:"); }

}  // namespace olun::testing
