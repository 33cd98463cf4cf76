// Photo images: made, filled with Tk_PhotoPutBlock and deleted on the window thread.
#include <tk.h>

#include <cstdio>
#include <limits>

#include "window/tk/state.h"

namespace tk {

namespace {

// Looks the image up by name on each use instead of keeping the handle, since a script can delete
// the image at any time and a stored handle would then dangle.
Tk_PhotoHandle find(Tcl_Interp* interp, const std::string& name) {
  Tk_PhotoHandle handle = Tk_FindPhoto(interp, name.c_str());
  if (handle == nullptr) throw Error("image \"" + name + "\" doesn't exist");
  return handle;
}

}  // namespace

// The number comes from the interpreter's shared state, so no two photos of one interpreter get
// the same name; the first is "::varnelo::photo1". A negative size is taken as 0. If the creation
// fails, the exception leaves before a Photo exists, so there is no image to delete.
Photo::Photo(Interp& interp, int width, int height) {
  interp.check_thread();
  name_ = "::varnelo::photo" + std::to_string(interp.state_->next_photo++);
  std::string w = std::to_string(width < 0 ? 0 : width);
  std::string h = std::to_string(height < 0 ? 0 : height);
  eval_words(interp.raw(), {"image", "create", "photo", name_.c_str(), "-width", w.c_str(), "-height", h.c_str()});
  state_ = interp.state_;
}

Photo::Photo(Photo&& other) noexcept : state_(std::move(other.state_)), name_(std::move(other.name_)) {
  // A moved-from string may still hold text. Clearing it makes the source test false and its
  // reset() return early, so the image keeps a single owner.
  other.name_.clear();
}

Photo& Photo::operator=(Photo&& other) noexcept {
  if (this != &other) {
    // Deletes the image held so far before its name is overwritten; afterwards nothing would know
    // which image to delete.
    reset();
    state_ = std::move(other.state_);
    name_ = std::move(other.name_);
    other.name_.clear();
  }
  return *this;
}

Photo::~Photo() { reset(); }

void Photo::reset() noexcept {
  if (name_.empty()) return;
  std::string name = std::move(name_);
  // The object is emptied before anything that can fail, so a second reset() does nothing
  // whichever way this one ends.
  name_.clear();
  std::shared_ptr<Interp::State> state = std::move(state_);
  if (!state || state->interp == nullptr) return;  // the interpreter took its images with it
  if (std::this_thread::get_id() != state->owner) {
    // Tk is not thread-safe: touching it from here could corrupt it, so the image is left behind.
    std::fprintf(stderr, "tk: photo %s released off the window thread; leaking it\n", name.c_str());
    return;
  }
  try {
    // The command fails, for instance, when a script has already deleted the image. This function
    // is noexcept and also runs from the destructor, so the exception must end here.
    eval_words(state->interp, {"image", "delete", name.c_str()});
  } catch (...) {
  }
}

void Photo::put(const PixelView& pixels) {
  if (!state_ || state_->interp == nullptr) throw Error("photo has no interpreter");
  state_->check_thread();
  if (pixels.channels != 3 && pixels.channels != 4) throw std::invalid_argument("photo pixels must be RGB or RGBA");
  if (pixels.width < 0 || pixels.height < 0) throw std::invalid_argument("negative photo size");
  // Computed in 64 bits because width * channels can exceed an int: 1000000000 RGBA pixels need
  // 4000000000 bytes a row.
  long long row = static_cast<long long>(pixels.width) * pixels.channels;
  long long stride = pixels.stride == 0 ? row : pixels.stride;
  // Rows may be padded but not overlap, and Tk's pitch is an int. For 100 RGB pixels a row is 300
  // bytes: stride 0 becomes 300, 304 passes and 299 is refused.
  if (stride < row || stride > std::numeric_limits<int>::max()) throw std::invalid_argument("bad photo row stride");
  if (pixels.data == nullptr && pixels.width > 0 && pixels.height > 0) {
    throw std::invalid_argument("photo pixels missing");
  }
  Tcl_Interp* interp = state_->interp;
  Tk_PhotoHandle handle = find(interp, name_);
  // Wipes the old pixels first, so an empty view, which returns below before any block is put,
  // doesn't leave the former picture showing.
  Tk_PhotoBlank(handle);
  if (Tk_PhotoSetSize(interp, handle, pixels.width, pixels.height) != TCL_OK) throw_result(interp);
  if (pixels.width == 0 || pixels.height == 0) return;
  Tk_PhotoImageBlock block{};
  block.pixelPtr = const_cast<unsigned char*>(pixels.data);
  block.width = pixels.width;
  block.height = pixels.height;
  block.pitch = static_cast<int>(stride);
  block.pixelSize = pixels.channels;
  block.offset[0] = 0;
  block.offset[1] = 1;
  block.offset[2] = 2;
  // An alpha offset outside the pixel means "opaque": RGB pixels get 3 here.
  block.offset[3] = pixels.channels == 4 ? 3 : pixels.channels;
  // COMPOSITE_SET overwrites the stored pixels, alpha included, instead of blending with them. Tk
  // copies the block, so the caller's pixels need to live only until this returns.
  if (Tk_PhotoPutBlock(interp, handle, &block, 0, 0, pixels.width, pixels.height, TK_PHOTO_COMPOSITE_SET) !=
      TCL_OK) {
    throw_result(interp);
  }
}

std::pair<int, int> Photo::size() const {
  // Tested before the thread check, so a Photo without an interpreter answers (0, 0) on any
  // thread.
  if (!state_ || state_->interp == nullptr) return {0, 0};
  state_->check_thread();
  int w = 0, h = 0;
  Tk_PhotoGetSize(find(state_->interp, name_), &w, &h);
  return {w, h};
}

}  // namespace tk
