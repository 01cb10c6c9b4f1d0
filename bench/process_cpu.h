#pragma once
// The CPU time the whole process has used (every thread, user and system), in
// seconds: for benchmarks that report a share of a core.

namespace zrbench {

double ProcessCpuSeconds();

}  // namespace zrbench
