// ThumbnailLoader: latest request wins, results cross on the "photo-preview" thread, and a stop is
// final, never waits and lets no result of an overtaken decode through.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../device/process_census.h"
#include "../support/scratch.h"
#include "core/child_process.h"
#include "core/errors.h"
#include "core/scope_exit.h"
#include "core/threads.h"
#include "photo/decode_child.h"
#include "photo/vips_runtime.h"
#include "picture_fixtures.h"
#include "window/services/thumbnails.h"

namespace {

using thumbnails::Picture;
using thumbnails::ThumbnailLoader;
using Clock = std::chrono::steady_clock;
constexpr auto kDeadline = std::chrono::seconds(30);

// What the receiving window would own: results land here by shared_ptr, from any thread.
struct Channel {
  std::mutex mutex;
  std::condition_variable changed;
  struct Result {
    std::string path;
    std::optional<Picture> preview;
    std::string thread;
  };
  std::vector<Result> results;

  void post(const std::string& path, std::optional<Picture> preview) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      results.push_back({path, std::move(preview), core::current_thread_name()});
    }
    changed.notify_all();
  }
  bool wait_for_count(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_until(lock, Clock::now() + kDeadline, [&] { return results.size() >= count; });
  }
  std::vector<std::string> paths() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    for (const auto& r : results) out.push_back(r.path);
    return out;
  }
};

ThumbnailLoader::Callback posting_to(const std::shared_ptr<Channel>& channel) {
  return [channel](const std::string& path, std::optional<Picture> preview) { channel->post(path, std::move(preview)); };
}

// A decoder the test drives: it records each path, holds a path named in `held` until released, fails
// for paths starting with "bad", and otherwise answers a 1 x 1 picture.
struct ScriptedDecoder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> started;
  std::vector<std::string> finished;
  std::string held;
  bool released = false;

  std::optional<Picture> decode(const std::string& path) {
    std::unique_lock<std::mutex> lock(mutex);
    started.push_back(path);
    changed.notify_all();
    if (path == held) changed.wait(lock, [&] { return released; });
    finished.push_back(path);
    changed.notify_all();
    if (path.starts_with("bad")) throw core::RuntimeError("cannot decode " + path);
    return Picture{1, 1, {1, 2, 3}};
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }
  bool wait_started(const std::string& path) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_until(lock, Clock::now() + kDeadline,
                              [&] { return std::find(started.begin(), started.end(), path) != started.end(); });
  }
  bool wait_finished(const std::string& path) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_until(lock, Clock::now() + kDeadline,
                              [&] { return std::find(finished.begin(), finished.end(), path) != finished.end(); });
  }
  std::vector<std::string> started_paths() {
    std::lock_guard<std::mutex> lock(mutex);
    return started;
  }
};

ThumbnailLoader::Decoder decoding_with(const std::shared_ptr<ScriptedDecoder>& decoder) {
  return [decoder](const std::string& path) { return decoder->decode(path); };
}

// The loader's thread holds its state (and with it the decoder) until it ends: once the loader object
// is gone, the decoder's last owner is that thread.
bool wait_released(const std::weak_ptr<ScriptedDecoder>& decoder) {
  const auto until = Clock::now() + kDeadline;
  while (!decoder.expired()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A file that is no picture, or whose decoder crashes or loops, costs only its own preview: the loader
// answers none for it and goes on with the next request.
TEST(ThumbnailLoader, DecodesRealFilesOnItsOwnThreadAndAnswersNoneForOthers) {
  vips_runtime::ensure_started();
  test_support::ScratchDir dir("varnelo-loader");
  using picture_fixtures::quadrant_picture;
  picture_fixtures::save_jpeg(quadrant_picture(4032, 3024, {0, 0, 255}, {255, 0, 0}).get(), dir / "IMG_0001.JPG");
  picture_fixtures::save_jpeg(quadrant_picture(640, 480, {0, 0, 255}, {255, 0, 0}).get(), dir / "crashes.jpg");
  picture_fixtures::save_jpeg(quadrant_picture(640, 480, {0, 255, 0}, {255, 0, 0}).get(), dir / "loops.jpg");
  picture_fixtures::save_jpeg(quadrant_picture(640, 480, {255, 255, 0}, {255, 0, 0}).get(), dir / "IMG_0002.JPG");
  test_support::write_file(dir / "broken.png", "not a picture");
  const std::string crashes = test_support::read_file(dir / "crashes.jpg");
  const std::string loops = test_support::read_file(dir / "loops.jpg");
  photo::set_decode_hook_for_testing([crashes, loops](photo::RequestKind, std::string_view picture) {
    if (picture == crashes) return photo::TestOnlyRequest{photo::TestOnlyAction::abort, {}};
    if (picture == loops) return photo::TestOnlyRequest{photo::TestOnlyAction::spin, {}};
    return photo::TestOnlyRequest{};
  });
  const core::ScopeExit no_hook([] { photo::set_decode_hook_for_testing({}); });
  auto channel = std::make_shared<Channel>();
  ThumbnailLoader loader(posting_to(channel));

  const std::vector<std::string> paths = {dir / "IMG_0001.JPG", dir / "clip.mov",  dir / "broken.png",
                                          dir / "missing.heic", dir / "crashes.jpg", dir / "loops.jpg",
                                          dir / "IMG_0002.JPG"};
  for (const auto& path : paths) {
    const size_t before = channel->paths().size();
    loader.request(path);
    ASSERT_TRUE(channel->wait_for_count(before + 1)) << path;
  }
  loader.stop();
  std::lock_guard<std::mutex> lock(channel->mutex);
  ASSERT_EQ(channel->results.size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(channel->results[i].path, paths[i]);  // exactly as requested
    EXPECT_EQ(channel->results[i].thread, "photo-preview");
    const bool previewed = i == 0 || i + 1 == paths.size();
    EXPECT_EQ(channel->results[i].preview.has_value(), previewed) << paths[i];
  }
  ASSERT_TRUE(channel->results[0].preview.has_value());
  EXPECT_EQ(channel->results[0].preview->width, 149);
  EXPECT_EQ(channel->results[0].preview->height, 112);
}

TEST(ThumbnailLoader, RequestsMadeDuringADecodeCollapseIntoTheLatest) {
  auto channel = std::make_shared<Channel>();
  auto decoder = std::make_shared<ScriptedDecoder>();
  decoder->held = "first.jpg";
  ThumbnailLoader loader(posting_to(channel), decoding_with(decoder));

  loader.request("first.jpg");
  ASSERT_TRUE(decoder->wait_started("first.jpg"));
  loader.request("second.jpg");
  loader.request("bad-third.jpg");
  loader.request("fourth.jpg");
  decoder->release();
  ASSERT_TRUE(channel->wait_for_count(2));
  EXPECT_EQ(channel->paths(), (std::vector<std::string>{"first.jpg", "fourth.jpg"}));
  EXPECT_EQ(decoder->started_paths(), (std::vector<std::string>{"first.jpg", "fourth.jpg"}));

  // A failed decode is reported as none and the loader goes on serving.
  loader.request("bad.jpg");
  ASSERT_TRUE(channel->wait_for_count(3));
  loader.request("last.jpg");
  ASSERT_TRUE(channel->wait_for_count(4));
  std::lock_guard<std::mutex> lock(channel->mutex);
  EXPECT_EQ(channel->results[2].path, "bad.jpg");
  EXPECT_FALSE(channel->results[2].preview.has_value());
  EXPECT_TRUE(channel->results[3].preview.has_value());
}

TEST(ThumbnailLoader, StopDuringADecodeReturnsAtOnceAndDiscardsTheResult) {
  auto channel = std::make_shared<Channel>();
  auto decoder = std::make_shared<ScriptedDecoder>();
  decoder->held = "slow.heic";
  std::weak_ptr<ScriptedDecoder> watch = decoder;
  {
    ThumbnailLoader loader(posting_to(channel), decoding_with(decoder));
    loader.request("slow.heic");
    ASSERT_TRUE(decoder->wait_started("slow.heic"));
    loader.request("pending.jpg");
    loader.stop();  // returns while the decode is still held
    loader.request("after-stop.jpg");
  }
  decoder->release();
  ASSERT_TRUE(decoder->wait_finished("slow.heic"));
  decoder.reset();
  ASSERT_TRUE(wait_released(watch)) << "the photo-preview thread did not end";
  EXPECT_TRUE(channel->paths().empty());
}

// Closing the window stops the loader, and a preview being decoded then ends at once: its decode
// child, which would otherwise wait an hour, is killed, and the photo-preview thread ends without a
// result.
TEST(ThumbnailLoader, StopEndsTheDecodeChildOfAPreviewUnderWay) {
  vips_runtime::ensure_started();
  test_support::ScratchDir dir("varnelo-loader");
  picture_fixtures::save_jpeg(picture_fixtures::quadrant_picture(640, 480, {0, 0, 255}, {255, 0, 0}).get(),
                              dir / "IMG_0001.JPG");
  std::atomic<int> decodes{0};
  photo::set_decode_hook_for_testing([&decodes](photo::RequestKind, std::string_view) {
    ++decodes;
    return photo::TestOnlyRequest{photo::TestOnlyAction::hang,
                                  photo::DecodeLimits{photo::kPreviewLimits.memory_bytes, 3, 3600.0}};
  });
  const core::ScopeExit no_hook([] { photo::set_decode_hook_for_testing({}); });
  auto channel = std::make_shared<Channel>();
  const int children_before = device_test::count_children();
  {
    ThumbnailLoader loader(posting_to(channel));
    loader.request(dir / "IMG_0001.JPG");
    const auto until = Clock::now() + kDeadline;
    while (decodes.load() == 0 || device_test::count_children() == children_before) {
      ASSERT_LT(Clock::now(), until) << "no decode child started";
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    loader.stop();
  }
  const auto until = Clock::now() + kDeadline;
  while (device_test::count_children() != children_before) {
    if (Clock::now() > until) core::end_all_children();  // lets the thread end, to fail below
    ASSERT_LT(Clock::now(), until + std::chrono::seconds(5)) << "the decode child outlived the stop";
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(channel->paths().empty());
}

TEST(ThumbnailLoader, StartsNoThreadBeforeTheFirstRequestNorAfterStop) {
  auto channel = std::make_shared<Channel>();
  auto decoder = std::make_shared<ScriptedDecoder>();
  std::weak_ptr<ScriptedDecoder> watch = decoder;
  {
    ThumbnailLoader loader(posting_to(channel), decoding_with(decoder));
    decoder.reset();
    loader.stop();
    loader.request("ignored.jpg");
  }
  // No thread ever held the state: it is gone with the loader.
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(channel->paths().empty());
}

// A callback already under way when the receiver stops the loader and goes away still completes, into
// the channel it shares; the receiver's own object is never touched.
TEST(ThumbnailLoader, AResultCrossingAStopLandsInTheSharedChannel) {
  auto channel = std::make_shared<Channel>();
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool in_callback = false, go_on = false;
  {
    ThumbnailLoader loader(
        [&, channel](const std::string& path, std::optional<Picture> preview) {
          std::unique_lock<std::mutex> lock(gate_mutex);
          in_callback = true;
          gate.notify_all();
          gate.wait(lock, [&] { return go_on; });
          channel->post(path, std::move(preview));
        },
        [](const std::string&) { return Picture{1, 1, {0, 0, 0}}; });
    loader.request("saved.jpg");
    std::unique_lock<std::mutex> lock(gate_mutex);
    ASSERT_TRUE(gate.wait_until(lock, Clock::now() + kDeadline, [&] { return in_callback; }));
    loader.stop();
  }
  std::weak_ptr<Channel> alive = channel;
  channel.reset();  // the receiver is gone; only the callback still holds the channel
  {
    std::lock_guard<std::mutex> lock(gate_mutex);
    go_on = true;
  }
  gate.notify_all();
  const auto until = Clock::now() + kDeadline;
  while (!alive.expired() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(alive.expired()) << "the thread kept the channel after its last callback";
}

}  // namespace
