// The link table of the window and key unit.
#include "Gui/gui_link.h"

#include <ctime>

GuiLink guiLink;

int gui_prompt(unsigned id) { return guiLink.playVoice ? guiLink.playVoice(id) : -1; }

bool gui_dozing() { return guiLink.dozeMode && guiLink.dozeMode() == 1; }

int64_t gui_now_ms() {
  if (guiLink.nowMs) return guiLink.nowMs();
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}
