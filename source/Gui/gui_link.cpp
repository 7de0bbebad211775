// The link table of the window and key unit.
#include "Gui/gui_link.h"

GuiLink guiLink;

int gui_prompt(unsigned id) { return guiLink.playVoice ? guiLink.playVoice(id) : -1; }

bool gui_dozing() { return guiLink.dozeMode && guiLink.dozeMode() == 1; }
