// SDL set-up of start-up: the window threads use SDL's event queue only; SDL_image and SDL_ttf
// are only initialised. No failure here stops the start-up.
#include <SDL.h>
#include <SDL_image.h>
#include <SDL_ttf.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "Startup/Startup.h"

void InitSDL() {
  std::printf("=== SDL Iint === ");
  // The device's environment; a value already set (the dummy video driver of the simulated
  // device) is kept.
  setenv("SDL_FBDEV", "/dev/fb0", 0);
  setenv("SDL_VIDEODRIVER", "fbcon", 0);
  setenv("SDL_NOMOUSE", "1", 0);
  setenv("SDL_NOKBD", "1", 0);
  setenv("SDL_MOUSEDRV", "TSLIB", 0);
  setenv("TSLIB_TSDEVICE", "/dev/input/event0", 0);
  // Video alone starts the event queue. SDL 1.2's timer and event threads would each wake
  // every millisecond for the life of the process: nothing here uses SDL timers, and without
  // the event thread SDL_PollEvent in the window thread reads the input devices itself.
  if (SDL_Init(SDL_INIT_VIDEO) < 0) {
    std::fprintf(stderr, "Couldn't initialize SDL: %s\n", SDL_GetError());
    return;
  }
  SDL_ShowCursor(SDL_DISABLE);
  if ((IMG_Init(IMG_INIT_PNG) & IMG_INIT_PNG) == 0)
    std::printf("SDL_image could not initialize! SDL_image Error: %s\n", IMG_GetError());
  if (TTF_Init() == -1) std::printf("SDL ttf init failed >> %s\n", TTF_GetError());
}

static std::atomic<int> inputBlock;

void SetInputBlock(int value) {
  if (inputBlock == 1 && value == 0) {
    SDL_EventState(SDL_MOUSEBUTTONDOWN, SDL_ENABLE);
    SDL_EventState(SDL_MOUSEBUTTONUP, SDL_ENABLE);
    SDL_EventState(SDL_KEYDOWN, SDL_ENABLE);
    SDL_EventState(SDL_KEYUP, SDL_ENABLE);
  }
  inputBlock = value != 0 ? 1 : 0;
}

int GetInputBlock() { return inputBlock; }
