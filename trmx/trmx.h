// trmx: rebuilds the header of a recording cut off by a power loss, from a scan of its
// media data. The only entry is trmx_mp4_recover; all state is static, so calls must never
// overlap (the boot-time file check is the one caller).
#pragma once

#include <cstdint>

// The caller's description of the recording. The caller fills it from the current recording
// settings; where the file's own header is still readable, the codec, parameter sets and
// picture size found there win over profile, width and height below, and its audio track
// (none, PCM or AAC) tells the scan what lies between the pictures.
struct trmx_recover_params {
  int32_t header_size;  // header region in bytes; the mdat head sits here; at most 0x100000
  int32_t profile;      // H.264 profile: 66 (Baseline) or 100 (High)
  int32_t width;        // 1920 or 2560
  int32_t height;       // 1080 or 1440 (each tested alone: 2560 x 1080 passes)
  int32_t frame_rate;   // frames per second; 0 or less falls back to 15
  int32_t gop;          // key-frame interval; kept, not used
};
static_assert(sizeof(trmx_recover_params) == 24);

using trmx_recover_result = int;
constexpr trmx_recover_result TRMX_RECOVER_PARTIAL = 2;  // header rebuilt; part of the media
                                                         // data could not be indexed and was
                                                         // left in place (said in the log and
                                                         // in the header's "free" box)
constexpr trmx_recover_result TRMX_RECOVER_OK = 1;       // header rebuilt over all media data
constexpr trmx_recover_result TRMX_RECOVER_NORMAL = 0;   // finished file, left untouched
constexpr trmx_recover_result TRMX_RECOVER_NO_FILE = -1; // no path, not found, not reopened
constexpr trmx_recover_result TRMX_RECOVER_FAILED = -2;  // not repairable or the repair failed
constexpr trmx_recover_result TRMX_RECOVER_BAD_PARAMS = -3;

// Repairs the recording at path in place. 1 and 2 leave a playable file whose media data are
// untouched (2: some of them are not indexed); 0 leaves a finished file as it was; -1, -2
// and -3 leave the file unchanged, except a header write that failed halfway (-2).
trmx_recover_result trmx_mp4_recover(const char* path, const trmx_recover_params* params);
// The same for a file whose media data box is finished but whose header does not describe it
// (a cut that left the trailer's box size on the card but not its tables): the header is
// rebuilt from the media data up to the box's end, where trmx_mp4_recover would answer 0 and
// leave it broken. What follows the media data stays. Results as above; never 0.
trmx_recover_result trmx_mp4_rebuild(const char* path, const trmx_recover_params* params);
