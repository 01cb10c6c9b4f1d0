/*
 * Adds the user and system time that getrusage reports for the process, each joined from seconds
 * and microseconds.
 */
#include "process_cpu.h"

#include <sys/resource.h>

namespace zrbench {

double ProcessCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(u.ru_utime) + seconds(u.ru_stime);
}

}  // namespace zrbench
