// libheif, loaded at run time on first use: only a decode child loads it (nor do the program's start
// and its device child load the codecs it pulls in). <libheif/heif.h> is included for the types and constants only; the
// functions are reached through HeifLibrary's pointers.
#pragma once

#include <libheif/heif.h>

namespace photo {

// The file libheif is loaded from.
#ifdef _WIN32
inline constexpr const char* kHeifLibraryFile = "libheif.dll";
#else
inline constexpr const char* kHeifLibraryFile = "libheif.so.1";
#endif

// Every libheif function the program calls.
#define VARNELO_HEIF_FUNCTIONS(X)                      \
  X(heif_init)                                         \
  X(heif_get_version)                                  \
  X(heif_have_decoder_for_format)                      \
  X(heif_check_filetype)                               \
  X(heif_context_alloc)                                \
  X(heif_context_free)                                 \
  X(heif_context_read_from_memory_without_copy)       \
  X(heif_context_get_primary_image_handle)             \
  X(heif_context_set_maximum_image_size_limit)         \
  X(heif_decoding_options_alloc)                       \
  X(heif_decoding_options_free)                        \
  X(heif_decode_image)                                 \
  X(heif_image_handle_release)                         \
  X(heif_image_handle_get_width)                       \
  X(heif_image_handle_get_height)                      \
  X(heif_image_handle_get_ispe_width)                  \
  X(heif_image_handle_get_ispe_height)                 \
  X(heif_image_handle_get_list_of_metadata_block_IDs)  \
  X(heif_image_handle_get_metadata_size)               \
  X(heif_image_handle_get_metadata)                    \
  X(heif_image_handle_get_raw_color_profile_size)      \
  X(heif_image_handle_get_raw_color_profile)           \
  X(heif_image_release)                                \
  X(heif_image_get_plane_readonly)                     \
  X(heif_image_get_width)                              \
  X(heif_image_get_height)                             \
  X(heif_image_get_chroma_format)                      \
  X(heif_image_get_bits_per_pixel_range)

// The loaded functions, each a pointer of the function's own type, under the function's own name.
struct HeifLibrary {
#define VARNELO_HEIF_POINTER(name) decltype(&::name) name = nullptr;
  VARNELO_HEIF_FUNCTIONS(VARNELO_HEIF_POINTER)
#undef VARNELO_HEIF_POINTER
};

// Loads libheif once per process, from whichever thread comes first (it is never unloaded). Throws
// DecodeFailure FailureCode::heif_library ("The HEIF codec could not be loaded. libheif.so.1 is
// missing or cannot be used.", the loader's words its cause) when it cannot; a later call tries again.
const HeifLibrary& heif_library();

}  // namespace photo
