// Shared fixtures of the pipeline tests: a scoped temporary folder, whole-file reads and writes, and
// an AFC service of the in-memory phone.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "core/device_api.h"
#include "fakes/fake_phone.h"

namespace pipeline_test {

// A fresh folder under /tmp, removed with everything in it at the end of the scope.
class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/copyloom-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// An AFC service on a new connection to the phone's default device.
inline std::shared_ptr<core::AfcConnection> open_afc(const core::Cradlebay& bay) {
  core::ConnectArgs args;
  args.serial = args.identifier = "FAKE-0001";
  return bay.AfcService(bay.create_using_usbmux(args));
}

}  // namespace pipeline_test
