// The event channel's core: coalescing, order, the queue and the Activity back-pressure, also under
// posts from many threads.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "window/events.h"

namespace {

using namespace gui;

TEST(EventChannel, CoalescedKindsKeepOnlyTheirLatestValuesInFirstStoreOrder) {
  EventChannel channel;
  for (int i = 0; i < 10000; ++i) channel.post(event::Progress{static_cast<double>(i)});
  channel.post(event::Thumbnail{"/a.jpg", nullptr});
  channel.post(event::ScanStats{{3, 2, 1}, 99});
  channel.post(event::Progress{42.5});
  channel.post(event::Thumbnail{"/b.jpg", nullptr});

  std::vector<WindowEvent> latest = channel.take_latest();
  ASSERT_EQ(latest.size(), 3u);
  EXPECT_STREQ(kind_of(latest[0]), "progress");
  EXPECT_DOUBLE_EQ(std::get<event::Progress>(latest[0]).percent, 42.5);
  EXPECT_STREQ(kind_of(latest[1]), "thumbnail");
  EXPECT_EQ(std::get<event::Thumbnail>(latest[1]).path, "/b.jpg");
  EXPECT_STREQ(kind_of(latest[2]), "scan_stats");
  EXPECT_EQ(channel.queued(), 0u);
  EXPECT_TRUE(channel.take_latest().empty());
}

TEST(EventChannel, QueuedKindsKeepTheirOrderAndLogLinesYieldUnderBackPressure) {
  EventChannel channel;
  for (size_t i = 0; i < EventChannel::kLogBackPressure; ++i) channel.post(event::Log{std::to_string(i), "info"});
  channel.post(event::Log{"dropped", "err"});
  channel.post(event::Failed{"/DCIM/100APPLE/IMG_1.JPG", "read error"});
  channel.post(event::TransferStarted{});
  EXPECT_EQ(channel.queued(), EventChannel::kLogBackPressure + 2);

  std::vector<std::string> kinds;
  std::string first;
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
        channel->post(event::Failed{std::to_string(t), std::to_string(i)});
        channel->post(event::Progress{static_cast<double>(i)});
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<int> next(4, 0);
  size_t count = 0;
  while (auto e = channel->take_queued()) {
    const auto& f = std::get<event::Failed>(*e);
    int t = std::stoi(f.path);
    EXPECT_EQ(std::stoi(f.reason), next[t]++) << "events of one thread stay in order";
    ++count;
  }
  EXPECT_EQ(count, 1200u);
  ASSERT_EQ(channel->take_latest().size(), 1u);
}

}  // namespace
