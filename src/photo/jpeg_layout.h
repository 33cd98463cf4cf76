// What a JPEG file's markers say, read straight from its bytes before any decoder sees them, by one
// bounded walk over its markers.
//
// The preview reads the cost of decoding a picture from it: libjpeg decodes a progressive (or
// otherwise multi-scan) picture into one buffer of coefficients for the whole picture, allocated at
// full size whatever scale the decode asks for, and makes one pass over it for every scan: a file of a
// few hundred kilobytes can ask for gigabytes, or a thousand scans of nothing but end-of-band runs.
// The program reads the frame of a JPEG copy that a decode child made as its bytes arrive, to see that
// they are the picture it asked for without decoding them. Pure reading; safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace photo {

struct JpegLayout {
  // Start-of-scan markers before the end of the picture (or of the data).
  uint64_t scans = 0;
  // What libjpeg allocates for the whole picture's coefficients: 0 when it decodes a row of blocks at
  // a time (one scan holding every component, not progressive).
  uint64_t coefficient_bytes = 0;
};

// Walks the markers of `file` the way libjpeg reads them (segments by their lengths, entropy-coded
// data up to the next marker) until the end-of-picture marker or the end of the data; a damaged
// structure ends the walk with what was read so far (the decoder refuses such a file itself).
JpegLayout read_jpeg_layout(std::string_view file);

// The same walk over bytes that arrive in pieces of any size, keeping of them no more than the first
// bytes of one marker segment.
class JpegMarkerWalk {
 public:
  struct Sampling {
    uint64_t h = 1;
    uint64_t v = 1;
  };
  // What the walk has read so far.
  struct Found {
    bool started = false;     // the data began with the start-of-picture marker
    bool broken = false;      // it did not, a segment's length was less than 2, or a second start came
    bool ended = false;       // the end-of-picture marker came
    uint64_t after_end = 0;   // bytes after the end-of-picture marker
    uint64_t frames = 0;      // start-of-frame segments (each of a kind libjpeg reads a frame from)
    uint8_t frame_marker = 0; // the last frame's marker (0xC0 baseline, 0xC2 progressive, ...)
    uint64_t width = 0;       // the last frame's size and components
    uint64_t height = 0;
    std::vector<Sampling> components;
    uint64_t scans = 0;       // start-of-scan segments
    bool first_scan_partial = false;  // the first scan leaves out a component
  };

  void feed(std::string_view bytes);
  const Found& found() const { return found_; }

 private:
  enum class State { start, seek, marker, length, payload, done };
  void segment_read(uint8_t marker);

  State state_ = State::start;
  Found found_;
  uint8_t marker_ = 0;
  std::string held_;        // the signature, a length's bytes or a segment's first bytes
  uint64_t payload_left_ = 0;
};

}  // namespace photo
