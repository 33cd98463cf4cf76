// The program's TransferEngine: the copyloom controller and the ledgermoss CSV receipt. The one place
// that knows how a controller is constructed.
#include "core/device_session.h"
#include "core/errors.h"
#include "store/ledgermoss.h"
#include "transfer/controller.h"
#include "window/transfer_coordinator.h"

namespace gui {

namespace {

// Presents a ledgermoss manifest as a Receipt. The manifest is shared and public so that
// CopyloomEngine::build can hand the very same object to the controller's manifest writer, while
// close() still reaches it from here.
class CsvReceipt : public Receipt {
 public:
  explicit CsvReceipt(const std::string& path) : csv(std::make_shared<ledgermoss::CsvManifest>(path)) {}
  void close() override { csv->close(); }
  const std::shared_ptr<ledgermoss::CsvManifest> csv;
};

// Passes its calls to the controller unchanged. Shared ownership keeps the controller alive as
// long as a holder of the run, so a pause or stop made through a held run cannot meet a destroyed
// controller.
class ControllerRun : public TransferRun {
 public:
  explicit ControllerRun(std::shared_ptr<copyloom::TransferController> c) : controller_(std::move(c)) {}
  core::TransferSummary run() override { return controller_->run(); }
  void pause() override { controller_->pause(); }
  void resume() override { controller_->resume(); }
  void stop(core::StopCause cause) override { controller_->stop(cause); }
  std::vector<core::MediaEntry> failed_items() const override { return controller_->failed_items(); }

 private:
  const std::shared_ptr<copyloom::TransferController> controller_;
};

class CopyloomEngine : public TransferEngine {
 public:
  // Device access and timing are set once here, and each run this engine builds uses the same
  // ones.
  explicit CopyloomEngine(core::Cradlebay cradlebay) : device_{std::move(cradlebay), copyloom::transfer_timing()} {}

  std::shared_ptr<Receipt> create_receipt(const std::string& path) override {
    return std::make_shared<CsvReceipt>(path);
  }

  std::shared_ptr<TransferRun> build(const std::vector<core::MediaEntry>& items, const core::TransferSettings& s,
                                     RunCallbacks callbacks, const std::shared_ptr<Receipt>& receipt) override {
    copyloom::TransferCallbacks cb;
    cb.progress_callback = std::move(callbacks.progress);
    cb.log_callback = std::move(callbacks.log);
    cb.stats_callback = std::move(callbacks.stats);
    cb.failed_callback = std::move(callbacks.failed);
    cb.success_callback = std::move(callbacks.success);
    // A null receipt, or one of another class, makes the cast null, and manifest_writer then keeps
    // its default. s.report is not consulted: the receipt passed in decides.
    if (auto csv = std::dynamic_pointer_cast<CsvReceipt>(receipt)) cb.manifest_writer = copyloom::manifest_writer_for(csv->csv);
    copyloom::TransferOptions options;
    options.num_workers = s.num_workers;
    options.flatten = s.flatten;
    options.convert_heic = s.convert_heic;
    options.keep_heic_original = s.keep_heic_original;
    options.device_id = s.device_id;
    const std::optional<core::ConnectionType> type = core::parse_connection_type(s.connection_type);
    // settings_snapshot copies the connection type without parsing it, so an unknown one is first
    // refused here, before a controller is created.
    if (!type) throw core::ValueError("Connection type must be USB or Network.");
    options.connection_type = *type;
    return std::make_shared<ControllerRun>(
        copyloom::TransferController::create(device_, items, s.dest_root, std::move(cb), options));
  }

 private:
  const copyloom::DeviceAccess device_;
};

}  // namespace

std::shared_ptr<TransferEngine> make_engine(core::Cradlebay cradlebay) {
  return std::make_shared<CopyloomEngine>(std::move(cradlebay));
}

}  // namespace gui
