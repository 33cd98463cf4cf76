// The process's one start of libvips, shared by every module that draws or decodes pictures with it.
//
// ensure_started() runs vips_init once per process, from whichever thread comes first; later and
// concurrent callers return once that start has finished. It also fixes two process-wide settings:
//  - loaders that libvips marks untrusted are blocked (vips_block_untrusted_set), since the photos
//    come from a phone;
//  - the operation cache is off: each picture is made once, and a cached operation would keep its
//    source file open and its pixels in memory after the caller has let go of them.
// Throws core::RuntimeError when libvips cannot start; a later call tries again.
//
// A thread of ours that used libvips calls thread_finished() before it ends, so that libvips frees
// the buffers it keeps per thread; it does nothing while libvips has not started.
#pragma once

namespace vips_runtime {

void ensure_started();
void thread_finished();

}  // namespace vips_runtime
