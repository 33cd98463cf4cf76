// Local path mapping: cleaning, the mapping rules, free numbered names, and a table of hostile device
// paths copied through the real pipeline that must never write outside the destination.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "../support/error_text.h"
#include "core/errors.h"
#include "fakes/fake_phone.h"
#include "transfer/paths.h"
#include "transfer/pull.h"
#include "pipeline_test_support.h"

namespace fs = std::filesystem;

using copyloom::Layout;

namespace {

using pipeline_test::open_afc;
using pipeline_test::ScratchDir;

using test_support::error_of;

const std::string kUnsafeName = "The phone returned an unsafe filename.";

TEST(SafeComponent, CleansEachComponentAsTheTableSays) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"IMG_0001.HEIC", "IMG_0001.HEIC"},
      {"a:b?.jpg", "a_b_.jpg"},
      {"<>:\"/\\|?*", "_________"},
      {std::string{'a', '\0', 'b', '\x1f', '\t', 'c', '\n', 'd'}, "a_b__c_d"},
      {"name. . ", "name"},
      {"..hidden", "..hidden"},
      {" lead", " lead"},
      {"\x7f\xc3\xa9\xe6\x97\xa5", "\x7f\xc3\xa9\xe6\x97\xa5"},
      {"con", "_con"},
      {"Con.jpg", "_Con.jpg"},
      {"COM9.MOV", "_COM9.MOV"},
      {"lpt1", "_lpt1"},
      {"aux.tar.gz", "_aux.tar.gz"},
      {"nul.", "_nul"},
      {"COM10.jpg", "COM10.jpg"},
      {"LPT0.jpg", "LPT0.jpg"},
      {"CONSOLE.jpg", "CONSOLE.jpg"},
      {"CON .jpg", "CON .jpg"},
      {"COM", "COM"},
      {".tsl-0123456789abcdef0.partial", "_.tsl-0123456789abcdef0.partial"},
      {".tsl-unpublished-0123456789abcdef0.partial", "_.tsl-unpublished-0123456789abcdef0.partial"},
      {".tsl-holiday.partial", ".tsl-holiday.partial"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(copyloom::safe_component(in), out) << in;
  for (const std::string bad : {"", ".", "...", ". .", "  "}) {
    EXPECT_EQ(error_of<core::ValueError>([&] { copyloom::safe_component(bad); }), kUnsafeName) << "[" << bad << "]";
  }
}

TEST(ComputeLocalPath, MapsDevicePathsUnderDcim) {
  struct Case {
    std::string remote;
    std::string tree;
    std::string flat;
  };
  const std::vector<Case> cases = {
      {"/DCIM/100APPLE/IMG_0001.HEIC", "/d/DCIM/100APPLE/IMG_0001.HEIC", "/d/IMG_0001.HEIC"},
      {"\\DCIM\\100APPLE\\IMG_0001.HEIC", "/d/DCIM/100APPLE/IMG_0001.HEIC", "/d/IMG_0001.HEIC"},
      {"DCIM/100APPLE/IMG_0001.HEIC", "/d/DCIM/100APPLE/IMG_0001.HEIC", "/d/IMG_0001.HEIC"},
      {"//DCIM///100APPLE//IMG_0001.HEIC/", "/d/DCIM/100APPLE/IMG_0001.HEIC", "/d/IMG_0001.HEIC"},
      {"/DCIM", "/d/DCIM", "/d/DCIM"},
      {"/DCIM/1:00/a?.jpg", "/d/DCIM/1_00/a_.jpg", "/d/a_.jpg"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(copyloom::compute_local_path("/d", c.remote, Layout::tree), c.tree) << c.remote;
    EXPECT_EQ(copyloom::compute_local_path("/d", c.remote, Layout::flat), c.flat) << c.remote;
  }
  EXPECT_EQ(copyloom::compute_local_path("/d/", "/DCIM/a.jpg", Layout::tree), "/d/DCIM/a.jpg");
  EXPECT_EQ(copyloom::compute_local_path("/", "/DCIM/a.jpg", Layout::flat), "/a.jpg");
}

TEST(ComputeLocalPath, RefusesPathsOutsideDcimOrClimbingOut) {
  for (const std::string remote : {"/dcim/a.jpg", "/Dcim/a.jpg", "/etc/passwd", "/", "//\\", "", "/DCIM/100APPLE/../a.jpg",
                                   "/DCIM/./a.jpg", "/DCIM/..", "..\\DCIM\\a.jpg", "/DCIM\\..\\..\\x"}) {
    for (const Layout layout : {Layout::tree, Layout::flat}) {
      EXPECT_EQ(error_of<core::ValueError>([&] { copyloom::compute_local_path("/d", remote, layout); }),
                "Unsafe or unexpected media path: " + remote)
          << remote;
    }
  }
  // The path is outside input: the sentence shows its line breaks and overrides, never obeys them.
  EXPECT_EQ(error_of<core::ValueError>([] {
              copyloom::compute_local_path("/d", "/etc/a\n17:00:00  Saved.\xe2\x80\xae", Layout::tree);
            }),
            "Unsafe or unexpected media path: /etc/a\xe2\x90\x8a" "17:00:00  Saved.\xef\xbf\xbd");
  for (const Layout layout : {Layout::tree, Layout::flat}) {
    EXPECT_EQ(error_of<core::ValueError>([&] { copyloom::compute_local_path("/d", "/DCIM/100APPLE/...", layout); }), kUnsafeName);
    // Every folder is cleaned, also in flat layout where folders are not used.
    EXPECT_EQ(error_of<core::ValueError>([&] { copyloom::compute_local_path("/d", "/DCIM/.../a.jpg", layout); }), kUnsafeName);
  }
}

TEST(DedupePath, FindsTheFirstFreeNumberedName) {
  ScratchDir dir;
  auto touch = [&](const std::string& name) { std::ofstream(dir / name) << "x"; };
  EXPECT_EQ(copyloom::dedupe_path(dir / "a.jpg"), dir / "a.jpg");
  touch("a.jpg");
  touch("a (1).jpg");
  EXPECT_EQ(copyloom::dedupe_path(dir / "a.jpg"), dir / "a (2).jpg");
  touch(".hidden");
  EXPECT_EQ(copyloom::dedupe_path(dir / ".hidden"), dir / ".hidden (1)");
  touch("archive.tar.gz");
  EXPECT_EQ(copyloom::dedupe_path(dir / "archive.tar.gz"), dir / "archive.tar (1).gz");
  fs::create_symlink(dir / "nowhere", dir / "dangling.jpg");
  EXPECT_EQ(copyloom::dedupe_path(dir / "dangling.jpg"), dir / "dangling (1).jpg");
}

// Numbered names that would be longer than NAME_MAX (255 bytes) lose bytes from the end of their base,
// never inside a code point, and keep their extension.
TEST(NumberedPath, ShortensTheBaseSoTheNameFits) {
  auto times = [](const std::string& piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  const std::string ja = "\xe6\x97\xa5";          // 3 bytes
  const std::string grin = "\xf0\x9f\x98\x80";   // 4 bytes
  struct Case {
    std::string path;
    int64_t number;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"/d/a.jpg", 1, "/d/a (1).jpg"},
      {"/d/archive.tar.gz", 2, "/d/archive.tar (2).gz"},
      {"/d/" + std::string(247, 'A') + ".JPG", 1, "/d/" + std::string(247, 'A') + " (1).JPG"},
      {"/d/" + std::string(251, 'A') + ".JPG", 1, "/d/" + std::string(247, 'A') + " (1).JPG"},
      {"/d/" + std::string(251, 'A') + ".JPG", 10, "/d/" + std::string(246, 'A') + " (10).JPG"},
      {std::string(251, 'A') + ".JPG", 1, std::string(247, 'A') + " (1).JPG"},
      {"/d/" + std::string(255, 'C'), 1, "/d/" + std::string(251, 'C') + " (1)"},
      // A 3-byte code point across the cut at byte 247 goes whole.
      {"/d/" + times(ja, 83) + ".HEIC", 1, "/d/" + times(ja, 82) + " (1).HEIC"},
      {"/d/" + times(ja, 83) + ".JPG", 1, "/d/" + times(ja, 82) + " (1).JPG"},
      // 4-byte code points cut after one and after three of their bytes.
      {"/d/AA" + times(grin, 62) + ".JPG", 1, "/d/AA" + times(grin, 61) + " (1).JPG"},
      {"/d/" + times(grin, 62) + ".JPG", 1, "/d/" + times(grin, 61) + " (1).JPG"},
      {"/d/" + times(grin, 62) + ".JPG", 100, "/d/" + times(grin, 61) + " (100).JPG"},
      // An extension that leaves no room for the number is shortened with the rest of the name.
      {"/d/a." + std::string(252, 'x'), 1, "/d/a." + std::string(249, 'x') + " (1)"},
  };
  for (const Case& c : cases) {
    const std::string got = copyloom::numbered_path(c.path, c.number);
    EXPECT_EQ(got, c.expected) << c.path.size() << " bytes, " << c.number;
    EXPECT_LE(fs::path(got).filename().string().size(), 255u);
  }
}

// Hostile device paths, each offered as a real device file and copied through the pipeline into a
// destination inside a sandbox: nothing may ever appear in the sandbox outside the destination.
TEST(HostilePaths, NothingIsEverWrittenOutsideTheDestination) {
  const std::string long_name(300, 'A');
  const std::vector<std::string> hostile = {
      "/DCIM/../escape.jpg",
      "/DCIM/100APPLE/../../escape.jpg",
      "../DCIM/escape.jpg",
      "/DCIM/..",
      "/DCIM/100APPLE/..",
      "DCIM/../../../escape.jpg",
      "/DCIM\\..\\escape.jpg",
      "\\DCIM\\100APPLE\\..\\..\\escape.jpg",
      "/DCIM/100APPLE/..\\..\\escape.jpg",
      "/DCIM/a\\b\\c.jpg",
      "/DCIM/..\\x.jpg",
      std::string("/DCIM/a\0/../../escape.jpg", 25),
      std::string("/DCIM/nul\0.jpg", 14),
      "/DCIM/CON",
      "/DCIM/100APPLE/com1.jpg",
      "/DCIM/LPT9.txt",
      "/DCIM/" + long_name + "/a.jpg",
      "/DCIM/100APPLE/" + long_name + ".jpg",
      "/DCIM/...",
      "/DCIM/ . /a.jpg",
      "/DCIM/100APPLE/.. ",
      "/DCIM/./escape.jpg",
      "/DCIM/~/escape.jpg",
      "/DCIM//etc/passwd",
      "/etc/passwd",
      "/DCIM/100APPLE/\n..",
      "/DCIM/\x01\x02",
  };
  for (const Layout layout : {Layout::tree, Layout::flat}) {
    for (const std::string& remote : hostile) {
      SCOPED_TRACE(remote.size() > 80 ? remote.substr(0, 80) + "..." : remote);
      ScratchDir sandbox;
      const std::string dest = sandbox / "dest";
      fs::create_directory(dest);
      std::string local;
      try {
        local = copyloom::compute_local_path(dest, remote, layout);
      } catch (const core::ValueError&) {
        continue;  // refused before anything is written
      }
      // A mapped path lies inside the destination, component by component.
      const fs::path rel = fs::path(local).lexically_relative(dest);
      ASSERT_FALSE(rel.empty());
      for (const auto& part : rel) {
        ASSERT_NE(part, "..");
        ASSERT_NE(part, ".");
      }
      auto phone = fakes::FakePhone::make();
      phone->add_file(remote, "payload");
      auto bay = phone->make_cradlebay();
      auto afc = open_afc(bay);
      copyloom::PullOptions options;
      options.retries = 1;
      const copyloom::PullResult result = copyloom::pull_file(*afc, remote, local, {}, options);
      // Whatever the outcome, the sandbox holds only the destination.
      std::vector<std::string> top;
      for (const auto& entry : fs::directory_iterator(sandbox.path())) top.push_back(entry.path().filename());
      EXPECT_EQ(top, std::vector<std::string>{"dest"});
      if (result.ok) {
        std::ifstream in(local);
        std::string got;
        std::getline(in, got);
        EXPECT_EQ(got, "payload");
      }
    }
  }
}

}  // namespace
