// ThumbnailLoader: one "photo-preview" thread per loader, one pending path, the latest request winning.
#include <condition_variable>
#include <mutex>
#include <utility>

#include "core/threads.h"
#include "window/services/thumbnails.h"

namespace thumbnails {

// Shared by the loader object and its thread, so the thread may outlive the loader.
struct ThumbnailLoader::State {
  State(Callback callback_in, Decoder decoder_in)
      : callback(std::move(callback_in)), decoder(std::move(decoder_in)) {}

  const Callback callback;
  const Decoder decoder;
  // Ends the decode under way when the loader stops.
  const photo::DecodeStopPtr decode_stop = std::make_shared<photo::DecodeStop>();

  // Guarded by mutex; `wake` signals a new pending path or the stop.
  std::mutex mutex;
  std::condition_variable wake;
  std::optional<std::string> path;  // the one pending request
  bool stopped = false;             // for good once stop() has run
  bool thread_started = false;      // the thread is started once and never replaced
};

ThumbnailLoader::ThumbnailLoader(Callback callback, Decoder decoder)
    : state_(std::make_shared<State>(std::move(callback), std::move(decoder))) {}

ThumbnailLoader::~ThumbnailLoader() { stop(); }

void ThumbnailLoader::request(const std::string& path) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  if (state_->stopped) return;
  state_->path = path;  // a path still pending is replaced and gets no callback
  if (!state_->thread_started) {
    core::start_thread("photo-preview", [state = state_] { run(state); }).detach();
    state_->thread_started = true;
  }
  lock.unlock();
  state_->wake.notify_one();
}

void ThumbnailLoader::stop() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopped = true;
    state_->path.reset();
  }
  state_->decode_stop->stop();
  state_->wake.notify_one();
}

void ThumbnailLoader::run(const std::shared_ptr<State>& state) {
  for (;;) {
    std::string path;
    {
      std::unique_lock<std::mutex> lock(state->mutex);
      state->wake.wait(lock, [&] { return state->stopped || state->path.has_value(); });
      if (state->stopped) return;
      path = std::move(*state->path);
      state->path.reset();
    }
    std::optional<Picture> preview;
    try {
      preview = state->decoder ? state->decoder(path) : load_thumbnail(path, kPreviewBox, kMaxPreviewPixels, state->decode_stop);
    } catch (...) {
      preview.reset();  // every failure of a decode shows as no preview
    }
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      if (state->stopped) return;  // a stop overtook this decode: its picture is discarded
    }
    if (state->callback) state->callback(path, std::move(preview));
  }
}

}  // namespace thumbnails
