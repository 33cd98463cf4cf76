#include "photo/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "photo/decode_failure.h"

namespace photo {
namespace {

[[noreturn]] void cannot_confine(ConfinementStep step, int err) {
  throw DecodeFailure({FailureCode::not_confined, {static_cast<uint64_t>(step), static_cast<uint64_t>(err)}});
}

// Sets a limit; one the process inherited lower stays (it can only be lowered).
void set_limit(int resource, rlim_t soft, rlim_t hard, ConfinementStep step) {
  rlimit inherited{};
  if (::getrlimit(resource, &inherited) != 0) cannot_confine(step, errno);
  const rlimit limit{std::min(soft, inherited.rlim_max), std::min(hard, inherited.rlim_max)};
  if (::setrlimit(resource, &limit) != 0) cannot_confine(step, errno);
}

// The processor time the process has used so far, in whole seconds rounded up: loading the libraries
// is not the decode's.
rlim_t cpu_seconds_used() {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  const long micros = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1'000'000L + usage.ru_utime.tv_usec +
                      usage.ru_stime.tv_usec;
  return static_cast<rlim_t>((micros + 999'999) / 1'000'000);
}

// The address space the process maps now, from /proc/self/statm (its first field, in pages).
rlim_t mapped_bytes() {
  long pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  if (pages <= 0) cannot_confine(ConfinementStep::address_space, EIO);
  return static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
}

// The flags glibc's pthread_create passes to clone (glibc 2.34 on, where it falls back from clone3): a
// thread that shares everything a thread shares, its id and thread area set up by the kernel.
constexpr scmp_datum_t kThreadCloneFlags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SYSVSEM | CLONE_SIGHAND |
                                           CLONE_THREAD | CLONE_SETTLS | CLONE_PARENT_SETTID |
                                           CLONE_CHILD_CLEARTID;

// The kernel's overflow ids, "nobody" and "nogroup" on Debian.
constexpr uid_t kUnprivilegedUser = 65534;
constexpr gid_t kUnprivilegedGroup = 65534;

// The most decodes the program runs at once: a JPEG copy for each of 8 workers, a preview and the
// question what libheif decodes.
constexpr uint64_t kMostDecodesAtOnce = 10;

// Whether isolate_decoder gave the process a user namespace of its own.
bool g_own_user_namespace = false;

// The tasks of the process's real user now, from /proc: what RLIMIT_NPROC counts where the process
// shares its user's count with every other process of that user.
uint64_t tasks_of_user() {
  const uid_t uid = ::getuid();
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) cannot_confine(ConfinementStep::count_tasks, errno);
  uint64_t tasks = 0;
  while (const dirent* entry = ::readdir(proc.get())) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    std::ifstream status(std::string("/proc/") + entry->d_name + "/status");
    uint64_t threads = 0;
    bool same_user = false;
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Uid:", 0) == 0) same_user = std::strtoul(line.c_str() + 4, nullptr, 10) == uid;
      if (line.rfind("Threads:", 0) == 0) threads = std::strtoull(line.c_str() + 8, nullptr, 10);
    }
    if (same_user) tasks += threads;  // a process that ended meanwhile counts nothing
  }
  return tasks;
}

// The bound on the process's tasks that RLIMIT_NPROC is given (see isolate_decoder).
rlim_t task_limit() {
  if (g_own_user_namespace) return kMaxDecoderTasks;
  return tasks_of_user() + kMostDecodesAtOnce * kMaxDecoderTasks;
}

struct FilterRelease {
  void operator()(scmp_filter_ctx filter) const { seccomp_release(filter); }
};

// What a decoder needs of the kernel. Every rule names a call of this architecture; the calls listed
// with conditions are allowed only so.
void allow_decoding(scmp_filter_ctx filter) {
  const int plain[] = {
      // reading and writing the descriptors the process has (its channel, standard error)
      SCMP_SYS(read), SCMP_SYS(readv), SCMP_SYS(write), SCMP_SYS(writev), SCMP_SYS(recvfrom), SCMP_SYS(recvmsg),
      SCMP_SYS(sendto), SCMP_SYS(sendmsg), SCMP_SYS(poll), SCMP_SYS(ppoll), SCMP_SYS(close), SCMP_SYS(lseek),
      SCMP_SYS(fstat),
      // memory (mmap and mprotect below)
      SCMP_SYS(brk), SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(madvise),
      // threads and their synchronisation
      SCMP_SYS(futex), SCMP_SYS(set_robust_list), SCMP_SYS(get_robust_list), SCMP_SYS(rseq), SCMP_SYS(set_tid_address),
      SCMP_SYS(sched_yield), SCMP_SYS(sched_getaffinity), SCMP_SYS(sched_getparam), SCMP_SYS(sched_getscheduler),
      SCMP_SYS(sched_get_priority_min), SCMP_SYS(sched_get_priority_max), SCMP_SYS(membarrier),
      // signals, and the ending of threads and of the process
      SCMP_SYS(rt_sigaction), SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn), SCMP_SYS(sigaltstack),
      SCMP_SYS(restart_syscall), SCMP_SYS(exit), SCMP_SYS(exit_group),
      // time, identity, randomness
      SCMP_SYS(clock_gettime), SCMP_SYS(clock_getres), SCMP_SYS(gettimeofday), SCMP_SYS(time), SCMP_SYS(nanosleep),
      SCMP_SYS(clock_nanosleep), SCMP_SYS(getpid), SCMP_SYS(gettid), SCMP_SYS(getuid), SCMP_SYS(geteuid),
      SCMP_SYS(getgid), SCMP_SYS(getegid), SCMP_SYS(getrandom), SCMP_SYS(getrusage), SCMP_SYS(getrlimit),
      SCMP_SYS(uname), SCMP_SYS(sysinfo),
  };
  for (const int call : plain)
    if (seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0) != 0) cannot_confine(ConfinementStep::add_rule, EINVAL);

  const pid_t self = ::getpid();
  struct Rule {
    int call;
    std::vector<scmp_arg_cmp> conditions;
  };
  const auto self_datum = static_cast<scmp_datum_t>(self);
  const std::vector<Rule> conditional = {
      // a thread as glibc's pthread_create makes one, and nothing else: no process (a fork, a start
      // without exec), no new namespace, no thread that shares less than a thread does
      {SCMP_SYS(clone), {SCMP_A0(SCMP_CMP_EQ, kThreadCloneFlags)}},
      // memory that is never executable: no code is loaded or written once the libraries are in
      {SCMP_SYS(mmap), {SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)}},
      {SCMP_SYS(mprotect), {SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)}},
      // signals only to itself (abort, a thread's cancellation)
      {SCMP_SYS(tgkill), {SCMP_A0(SCMP_CMP_EQ, self_datum)}},
      {SCMP_SYS(kill), {SCMP_A0(SCMP_CMP_EQ, self_datum)}},
      // a look at its own limits (0 or its own id), never a change to them (as root it could raise them)
      {SCMP_SYS(prlimit64), {SCMP_A0(SCMP_CMP_EQ, 0), SCMP_A2(SCMP_CMP_EQ, 0)}},
      {SCMP_SYS(prlimit64), {SCMP_A0(SCMP_CMP_EQ, self_datum), SCMP_A2(SCMP_CMP_EQ, 0)}},
      // a thread's name
      {SCMP_SYS(prctl), {SCMP_A0(SCMP_CMP_EQ, PR_SET_NAME)}},
      {SCMP_SYS(prctl), {SCMP_A0(SCMP_CMP_EQ, PR_GET_NAME)}},
      // a descriptor's flags, never a new descriptor
      {SCMP_SYS(fcntl), {SCMP_A1(SCMP_CMP_EQ, F_GETFD)}},
      {SCMP_SYS(fcntl), {SCMP_A1(SCMP_CMP_EQ, F_SETFD)}},
      {SCMP_SYS(fcntl), {SCMP_A1(SCMP_CMP_EQ, F_GETFL)}},
      {SCMP_SYS(fcntl), {SCMP_A1(SCMP_CMP_EQ, F_SETFL)}},
  };
  for (const Rule& rule : conditional) {
    if (seccomp_rule_add_array(filter, SCMP_ACT_ALLOW, rule.call, static_cast<unsigned>(rule.conditions.size()),
                               rule.conditions.data()) != 0)
      cannot_confine(ConfinementStep::add_rule, EINVAL);
  }
  // glibc's fstat is newfstatat with an empty path, but the call also looks at any path it is given,
  // which the filter cannot read: it is refused, and so is fstat through it, which a decode does not
  // need (the plain fstat call, which takes no path, stays allowed).
#if defined(__SANITIZE_ADDRESS__)
  // UndefinedBehaviorSanitizer, built with AddressSanitizer, checks that an object's type information
  // can be read by writing it into a pipe of its own; without one every virtual call fails its check.
  for (const int call : {SCMP_SYS(pipe), SCMP_SYS(pipe2)})
    if (seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0) != 0) cannot_confine(ConfinementStep::add_rule, EINVAL);
#endif
  // glibc starts threads with clone3 where the kernel has it, and with clone where it answers ENOSYS;
  // clone3's flags lie in memory the filter cannot read, so only clone is allowed.
  if (seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) != 0)
    cannot_confine(ConfinementStep::add_rule, EINVAL);
}

void install_filter() {
  std::unique_ptr<void, FilterRelease> filter(seccomp_init(SCMP_ACT_ERRNO(EPERM)));
  if (!filter) cannot_confine(ConfinementStep::make_filter, ENOMEM);
  // Every thread, also those a library has started already.
  if (seccomp_attr_set(filter.get(), SCMP_FLTATR_CTL_TSYNC, 1) != 0) cannot_confine(ConfinementStep::filter_threads, EINVAL);
  allow_decoding(filter.get());
  if (const int rc = seccomp_load(filter.get()); rc != 0) cannot_confine(ConfinementStep::load_filter, -rc);
}

}  // namespace

void isolate_decoder() {
  if (::geteuid() == 0 || ::getuid() == 0) {
    if (::setgroups(0, nullptr) != 0) cannot_confine(ConfinementStep::drop_groups, errno);
    if (::setresgid(kUnprivilegedGroup, kUnprivilegedGroup, kUnprivilegedGroup) != 0)
      cannot_confine(ConfinementStep::change_group, errno);
    if (::setresuid(kUnprivilegedUser, kUnprivilegedUser, kUnprivilegedUser) != 0)
      cannot_confine(ConfinementStep::change_user, errno);
  }
  // Refused where the kernel allows no user namespaces to ordinary users; the bound on tasks then
  // counts the user's (see task_limit).
  g_own_user_namespace = ::unshare(CLONE_NEWUSER) == 0;
  // No core file, and no other process of the same user may trace the child or read its memory.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

bool decoder_has_own_user_namespace() { return g_own_user_namespace; }

void confine_decoder(uint64_t address_space_bytes, uint32_t cpu_seconds) {
  ::mallopt(M_ARENA_MAX, 2);
  // A decode allocates and frees the planes of one tile after another. glibc would map each anew and
  // give it back at once, and a fresh process pays for every page of it again: a third of a 12-megapixel
  // photo's conversion went into the kernel zeroing pages. Kept in the heap, freed memory is reused.
  ::mallopt(M_MMAP_THRESHOLD, 64 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 512 << 20);
  set_limit(RLIMIT_CORE, 0, 0, ConfinementStep::core_file);
  if (cpu_seconds > 0) {
    const rlim_t limit = cpu_seconds_used() + cpu_seconds;
    set_limit(RLIMIT_CPU, limit, limit + 1, ConfinementStep::processor_time);
  }
  if (address_space_bytes > 0) {
    const rlim_t limit = mapped_bytes() + address_space_bytes;
    set_limit(RLIMIT_AS, limit, limit, ConfinementStep::memory);
  }
  const rlim_t tasks = task_limit();
  set_limit(RLIMIT_NPROC, tasks, tasks, ConfinementStep::threads);
  install_filter();
}

}  // namespace photo
