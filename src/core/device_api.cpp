#include "core/device_api.h"

#include "core/errors.h"
#include "core/text.h"

namespace core {

std::string library_failure_text(const std::string& operation, int code) {
  return operation + " failed (" + std::to_string(code) +
         "). Unlock your iPhone, tap Trust, and check the USB connection.";
}

bool is_connection_lost(const std::exception& error) {
  const auto* device_error = dynamic_cast<const NativeDeviceError*>(&error);
  if (device_error == nullptr) return false;
  const std::string& text = device_error->message();
  if (text == kConnectionEndedText || text == kSessionClosedText || text == kTimedOutText) return true;
  // The operation is one of the adapter's own labels, never outside text: the whole sentence after it
  // is compared.
  // Never destroyed: a device thread may still ask while the program exits.
  static const std::string* const mux_failure = new std::string(library_failure_text("", kAfcMuxError));
  return text.size() > mux_failure->size() && ends_with(text, *mux_failure);
}

bool is_unreadable_details(const std::exception& error) {
  const auto* device_error = dynamic_cast<const NativeDeviceError*>(&error);
  return device_error != nullptr && starts_with(device_error->message(), kInvalidDetailsText);
}

}  // namespace core
