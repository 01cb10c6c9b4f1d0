/*
 * Adds the process's kernel and user times, which Windows counts in 100 ns units (hence 1e7); a
 * failed query gives 0.
 */
#include "process_cpu.h"

#include <windows.h>

namespace zrbench {

double ProcessCpuSeconds() {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
    auto seconds = [](const FILETIME& t) {
        return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e7;
    };
    return seconds(kernel) + seconds(user);
}

}  // namespace zrbench
