// The DCIM walk over the fake phone's AFC service: order, refusals of untrusted answers, sizes, stops.
#include <gtest/gtest.h>

#include <functional>

#include "../support/hostile_keys.h"
#include "core/errors.h"
#include "fakes/fake_phone.h"
#include "scan/walk.h"

namespace rollsift {
namespace {

using core::Value;
using core::ValueList;
using core::ValueMap;
using fakes::Call;

// paths and sizes grow together, so the same index in both belongs to one item. Items found before
// an error stay in the result.
struct Walked {
  std::vector<std::string> paths;
  std::vector<int64_t> sizes;
  std::string error;  // what() of the error that ended the walk, empty when it completed
  std::string error_kind;
};

class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    phone_ = fakes::FakePhone::make();
    bay_ = phone_->make_cradlebay();
    // Connects directly through the facade, without a session, so no connection thread or watcher
    // takes part in these tests.
    lockdown_ = bay_.create_using_usbmux(core::ConnectArgs{"FAKE-0001", "FAKE-0001", "USB", 15});
    afc_ = bay_.AfcService(lockdown_);
  }

  Walked walk(const std::string& root = "/DCIM", core::EventPtr cancel = nullptr) {
    Walked out;
    // Each call starts a new walk over the phone as it stands, so a test can change a listing or
    // add a fault between calls.
    DcimWalk walker(*afc_, root, std::move(cancel));
    try {
      while (auto item = walker.next()) {
        out.paths.push_back(item->path);
        out.sizes.push_back(item->size);
      }
    } catch (const core::Error& e) {
      out.error = e.what();
      out.error_kind = e.kind();
    } catch (const core::ScanCancelled& e) {
      out.error = e.what();
      out.error_kind = "ScanCancelled";
    }
    return out;
  }

  std::vector<std::string> listed() const {
    std::vector<std::string> paths;
    for (const auto& record : phone_->calls(Call::listdir)) paths.push_back(record.path);
    return paths;
  }

  // Destroyed in reverse order: the service is let go first, then the lockdown client, and the
  // phone last.
  std::shared_ptr<fakes::FakePhone> phone_;
  core::Cradlebay bay_;
  std::shared_ptr<core::LockdownConnection> lockdown_;
  std::shared_ptr<core::AfcConnection> afc_;
};

// Names are ordered by their bytes: IMG_10 comes before IMG_9 because '1' is below '9', capitals
// come before small letters, and the accented name comes last. Folders go the other way, 102
// before 101 before 100, and a folder's subfolders are finished before its next sibling starts.
TEST_F(WalkTest, DepthFirstFilesAscendingThenFoldersDescending) {
  phone_->add_file("/DCIM/z.MOV", "zz");
  phone_->add_file("/DCIM/a.JPG", "a");
  phone_->add_file("/DCIM/notes.txt", "not media");
  phone_->add_dir("/DCIM/100APPLE");
  phone_->add_file("/DCIM/100APPLE/IMG_1.HEIC", "1");
  phone_->add_file("/DCIM/101APPLE/IMG_2.mp4", "22");
  phone_->add_file("/DCIM/102APPLE/IMG_9.JPG", "9");
  phone_->add_file("/DCIM/102APPLE/IMG_10.JPG", "10");
  phone_->add_file("/DCIM/102APPLE/img_1.jpg", "x");
  phone_->add_file("/DCIM/102APPLE/\xC3\x89t\xC3\xA9.jpg", "e");  // "Été.jpg" sorts after ASCII
  phone_->add_file("/DCIM/102APPLE/A/deep.png", "d");
  phone_->add_file("/DCIM/102APPLE/FOLDER.JPG/inside.mov", "in");  // a folder named like media
  phone_->add_link("/DCIM/102APPLE/link.JPG", "/DCIM/a.JPG");
  phone_->add_link("/DCIM/102APPLE/LDIR", "/DCIM/100APPLE");

  const Walked w = walk();
  EXPECT_EQ(w.error, "");
  EXPECT_EQ(w.paths, (std::vector<std::string>{
                         "/DCIM/a.JPG", "/DCIM/z.MOV", "/DCIM/102APPLE/IMG_10.JPG", "/DCIM/102APPLE/IMG_9.JPG",
                         "/DCIM/102APPLE/img_1.jpg", "/DCIM/102APPLE/\xC3\x89t\xC3\xA9.jpg",
                         "/DCIM/102APPLE/FOLDER.JPG/inside.mov", "/DCIM/102APPLE/A/deep.png",
                         "/DCIM/101APPLE/IMG_2.mp4", "/DCIM/100APPLE/IMG_1.HEIC"}));
  // The sizes are the lengths of the contents above, in the order of the paths: "a" gives 1, "zz"
  // gives 2.
  EXPECT_EQ(w.sizes, (std::vector<int64_t>{1, 2, 2, 1, 1, 1, 2, 1, 2, 1}));
  // The listing order shows that FOLDER.JPG, although named like a picture, is judged by its type
  // and entered.
  EXPECT_EQ(listed(), (std::vector<std::string>{"/DCIM", "/DCIM/102APPLE", "/DCIM/102APPLE/FOLDER.JPG",
                                                "/DCIM/102APPLE/A", "/DCIM/101APPLE", "/DCIM/100APPLE"}));
  // The root is never inspected; every entry is, folders and non-media files included.
  EXPECT_EQ(phone_->count(Call::stat, "/DCIM"), 0);
  EXPECT_EQ(phone_->count(Call::stat, "/DCIM/notes.txt"), 1);
  EXPECT_EQ(phone_->count(Call::listdir, "/DCIM/102APPLE/LDIR"), 0);  // links are never followed
}

TEST_F(WalkTest, RootSpellingsAndEmptyRoot) {
  phone_->add_file("/DCIM/100APPLE/IMG_1.JPG", "1");
  // The root is listed as written; its entries' paths lose the trailing slashes.
  phone_->set_listing("/DCIM//", Value(ValueList{".", "..", "100APPLE"}));
  EXPECT_EQ(walk("/DCIM//").paths, walk("/DCIM").paths);
  // The root "/" must not give paths that begin with two slashes.
  EXPECT_EQ(walk("/").paths, (std::vector<std::string>{"/DCIM/100APPLE/IMG_1.JPG"}));

  auto empty = fakes::FakePhone::make();
  // Dots are dropped before names are checked for repeats and before anything is inspected, so
  // this listing gives an empty walk, one listdir and no stat.
  empty->set_listing("/DCIM", Value(ValueList{".", "..", ".", ".."}));
  core::Cradlebay bay = empty->make_cradlebay();
  auto lockdown = bay.create_using_usbmux(core::ConnectArgs{"FAKE-0001", "FAKE-0001", "USB", 15});
  auto afc = bay.AfcService(lockdown);
  DcimWalk walker(*afc);
  EXPECT_EQ(empty->count(Call::listdir), 0);  // creating the walk asks nothing
  EXPECT_FALSE(walker.next());
  EXPECT_EQ(empty->count(Call::listdir), 1);
  EXPECT_EQ(empty->count(Call::stat), 0);
}

TEST_F(WalkTest, ListingsThatAreRefused) {
  const std::string read = "Could not read /DCIM. Keep the iPhone unlocked and connected, then scan again. Details: ";
  const std::string unsafe = read + "the phone returned an unsafe or invalid filename";
  const std::string duplicate = read + "the phone returned duplicate directory entries";
  // The entries named in the accepted row must exist, since the walk inspects them. a.JPG and
  // A.JPG differ by case and count as two names.
  phone_->add_file("/DCIM/a.JPG", "a");
  phone_->add_file("/DCIM/A.JPG", "A");
  phone_->add_dir("/DCIM/DIR");
  struct Case {
    const char* label;
    Value listing;
    std::string error;  // empty: accepted
  };
  // One bad name refuses the whole listing, even beside a good one or when the entry is no media
  // file, as notes/x.txt shows. The NUL row gives the length, 6, because the literal would
  // otherwise end at the NUL.
  const Case cases[] = {
      {"no list", Value("a.JPG"), read + "the phone returned an invalid directory listing"},
      {"a map", Value(ValueMap{{"a.JPG", 1}}), read + "the phone returned an invalid directory listing"},
      {"empty name", Value(ValueList{"a.JPG", ""}), unsafe},
      {"slash", Value(ValueList{"x/a.JPG"}), unsafe},
      {"backslash", Value(ValueList{"x\\a.JPG"}), unsafe},
      {"NUL", Value(ValueList{std::string("a\0.JPG", 6)}), unsafe},
      {"not text", Value(ValueList{"a.JPG", 7}), unsafe},
      {"no valid UTF-8", Value(ValueList{"\xFF.JPG"}), unsafe},
      {"unsafe non-media name", Value(ValueList{"notes/x.txt"}), unsafe},
      {"duplicate", Value(ValueList{"a.JPG", "A.JPG", "a.JPG"}), duplicate},
      {"duplicate folder", Value(ValueList{"DIR", "a.JPG", "DIR"}), duplicate},
      {"dots repeated", Value(ValueList{".", "..", "a.JPG", ".", "..", "A.JPG"}), ""},
  };
  for (const Case& c : cases) {
    phone_->set_listing("/DCIM", c.listing);
    const Walked w = walk();
    EXPECT_EQ(w.error, c.error) << c.label;
    if (!c.error.empty()) {
      EXPECT_EQ(w.error_kind, "ScanError") << c.label;
    } else {
      EXPECT_EQ(w.paths, (std::vector<std::string>{"/DCIM/A.JPG", "/DCIM/a.JPG"})) << c.label;
    }
  }
}

// One kind of name is made to collide, the other is plainly distinct; for both, the cost per name
// must stay nearly flat as the listing grows.
TEST_F(WalkTest, ListingsOfCollidingOrManyNamesAreReadInLinearTime) {
  const std::pair<const char*, std::function<std::vector<std::string>(size_t)>> kinds[] = {
      {"colliding names", test_support::colliding_keys}, {"distinct names", test_support::distinct_keys}};
  for (const auto& [kind, names] : kinds) {
    SCOPED_TRACE(kind);
    const std::function<Value(size_t)> listing = [&names = names](size_t count) {
      ValueList entries;
      for (std::string& name : names(count)) entries.emplace_back(std::move(name));
      return Value(std::move(entries));
    };
    const std::function<void(const Value&)> read = [this](const Value& entries) {
      phone_->set_listing("/DCIM", entries);
      EXPECT_EQ(afc_listdir(*afc_, "/DCIM").size(), entries.as_list().size());
    };
    // Measured against what taking the names from the listing costs on its own.
    const std::function<void(const Value&)> copy = [](const Value& entries) {
      const Value copied = entries;
      std::vector<std::string> taken;
      for (const Value& entry : copied.as_list()) taken.push_back(entry.as_text());
      EXPECT_EQ(taken.size(), entries.as_list().size());
    };
    // From 6,250 to 100,000 names is a factor of 16. Work that grew with the square of the count
    // would make each name about 16 times dearer, far above the bound of 4.
    EXPECT_LT(test_support::growth_per_item(6'250, 100'000, listing, read, 4.0, copy), 4.0);
  }
}

TEST_F(WalkTest, DeviceErrorsBecomeScanErrorsWithTheirText) {
  phone_->add_file("/DCIM/100APPLE/IMG_1.JPG", "1");
  // times = 1 uses the fault up in the first walk, so the second walk gets past this listing and
  // meets the stat fault set below.
  phone_->add_fault({.call = Call::listdir, .path = "/DCIM/100APPLE", .kind = fakes::FaultKind::throw_device_error,
                     .text = "Reading files failed (8). Unlock your iPhone, tap Trust, and check the USB connection.",
                     .times = 1});
  EXPECT_EQ(walk().error,
            "Could not read /DCIM/100APPLE. Keep the iPhone unlocked and connected, then scan again. Details: Reading "
            "files failed (8). Unlock your iPhone, tap Trust, and check the USB connection.");
  phone_->add_fault({.call = Call::stat, .path = "/DCIM/100APPLE/IMG_1.JPG",
                     .kind = fakes::FaultKind::throw_foreign, .text = "", .times = 1});
  const Walked w = walk();
  // rfind with position 0 matches at the start of the text only. The rest holds the name of the
  // exception type, whose exact spelling the test leaves open.
  EXPECT_EQ(w.error.rfind("Could not inspect /DCIM/100APPLE/IMG_1.JPG. Keep the iPhone connected and scan again. "
                          "Details: ", 0), 0u) << w.error;
  EXPECT_NE(w.error.find("runtime_error"), std::string::npos) << w.error;  // an empty text gives the kind
}

TEST_F(WalkTest, CauseIsAttached) {
  phone_->add_fault({.call = Call::listdir, .kind = fakes::FaultKind::throw_device_error, .text = "boom"});
  DcimWalk walker(*afc_);
  try {
    walker.next();
    FAIL() << "walk went on";
  } catch (const core::ScanError& e) {
    // Checked first because rethrowing a null exception_ptr is undefined. The rethrow then shows
    // that the device's own error type is kept behind the ScanError.
    ASSERT_TRUE(e.cause());
    EXPECT_THROW(std::rethrow_exception(e.cause()), core::NativeDeviceError);
  }
}

// Details that are no map, or have no usable st_ifmt, are refused for media and other names alike.
// An unknown type is refused for a media name but skipped for others, and a link is skipped even
// under a media name.
TEST_F(WalkTest, FileInformationAndTypes) {
  const std::string details = ". Keep the iPhone connected and scan again. Details: the phone returned invalid file details";
  struct Case {
    const char* label;
    const char* name;
    Value stat;
    std::string error;  // empty: skipped silently
  };
  // In the row with the line break and the override, the message carries a substitute for each, so
  // a file name cannot begin a line of its own. The expected text is split after \x8a because the
  // digits that follow would otherwise be read as part of the escape.
  const Case cases[] = {
      {"no st_ifmt", "a.JPG", Value(ValueMap{{"st_size", 1}}), "Could not inspect /DCIM/a.JPG" + details},
      {"empty st_ifmt", "a.JPG", Value(ValueMap{{"st_ifmt", ""}, {"st_size", 1}}),
       "Could not inspect /DCIM/a.JPG" + details},
      {"not a map", "a.JPG", Value(ValueList{"S_IFREG"}), "Could not inspect /DCIM/a.JPG" + details},
      {"non-media without type", "notes", Value(), "Could not inspect /DCIM/notes" + details},
      {"pipe", "a.JPG", Value(ValueMap{{"st_ifmt", "S_IFIFO"}, {"st_size", 1}}),
       "Unexpected file type for /DCIM/a.JPG. Please reconnect the iPhone and scan again."},
      {"type of another case", "a.JPG", Value(ValueMap{{"st_ifmt", "s_ifreg"}, {"st_size", 1}}),
       "Unexpected file type for /DCIM/a.JPG. Please reconnect the iPhone and scan again."},
      {"type that is no text", "a.JPG", Value(ValueMap{{"st_ifmt", 5}, {"st_size", 1}}),
       "Unexpected file type for /DCIM/a.JPG. Please reconnect the iPhone and scan again."},
      {"name with a line break and an override", "a\n17:00:00  Scan finished.\xe2\x80\xae" "gpj.JPG",
       Value(ValueMap{{"st_ifmt", "S_IFIFO"}, {"st_size", 1}}),
       "Unexpected file type for /DCIM/a\xe2\x90\x8a" "17:00:00  Scan finished.\xef\xbf\xbd" "gpj.JPG. Please reconnect "
       "the iPhone and scan again."},
      {"non-media pipe", "fifo", Value(ValueMap{{"st_ifmt", "S_IFIFO"}}), ""},
      {"media link", "l.JPG", Value(ValueMap{{"st_ifmt", "S_IFLNK"}}), ""},
  };
  for (const Case& c : cases) {
    auto phone = fakes::FakePhone::make();
    phone->add_raw_entry(std::string("/DCIM/") + c.name, c.stat);
    core::Cradlebay bay = phone->make_cradlebay();
    auto lockdown = bay.create_using_usbmux(core::ConnectArgs{"FAKE-0001", "FAKE-0001", "USB", 15});
    auto afc = bay.AfcService(lockdown);
    DcimWalk walker(*afc);
    try {
      // A skipped entry leaves the walk at its end. The check after this one fails for a row that
      // expected an error and got none.
      EXPECT_FALSE(walker.next()) << c.label;
      EXPECT_EQ("", c.error) << c.label;
    } catch (const core::ScanError& e) {
      EXPECT_EQ(e.what(), c.error) << c.label;
    }
  }
}

// A size is taken from a whole number or from text made of ASCII digits alone; leading zeros are
// allowed, so "007" is 7. Booleans, floats and byte strings are refused even where they look like
// a number.
TEST_F(WalkTest, SizesMustBeDigits) {
  struct Case {
    Value size;
    std::optional<int64_t> want;  // nullopt: refused
  };
  // The last two are too large for int64_t: 18446744073709551615 is 2^64 - 1, twice the largest
  // int64_t plus one, and must be refused instead of wrapping to -1.
  const Case cases[] = {
      {12345, 12345}, {"12345", 12345}, {"007", 7}, {"0", 0}, {0, 0},
      {-1, {}}, {"-1", {}}, {"+1", {}}, {"12.0", {}}, {12.0, {}}, {"", {}}, {" 12", {}}, {"12 ", {}},
      {true, {}}, {Value(), {}}, {core::Bytes{"12"}, {}}, {"\xD9\xA1", {}},  // an Arabic-Indic one
      {"99999999999999999999", {}}, {18446744073709551615ULL, {}},
  };
  for (const Case& c : cases) {
    auto phone = fakes::FakePhone::make();
    ValueMap stat{{"st_ifmt", "S_IFREG"}, {"st_mtime", 1}};
    // A none size leaves st_size out of the mapping, so that row tests a missing size.
    if (!c.size.is_none()) stat.set("st_size", c.size);
    phone->add_raw_entry("/DCIM/IMG_1.JPG", Value(stat));
    core::Cradlebay bay = phone->make_cradlebay();
    auto lockdown = bay.create_using_usbmux(core::ConnectArgs{"FAKE-0001", "FAKE-0001", "USB", 15});
    auto afc = bay.AfcService(lockdown);
    DcimWalk walker(*afc);
    try {
      auto item = walker.next();
      ASSERT_TRUE(item);
      EXPECT_EQ(std::optional<int64_t>(item->size), c.want) << c.size.repr();
      EXPECT_EQ(item->stat, Value(stat)) << "the very mapping the service returned";
    } catch (const core::ScanError& e) {
      EXPECT_EQ(c.want, std::nullopt) << c.size.repr();
      EXPECT_STREQ(e.what(), "Invalid file size for /DCIM/IMG_1.JPG. Please scan again before transferring.");
    }
  }
}

TEST_F(WalkTest, StopBeforeTheRootAndBetweenEntries) {
  phone_->add_file("/DCIM/a.JPG", "a");
  phone_->add_file("/DCIM/b.JPG", "b");
  auto stop = core::make_event();
  stop->set();
  Walked w = walk("/DCIM", stop);
  EXPECT_EQ(w.error, "Scan cancelled.");
  EXPECT_EQ(w.error_kind, "ScanCancelled");
  EXPECT_EQ(phone_->count(Call::listdir), 0);

  stop->clear();
  DcimWalk walker(*afc_, "/DCIM", stop);
  // a.JPG is handed out before b.JPG is inspected: the walk asks the phone step by step, so a stop
  // between two items saves the next request.
  ASSERT_TRUE(walker.next());
  stop->set();
  EXPECT_THROW(walker.next(), core::ScanCancelled);
  EXPECT_EQ(phone_->count(Call::stat, "/DCIM/b.JPG"), 0);  // no request after the stop
}

}  // namespace
}  // namespace rollsift
