// The event channel's core: coalescing, order, the queue, the Activity back-pressure and the limit on a
// run's queued failures, also under posts from many threads.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "window/event_channel.h"

namespace {

using namespace gui;

// Progress, thumbnail and scan figures each have one slot that a later post of the same kind
// overwrites, so 10003 of these posts leave three events to take.
TEST(EventChannel, CoalescedKindsKeepOnlyTheirLatestValuesInFirstStoreOrder) {
  EventChannel channel;
  for (int i = 0; i < 10000; ++i) channel.post(event::Progress{static_cast<double>(i)});
  channel.post(event::Thumbnail{"/a.jpg", nullptr});
  channel.post(event::ScanStats{{3, 2, 1}, 99});
  // These two replace values in slots that already exist and must not move them: if a new value
  // went to the end, the order below would be scan_stats, progress, thumbnail.
  channel.post(event::Progress{42.5});
  channel.post(event::Thumbnail{"/b.jpg", nullptr});

  std::vector<WindowEvent> latest = channel.take_latest();
  ASSERT_EQ(latest.size(), 3u);
  EXPECT_STREQ(kind_of(latest[0]), "progress");
  EXPECT_DOUBLE_EQ(std::get<event::Progress>(latest[0]).percent, 42.5);
  EXPECT_STREQ(kind_of(latest[1]), "thumbnail");
  EXPECT_EQ(std::get<event::Thumbnail>(latest[1]).path, "/b.jpg");
  EXPECT_STREQ(kind_of(latest[2]), "scan_stats");
  // Coalesced kinds never count as queued, and taking them empties their slots until the next
  // post.
  EXPECT_EQ(channel.queued(), 0u);
  EXPECT_TRUE(channel.take_latest().empty());
}

TEST(EventChannel, QueuedKindsKeepTheirOrderAndLogLinesYieldUnderBackPressure) {
  EventChannel channel;
  // Fills the queue exactly to the threshold, and all of these lines are kept. The next line is
  // dropped even with the err tag, while the failure and the start still get in, hence the + 2.
  for (size_t i = 0; i < EventChannel::kLogBackPressure; ++i) channel.post(event::Log{std::to_string(i), gui::ActivityTag::info});
  channel.post(event::Log{"dropped", gui::ActivityTag::err});
  channel.post(event::Failed{"/DCIM/100APPLE/IMG_1.JPG", "read error"});
  channel.post(event::TransferStarted{});
  EXPECT_EQ(channel.queued(), EventChannel::kLogBackPressure + 2);

  std::vector<std::string> kinds;
  std::string first;
  // The emptiness check also guards std::get, which would throw on the Failed event at the end:
  // the first message is "0", so only the first event is read as a Log.
  while (auto e = channel.take_queued()) {
    if (first.empty()) first = std::get<event::Log>(*e).message;
    kinds.push_back(kind_of(*e));
  }
  EXPECT_EQ(first, "0");
  ASSERT_EQ(kinds.size(), EventChannel::kLogBackPressure + 2);
  EXPECT_EQ(kinds[kinds.size() - 2], "failed");
  EXPECT_EQ(kinds.back(), "transfer_started");
}

TEST(EventChannel, ManyThreadsPostWithoutLosingQueuedEvents) {
  auto channel = std::make_shared<EventChannel>();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([channel, t] {
      for (int i = 0; i < 300; ++i) {
        // No TransferStarted is posted here, so the limit applies from the channel's creation. It
        // must stay below the 1200 failures posted for the split checked below to mean anything.
        channel->post(event::Failed{std::to_string(t), std::to_string(i)});
        channel->post(event::Progress{static_cast<double>(i)});
      }
    });
  }
  // All posting ends before the drain, so no failure can arrive after its loop has seen an empty
  // queue.
  for (auto& th : threads) th.join();
  std::vector<int> next(4, 0);
  size_t named = 0;
  int64_t counted = 0;
  while (auto e = channel->take_queued()) {
    if (const auto* more = std::get_if<event::MoreFailed>(&*e)) {
      counted += more->count;
      continue;
    }
    const auto& f = std::get<event::Failed>(*e);
    int t = std::stoi(f.path);
    // Once the limit is reached no later failure is named, so each thread's named reasons are a
    // prefix 0, 1, 2 and so on without gaps, wherever the threads interleave.
    EXPECT_EQ(std::stoi(f.reason), next[t]++) << "events of one thread stay in order";
    ++named;
  }
  // Past the run's limit the failures are counted, not queued, and none is lost.
  EXPECT_EQ(named, static_cast<size_t>(EventChannel::kFailedQueued));
  EXPECT_EQ(static_cast<int64_t>(named) + counted, 1200);
  ASSERT_EQ(channel->take_latest().size(), 1u);
}

// After a fatal error every queued file of a large run fails at once.
TEST(EventChannel, ARunsFailuresPastTheLimitShareOneCountAndTheEndFollowsClose) {
  EventChannel channel;
  const int64_t failures = 50000;
  channel.post(event::TransferStarted{});
  for (int64_t i = 0; i < failures; ++i) {
    channel.post(event::Failed{"/DCIM/100APPLE/IMG_" + std::to_string(i) + ".JPG", "Device disconnected"});
    // Posted well past the limit, when the start, the named failures and their count are already
    // queued. The 48499 failures after it must raise that count in place, not open a second one
    // behind the line.
    if (i == 1500) channel.post(event::Log{"a line among the failures", gui::ActivityTag::err});
    ASSERT_LE(channel.queued(), static_cast<size_t>(EventChannel::kFailedQueued) + 3);
  }
  channel.post(event::TransferDone{});
  ASSERT_EQ(channel.queued(), static_cast<size_t>(EventChannel::kFailedQueued) + 4);

  std::vector<std::string> kinds;
  std::string last_named;
  int64_t more = 0;
  while (auto e = channel.take_queued()) {
    kinds.push_back(kind_of(*e));
    if (const auto* f = std::get_if<event::Failed>(&*e)) last_named = f->path;
    if (const auto* m = std::get_if<event::MoreFailed>(&*e)) more = m->count;
  }
  ASSERT_EQ(kinds.size(), static_cast<size_t>(EventChannel::kFailedQueued) + 4);
  EXPECT_EQ(kinds[0], "transfer_started");
  // Failures are numbered from 0, so the last named one is the 1000th and the other 49000 are only
  // counted.
  EXPECT_EQ(last_named, "/DCIM/100APPLE/IMG_999.JPG");
  EXPECT_EQ(std::vector<std::string>(kinds.end() - 3, kinds.end()),
            (std::vector<std::string>{"more_failed", "log", "transfer_done"}));
  EXPECT_EQ(more, failures - EventChannel::kFailedQueued);
}

TEST(EventChannel, ACountTakenIsFinalAndEachRunHasItsOwnLimit) {
  EventChannel channel;
  auto fail = [&](int n) {
    for (int i = 0; i < n; ++i) channel.post(event::Failed{"/DCIM/x.JPG", "gone"});
  };
  // Takes everything queued; returns the named failures and each count in order.
  auto drain = [&] {
    std::pair<int64_t, std::vector<int64_t>> seen;
    while (auto e = channel.take_queued()) {
      if (std::holds_alternative<event::Failed>(*e)) ++seen.first;
      if (const auto* m = std::get_if<event::MoreFailed>(&*e)) seen.second.push_back(m->count);
    }
    return seen;
  };
  channel.post(event::TransferStarted{});
  fail(EventChannel::kFailedQueued + 5);
  auto first = drain();
  EXPECT_EQ(first.first, EventChannel::kFailedQueued);
  EXPECT_EQ(first.second, (std::vector<int64_t>{5}));
  // Draining does not renew the run's limit: all 7 are counted, in a new event that starts from 0
  // and not from the 5 already taken.
  fail(7);  // the same run, after the window took its count
  EXPECT_EQ(drain().second, (std::vector<int64_t>{7}));

  fail(2);
  channel.post(event::TransferDone{});
  channel.post(event::TransferStarted{});  // the next run, while the last one's count still waits
  fail(EventChannel::kFailedQueued + 3);
  // A count must not grow across the boundary between runs: one shared event would give 5 here
  // instead of 2 and 3.
  auto next = drain();
  EXPECT_EQ(next.first, EventChannel::kFailedQueued);
  EXPECT_EQ(next.second, (std::vector<int64_t>{2, 3}));
}

}  // namespace
