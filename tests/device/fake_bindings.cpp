/*
 * Gives the device tests bindings with scripted results, failures and deaths in place of a phone.
 * Three static registrars pair a name with a factory: one returns a FakeBinding, one throws, and
 * one waits before it returns a FakeBinding too. The call method picks its behaviour from the
 * operation's name, throws for a name it does not know, and keeps no state between requests.
 */
#include "fake_bindings.h"

#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/errors.h"
#include "device/child.h"
#include "device/spawn.h"

namespace device_test {
namespace {

using core::Value;

class FakeBinding : public wirehand::Binding {
 public:
  Value call(const std::string& operation, const core::ValueList& args) override {
    if (operation == "value") return args.at(0);
    if (operation == "listdir") throw core::NativeDeviceError(args.at(0).as_text());
    if (operation == "stat") throw core::RuntimeError("Reading files failed (\xff)");
    if (operation == "devices") return Value(std::string("\xff\xfe"));
    if (operation == "fread") {
      std::string data(static_cast<size_t>(args.at(0).as_int()), '\0');
      // The cast keeps the low eight bits: byte 36 is 252, byte 37 is 259 - 256 = 3, and the
      // pattern repeats after 256 bytes.
      for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
      return Value(core::Bytes{std::move(data)});
    }
    if (operation == "fclose") return Value(static_cast<long long>(getpid()));
    if (operation == "start_afc") {
      if (!args.empty() && args[0].is_double()) {
        std::this_thread::sleep_for(std::chrono::duration<double>(args[0].as_double()));
        return Value();
      }
      ::prctl(PR_SET_NAME, kWaitingName, 0, 0, 0);
      // pause returns once a signal handler has run, hence the loop.
      for (;;) pause();
    }
    if (operation == "fopen") _exit(3);
    if (operation == "connect") {
      const std::string& raw = args.at(0).as_bytes().data;
      [[maybe_unused]] ssize_t n = write(wirehand::kChildChannelFd, raw.data(), raw.size());
      _exit(0);
    }
    throw core::RuntimeError("fake binding: no behaviour for " + operation);
  }
};

const wirehand::BindingRegistrar fake(kFakeBinding, [] { return std::make_unique<FakeBinding>(); });

const wirehand::BindingRegistrar fail_build(kFailBuildBinding, []() -> std::unique_ptr<wirehand::Binding> {
  throw core::OsError(kBuildFailureText);
});

const wirehand::BindingRegistrar slow_build(kSlowBuildBinding, [] {
  const auto built = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  pollfd channel{wirehand::kChildChannelFd, POLLIN, 0};
  // Polling leaves the request unread on the channel. The deadline was fixed beforehand, so an
  // early request does not change the build time.
  if (::poll(&channel, 1, 30000) == 1) ::prctl(PR_SET_NAME, kAskedName, 0, 0, 0);
  std::this_thread::sleep_until(built);
  return std::make_unique<FakeBinding>();
});

}  // namespace
}  // namespace device_test
