// varnelo-devsim: a simulated phone behind a usbmux daemon socket, for tests and benchmarks.
// Usage and configuration: README.md beside this file.
#include "config.h"
#include "simulator.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>

namespace {

void reply(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// One control command from stdin; false when the simulator should end.
bool control(devsim::Simulator& sim, const std::string& line) {
  std::istringstream words(line);
  std::string command, who;
  words >> command >> who;
  if (command.empty()) return true;
  if (command == "quit") return false;
  if (command == "ping") {
    reply("OK");
  } else if (command == "detach" || command == "attach") {
    bool found = command == "detach" ? sim.detach(who.empty() ? "all" : who) : sim.attach(who.empty() ? "all" : who);
    reply(found ? "OK" : "ERR no device " + who);
  } else if (command == "release") {
    reply(sim.release(who.empty() ? "all" : who) ? "OK" : "ERR no device " + who);
  } else if (command == "label") {
    auto label = sim.last_label(who);
    reply(label ? "OK " + *label : "ERR no device " + who);
  } else if (command == "stalled") {
    auto count = sim.stalled_requests(who);
    reply(count ? "OK " + std::to_string(*count) : "ERR no device " + who);
  } else if (command == "unlisted") {
    auto count = sim.unlisted(who);
    reply(count ? "OK " + std::to_string(*count) : "ERR no device " + who);
  } else {
    reply("ERR unknown command " + command);
  }
  return true;
}

[[noreturn]] void finish(devsim::Simulator& sim, int code) {
  sim.remove_socket();
  std::fflush(stdout);
  // Connection threads may be blocked inside a session: leave without running destructors under them.
  _exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  devsim::Config config;
  try {
    config = devsim::load_config(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "varnelo-devsim: %s\n%s", e.what(), devsim::usage());
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  // Signals arrive through a descriptor; every thread started later inherits the blocked mask.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC);

  const bool control_stdin = config.control_stdin;
  const std::string address = "UNIX:" + config.socket_path;
  // Lives until the process ends: detached connection threads refer to it.
  devsim::Simulator* sim = nullptr;
  try {
    sim = new devsim::Simulator(std::move(config));
    sim->bind();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "varnelo-devsim: %s\n", e.what());
    return 1;
  }
  sim->start_timers();
  reply("READY " + address);

  std::string pending;
  for (;;) {
    struct pollfd fds[3] = {{sim->listen_fd(), POLLIN, 0}, {signal_fd, POLLIN, 0}, {control_stdin ? 0 : -1, POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) continue;
    if (fds[0].revents & POLLIN) sim->accept_one();
    if (fds[1].revents & POLLIN) {
      struct signalfd_siginfo info {};
      if (read(signal_fd, &info, sizeof info) == sizeof info) {
        if (info.ssi_signo == SIGUSR1) sim->detach("all");
        else if (info.ssi_signo == SIGUSR2) sim->attach("all");
        else finish(*sim, 0);
      }
    }
    if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) {
      char chunk[4096];
      ssize_t n = read(0, chunk, sizeof chunk);
      // The controlling process is gone: nobody can stop us any more, so stop now.
      if (n <= 0) finish(*sim, 0);
      pending.append(chunk, static_cast<size_t>(n));
      for (size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, eol);
        pending.erase(0, eol + 1);
        if (!control(*sim, line)) finish(*sim, 0);
      }
    }
  }
}
