// Shared fixtures of the pipeline tests: a scoped temporary folder, whole-file reads and writes, and
// an AFC service of the in-memory phone.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "../support/scratch.h"
#include "core/device_api.h"
#include "fakes/fake_phone.h"

namespace pipeline_test {

using ScratchDir = test_support::ScratchDir;
using test_support::read_file;
using test_support::write_file;

// An AFC service on a new connection to the phone's default device.
inline std::shared_ptr<core::AfcConnection> open_afc(const core::Cradlebay& bay) {
  core::ConnectArgs args;
  args.serial = args.identifier = "FAKE-0001";
  return bay.AfcService(bay.create_using_usbmux(args));
}

}  // namespace pipeline_test
