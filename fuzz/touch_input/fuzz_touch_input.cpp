// Key, touch and user events as the live view's loop takes them from SDL's queue. Each
// 12-byte record is one event: byte 0 its kind (0 key down, 1 key up, 2 touch down, 3 touch
// up, 4 quit, else a user event), bytes 4..7 the user-event code, 8..9 and 10..11 its data
// words (signed). Queues, programs, sleeps and thread starts are stand-ins (device_stubs.h).
#include <SDL.h>

#include <cstring>

#include "Gui/Dialog.h"
#include "Gui/LiveView.h"
#include "fuzz_accept.h"
#include "Gui/gui_link.h"
#include "device_stubs.h"

namespace {

SDL_Event event_of(const uint8_t* p) {
  SDL_Event ev;
  std::memset(&ev, 0, sizeof ev);
  static constexpr Uint8 kTypes[] = {SDL_KEYDOWN, SDL_KEYUP, SDL_MOUSEBUTTONDOWN, SDL_MOUSEBUTTONUP,
                                     SDL_QUIT};
  ev.type = p[0] < 5 ? kTypes[p[0]] : Uint8(SDL_USEREVENT);
  int32_t code;
  std::memcpy(&code, p + 4, 4);
  const auto d1 = int16_t(p[8] | p[9] << 8);
  const auto d2 = int16_t(p[10] | p[11] << 8);
  ev.user.code = code;
  ev.user.data1 = reinterpret_cast<void*>(intptr_t(d1));
  ev.user.data2 = reinterpret_cast<void*>(intptr_t(d2));
  return ev;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool sdl = SDL_Init(SDL_INIT_VIDEO) == 0;
  (void)sdl;
  FuzzStubbed stubbed;
  guiLink = GuiLink{};
  ResetDlgState();
  preview_popup_type = 0;
  std::memset(&liveManager.mCrnStatus, 0, sizeof liveManager.mCrnStatus);
  liveManager.mCrnStatus.mRunning = 1;
  for (size_t i = 0; i + 12 <= size; i += 12) {
    if (!Preview_HandleEvent(event_of(data + i))) break;
    fuzz_accepted();
    Refresh_Preview();
  }
  SDL_Event ev;
  while (SDL_PollEvent(&ev)) {
  }
  return 0;
}
