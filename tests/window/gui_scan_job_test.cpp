// The "device-scan" job's outcome events, without a window.
#include <gtest/gtest.h>

#include "core/errors.h"
#include "window/scan_job.h"

namespace {

using gui::EventChannel;
namespace event = gui::event;

// Empties the channel in two steps: first the coalesced events, then the queued ones in the order
// they come out. Tests index into the result, so swapping the steps would move the stats event
// away from index 0.
std::vector<gui::WindowEvent> all_events(EventChannel& channel) {
  std::vector<gui::WindowEvent> out = channel.take_latest();
  while (auto e = channel.take_queued()) out.push_back(std::move(*e));
  return out;
}

// Does not derive from `std::exception`, so a handler for that base cannot catch it; it makes the
// job cope with a throw that has no message to read.
struct NotAnException {};

// The stop flag and the scan's outcome are reported independently. A stop set beforehand marks the
// end as cancelled yet keeps a result that was found, and keeps the error "Lost." as well.
// `ScanCancelled` gives cancelled with neither result nor error, even though the stop event was
// not set.
TEST(ScanJob, EveryEndPostsExactlyOneScanDoneOfItsShape) {
  core::ScanResult found;
  found.device.UDID = "u1";
  found.files = {{"/DCIM/100APPLE/IMG_0001.JPG", 10}};
  found.counts = {1, 1, 0};
  struct Case {
    const char* what;
    std::function<core::ScanResult()> body;
    bool stop_first;
    bool has_result;
    std::optional<std::string> error;
    bool cancelled;
  };
  const Case cases[] = {
      {"result", [&] { return found; }, false, true, std::nullopt, false},
      {"result after a stop", [&] { return found; }, true, true, std::nullopt, true},
      {"cancelled", []() -> core::ScanResult { throw core::ScanCancelled(); }, false, false, std::nullopt, true},
      {"scan error", []() -> core::ScanResult { throw core::ScanError("No iPhone was found."); }, false, false,
       "No iPhone was found.", false},
      {"error after a stop", []() -> core::ScanResult { throw core::ScanError("Lost."); }, true, false, "Lost.", true},
      {"empty message", []() -> core::ScanResult { throw core::ScanError(""); }, false, false, "ScanError", false},
      {"not an exception", []() -> core::ScanResult { throw NotAnException{}; }, false, false, "unknown error", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto channel = std::make_shared<EventChannel>();
    core::EventPtr stop = core::make_event();
    if (c.stop_first) stop->set();
    gui::ScanFunction scan = [&](const auto&, const auto&, const auto&, const core::EventPtr&) { return c.body(); };
    // The events are drained as soon as this call returns, so the job has to post its ending
    // before then.
    gui::run_scan_job(scan, {}, stop, channel, diagnostics::Logger("gui"));
    std::vector<gui::WindowEvent> events = all_events(*channel);
    // Fatal on purpose, because the next line reads `events[0]`.
    ASSERT_EQ(events.size(), 1u);
    const auto* done = std::get_if<event::ScanDone>(&events[0]);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->result.has_value(), c.has_result);
    EXPECT_EQ(done->error, c.error);
    EXPECT_EQ(done->cancelled, c.cancelled);
  }
}

// The fake scan stores what it was given and reports one line and one stats update, so both
// directions of the hand-over are checked.
TEST(ScanJob, PassesItsFilterAndStopAndPostsLinesAndStats) {
  auto channel = std::make_shared<EventChannel>();
  core::EventPtr stop = core::make_event();
  rollsift::FilterPred seen_filter;
  core::EventPtr seen_stop;
  gui::ScanFunction scan = [&](const gui::ScanLog& log, const gui::ScanStats& stats, const gui::ScanFilter& filter,
                               const core::EventPtr& s) {
    seen_filter = filter.pred;
    seen_stop = s;
    log("Scanning: 100 media files found, 7 selected so far.");
    stats({7, 5, 2}, 700);
    return core::ScanResult{};
  };
  const gui::ScanFilter filter{rollsift::make_filter(2023, nullptr, "photos")};
  gui::run_scan_job(scan, filter, stop, channel, diagnostics::Logger("gui"));
  EXPECT_EQ(seen_stop, stop);
  // Checked first because `std::get` throws when the variant holds another alternative.
  ASSERT_TRUE(std::holds_alternative<rollsift::MediaFilter>(seen_filter));
  EXPECT_EQ(std::get<rollsift::MediaFilter>(seen_filter).year(), 2023);

  std::vector<gui::WindowEvent> events = all_events(*channel);
  // One stats update, one line and the closing `ScanDone`. The line was logged before the stats
  // were reported, yet it comes second here.
  ASSERT_EQ(events.size(), 3u);
  const auto* stats = std::get_if<event::ScanStats>(&events[0]);  // coalesced kinds come first
  ASSERT_NE(stats, nullptr);
  EXPECT_EQ(stats->totals, (core::MediaCounts{7, 5, 2}));
  EXPECT_EQ(stats->bytes, 700);
  const auto* line = std::get_if<event::Log>(&events[1]);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->message, "Scanning: 100 media files found, 7 selected so far.");
  EXPECT_EQ(gui::name_of(line->tag), "info");
  EXPECT_TRUE(std::holds_alternative<event::ScanDone>(events[2]));
}

}  // namespace
