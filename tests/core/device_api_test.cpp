#include "core/device_api.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/errors.h"

namespace {

// Which failures say that the device connection they came from is gone: only the adapter's texts for
// that, as a device error; a file's own failure, a guard or another kind with the same text is not.
TEST(DeviceApi, ConnectionLostIsRecognisedByTheAdaptersTexts) {
  struct Case {
    std::string name;
    std::function<void()> raise;
    bool lost;
  };
  const std::string mux = core::library_failure_text("Reading photo", core::kAfcMuxError);
  const std::vector<Case> cases = {
      {"child gone", [] { throw core::NativeDeviceError(core::kConnectionEndedText); }, true},
      {"session closed", [] { throw core::NativeDeviceError(core::kSessionClosedText); }, true},
      {"timed out", [] { throw core::NativeDeviceError(core::kTimedOutText); }, true},
      {"mux error on a read", [&] { throw core::NativeDeviceError(mux); }, true},
      {"mux error on a stat", [] { throw core::NativeDeviceError(core::library_failure_text("Reading files", 30)); }, true},
      {"object not found", [] { throw core::NativeDeviceError(core::library_failure_text("Opening photo", 8)); }, false},
      {"code 300", [] { throw core::NativeDeviceError(core::library_failure_text("Reading photo", 300)); }, false},
      {"mux advice alone", [&] { throw core::NativeDeviceError(core::library_failure_text("", 30)); }, false},
      {"cannot carry", [] { throw core::NativeDeviceError("Device channel cannot carry text that is not UTF-8"); }, false},
      {"same text, other kind", [] { throw core::OsError(core::kConnectionEndedText); }, false},
      {"foreign", [] { throw std::runtime_error(core::kSessionClosedText); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.raise();
      FAIL() << "nothing raised";
    } catch (const std::exception& e) {
      EXPECT_EQ(core::is_connection_lost(e), c.lost);
    }
  }
}

}  // namespace
