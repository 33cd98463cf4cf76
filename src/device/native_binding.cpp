/*
 * Adapts one Native, built over the table that load_native_api fills, to the Binding interface:
 * calls, recycled results and close are forwarded unchanged, and a load failure throws before any
 * binding exists.
 */
#include "device/native_binding.h"

#include "device/native.h"

namespace wirehand {
namespace {

class NativeBinding final : public Binding {
 public:
  explicit NativeBinding(const NativeApi& api) : native_(api) {}
  core::Value call(const std::string& operation, const core::ValueList& args) override {
    return native_.dispatch(operation, args);
  }
  void recycle(core::Value&& result) noexcept override { native_.reuse(std::move(result)); }
  void close() noexcept override { native_.close(); }

 private:
  Native native_;
};

}  // namespace

std::unique_ptr<Binding> make_native_binding() { return std::make_unique<NativeBinding>(load_native_api()); }

}  // namespace wirehand
