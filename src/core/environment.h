// The lock between changing the process's environment and starting a program with it.
//
// posix_spawn hands the new program `environ` as it stands. A setenv that adds a variable replaces that
// array and may free the old one, so a program started on another thread at that moment gets a stale
// array: the start fails with EFAULT ("Bad address") or the program gets garbage. The program changes
// nothing once threads run, and sets beforehand what libvips' start would set
// (vips_runtime::settle_environment); in a process that did not (a test, a benchmark), vips_init
// still sets VIPSHOME. Whoever changes the environment after threads exist, and whoever starts a
// program with `environ`, holds this lock while doing so. Never destroyed, so detached threads may use
// it while the process exits.
#pragma once

#include <mutex>

namespace core {

std::mutex& environment_mutex();

}  // namespace core
