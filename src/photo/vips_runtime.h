// The process's one start of libvips, shared by every module that draws or decodes pictures with it.
//
// libvips (with glib and gobject beneath it) is not linked into the program: it is loaded at run time,
// on first use, and its functions are reached through Library's pointers. The program's start and its
// device child therefore do not pay for loading its hundred or so libraries; <vips/vips.h> is included
// for the types and constants only.
//
// ensure_started() loads libvips and runs vips_init once per process, from whichever thread comes
// first; later and concurrent callers return once that start has finished. It also fixes two
// process-wide settings:
//  - loaders that libvips marks untrusted are blocked (vips_block_untrusted_set), since the photos
//    come from a phone;
//  - the operation cache is off: each picture is made once, and a cached operation would keep its
//    source file open and its pixels in memory after the caller has let go of them.
// Throws core::RuntimeError ("The image library could not start. " and the loader's or libvips' own
// words) when libvips cannot be loaded or started; a later call tries again.
//
// A thread of ours that used libvips calls thread_finished() before it ends, so that libvips frees
// the buffers it keeps per thread; it does nothing while libvips has not started.
//
// vips_init changes the environment unless it finds its variables set: VIPSHOME (its install prefix,
// which it guesses and then sets) and, when VIPS_INFO or IM_INFO asks for its messages,
// G_MESSAGES_DEBUG (it adds its log domain "VIPS"). A setenv while another thread reads the
// environment (the toolkit's start, the presence query, a program being started) is a data race in
// glibc, and libvips starts on a thread of its own. settle_environment() sets both beforehand, to
// the values vips_init would set, so that its start leaves the environment as it is. The program
// calls it on its main thread before the first thread starts; nothing else may change the
// environment after that. VIPSHOME is set to the prefix libvips was built with, which vips_init
// chooses itself whenever its modules lie in the library folder of that build (the system's
// libvips); elsewhere it would look for a program named like ours, which says nothing about where
// libvips lies. A VIPSHOME already set is kept, as vips_init keeps it. Nothing on Windows.
#pragma once

#include <vips/vips.h>
#include <vips/vector.h>

namespace vips_runtime {

// The file libvips is loaded from.
#ifdef _WIN32
inline constexpr const char* kLibraryFile = "libvips-42.dll";
#else
inline constexpr const char* kLibraryFile = "libvips.so.42";
#endif

// Every libvips, gobject and glib function the program calls.
#define VARNELO_VIPS_FUNCTIONS(X)                                                                       \
  X(vips_init)                                                                                          \
  X(vips_version)                                                                                       \
  X(vips_block_untrusted_set)                                                                           \
  X(vips_cache_set_max)                                                                                 \
  X(vips_concurrency_set)                                                                               \
  X(vips_vector_set_enabled)                                                                            \
  X(vips_thread_shutdown)                                                                               \
  X(vips_error_buffer)                                                                                  \
  X(vips_error_buffer_copy)                                                                             \
  X(vips_error_clear)                                                                                   \
  X(vips_format_sizeof_unsafe)                                                                          \
  X(vips_image_new_from_file)                                                                           \
  X(vips_image_new_from_memory_copy)                                                                    \
  X(vips_image_write_to_memory)                                                                         \
  X(vips_image_get_width)                                                                               \
  X(vips_image_get_height)                                                                              \
  X(vips_image_get_bands)                                                                               \
  X(vips_image_get_format)                                                                              \
  X(vips_image_get_orientation_swap)                                                                    \
  X(vips_image_hasalpha)                                                                                \
  X(vips_region_new)                                                                                    \
  X(vips_region_prepare)                                                                                \
  X(vips_source_new_from_memory)                                                                        \
  X(vips_foreign_find_load_source)                                                                      \
  X(vips_jpegload_source)                                                                               \
  X(vips_pngload_source)                                                                                \
  X(vips_heifload_source)                                                                               \
  X(vips_pngsave)                                                                                       \
  X(vips_autorot)                                                                                       \
  X(vips_bandjoin_const1)                                                                               \
  X(vips_cast)                                                                                          \
  X(vips_cast_uchar)                                                                                    \
  X(vips_colourspace)                                                                                   \
  X(vips_embed)                                                                                         \
  X(vips_extract_area)                                                                                  \
  X(vips_extract_band)                                                                                  \
  X(vips_premultiply)                                                                                   \
  X(vips_unpremultiply)                                                                                 \
  X(vips_reduce)                                                                                        \
  X(vips_resize)                                                                                        \
  X(vips_round)                                                                                         \
  X(g_object_unref)                                                                                     \
  X(g_free)

// The loaded functions, each a pointer of the function's own type (variadic ones included), under the
// function's own name: library.vips_resize(in, &out, scale, "kernel", VIPS_KERNEL_LANCZOS3, nullptr).
struct Library {
#define VARNELO_VIPS_POINTER(name) decltype(&::name) name = nullptr;
  VARNELO_VIPS_FUNCTIONS(VARNELO_VIPS_POINTER)
#undef VARNELO_VIPS_POINTER
};

// Returns the started library's functions; once libvips has started, without taking a lock.
const Library& ensure_started();
void thread_finished();
void settle_environment();

}  // namespace vips_runtime
