// A body on queue 1001, as any local process may send it: taken by GUICtrl_Thread's own pass
// and acted on (window start, user event, dialog reset), then the pass that finds the queue
// empty. Queues, sleeps and thread starts are stand-ins (device_stubs.h): a window code ends
// in the reported creation failure.
#include <SDL.h>

#include "Gui/GuiCtrl.h"
#include "Msg/msg_queue.h"
#include "device_stubs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool sdl = SDL_Init(SDL_INIT_VIDEO) == 0;
  (void)sdl;
  FuzzStubbed stubbed;
  fuzz_inbox_put(data, size);
  gui_pass(MSG_KEY_GUI_CTRL);
  gui_pass(MSG_KEY_GUI_CTRL);
  SDL_Event ev;
  while (SDL_PollEvent(&ev)) {
  }
  return 0;
}
