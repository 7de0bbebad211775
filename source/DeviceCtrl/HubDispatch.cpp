// Which of the hub's handlers takes each identifier of queue 1000. The hub routes by this table
// alone: an identifier it does not list is dropped, whatever a handler's switch would do with it.
#include "DeviceCtrl/hub_dispatch.h"

#include <array>
#include <cstddef>
#include <initializer_list>

namespace {

constexpr int kIdCount = 700;  // identifiers 0..699 cover queue 1000's 1..228 and 600..687

struct Range {
  int first, last;
};

// Identifiers written as the handlers' groups list them: single ids and closed ranges.
constexpr std::initializer_list<Range> kCore = {
    {1, 1}, {87, 87}, {134, 134}, {186, 186}, {228, 228}};
constexpr std::initializer_list<Range> kRecord = {
    {32, 33},   {38, 39},   {60, 65},   {76, 77},   {97, 100},  {103, 104}, {106, 107},
    {111, 113}, {127, 129}, {139, 139}, {142, 142}, {196, 196}, {198, 201}, {214, 214},
    {608, 608}, {610, 610}, {625, 626}, {634, 635}, {644, 644}, {646, 646}, {648, 648},
    {653, 653}, {659, 661}, {663, 666}, {668, 668}, {672, 672}, {681, 681}, {687, 687}};
constexpr std::initializer_list<Range> kPower = {
    {57, 57},   {59, 59},   {83, 86},   {88, 90},   {120, 122}, {125, 126}, {132, 132},
    {136, 136}, {138, 138}, {141, 141}, {145, 145}, {210, 210}, {212, 212}};
constexpr std::initializer_list<Range> kEvent = {{66, 68},   {70, 75},   {124, 124}, {148, 148},
                                                 {150, 151}, {153, 154}, {209, 209}};
constexpr std::initializer_list<Range> kDisplay = {
    {3, 22},    {24, 29},   {34, 37},   {40, 44},   {46, 50},   {52, 56},   {58, 58},
    {78, 82},   {91, 92},   {94, 96},   {105, 105}, {108, 108}, {116, 119}, {123, 123},
    {135, 135}, {146, 147}, {191, 192}, {194, 195}, {203, 208}, {211, 211}, {213, 213},
    {216, 217}};
// The app's requests the hub relays. 184 and 185 are not among them: whatever arrives with
// those identifiers is dropped like any other identifier the hub does not handle.
constexpr std::initializer_list<Range> kWeb = {{155, 183}};
constexpr std::initializer_list<Range> kCloud = {{218, 227}};

using Table = std::array<HubHandler, kIdCount>;

constexpr Table build() {
  Table t{};
  auto put = [&t](std::initializer_list<Range> ranges, HubHandler h) {
    for (const Range& r : ranges)
      for (int id = r.first; id <= r.last; ++id) t[static_cast<std::size_t>(id)] = h;
  };
  put(kCore, HubHandler::Core);
  put(kRecord, HubHandler::Record);
  put(kPower, HubHandler::Power);
  put(kEvent, HubHandler::Event);
  put(kDisplay, HubHandler::Display);
  put(kWeb, HubHandler::Web);
  put(kCloud, HubHandler::Cloud);
  return t;
}

// Each identifier belongs to one group only: a second claim would silently move it.
constexpr bool disjoint() {
  int claims[kIdCount] = {};
  for (auto group : {kCore, kRecord, kPower, kEvent, kDisplay, kWeb, kCloud})
    for (const Range& r : group)
      for (int id = r.first; id <= r.last; ++id) ++claims[id];
  for (int c : claims)
    if (c > 1) return false;
  return true;
}
static_assert(disjoint(), "an identifier is listed in two handler groups");

constexpr Table kTable = build();

}  // namespace

HubHandler hub_handler_of(int msg_id) {
  if (msg_id < 0 || msg_id >= kIdCount) return HubHandler::None;
  return kTable[static_cast<std::size_t>(msg_id)];
}

const char* hub_handler_name(HubHandler h) {
  switch (h) {
    case HubHandler::Core: return "core";
    case HubHandler::Record: return "record";
    case HubHandler::Power: return "power";
    case HubHandler::Event: return "event";
    case HubHandler::Display: return "display";
    case HubHandler::Web: return "web";
    case HubHandler::Cloud: return "cloud";
    case HubHandler::None: break;
  }
  return "none";
}

int hub_handler_id_limit() { return kIdCount; }
