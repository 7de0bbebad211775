// Battery-pack line decoder. The rules run on three symbol buffers: the parking and driving
// start-pattern buffers and the bit buffer. A check at an edge counts the buffer's entries
// 0 to index - 1; entry 0 keeps the symbol written while the index was 0 (the idle level,
// or in the bit buffer the falling edge of the bit).
#include "Power/BatteryLine.h"

#include <time.h>

#include <cstring>
#include <mutex>

#include "Power/power_state.h"
#include "dashcam/log.h"

// Decodes a slow pulse code from samples of one line. battery_line_step turns the previous and
// current level into a symbol, stores it in three buffers, then runs either both start-pattern
// rule sets or the bit decoder, depending on `decoding`. A matched pattern switches to decoding;
// the 32nd bit or a line without edges switches back. A decoder must go through battery_line_reset
// before its first step and has no lock of its own, while the accepted record is shared through
// the mutex behind GetAuxGuiInfo and SetAuxGuiInfo.
BatteryRecord BatterInfo;
std::atomic<uint8_t> battery_transmission;

namespace {

std::mutex aux_lock;
BatteryRecord aux_info;  // AuxGuiInfo

// An edge counts with the level it leads to, so a fall is already low.
bool is_low(int s) { return s == SYM_LOW || s == SYM_FALL; }
bool is_high(int s) { return s == SYM_HIGH || s == SYM_RISE; }
bool is_level(int s) { return s == SYM_LOW || s == SYM_HIGH; }

template <typename Pred>
int count(const int* buf, int index, Pred pred) {
  int n = 0;
  // The index is exclusive: the symbol just written at buf[index] is left out.
  for (int i = 0; i < index && i < BATTERY_BUF_SIZE; ++i) n += pred(buf[i]);
  return n;
}

void clear_word(BatteryLineDecoder* d) {
  d->bit_count = 0;
  d->word = 0;
  battery_transmission = 0;
}

// The falling edge that completes a start pattern also opens the first bit, so B restarts at 1 and
// the next low samples already belong to that bit.
void start_decoding(BatteryLineDecoder* d) {
  d->B = 1;
  d->bit_count = 0;
  d->word = 0;
  battery_transmission = 1;
  d->decoding = true;
}

// With a high entry 0, this accepts 10 to 13 low samples after a fall, then 4 to 6 high samples
// after the rise, closed by another fall. It runs before driving_rules, which sets fall_seen on
// each fall, so the flag still tells of an earlier fall here.
void parking_rules(BatteryLineDecoder* d, int s) {
  int& P = d->P;
  if (is_level(s)) {
    // After an edge P is 1, so 19 level samples bring it to 20 and the next one gives up: 20
    // samples of 50 ms, one second without an edge.
    if (P <= 19) {
      ++P;
    } else if (s == SYM_LOW) {
      P = 0, d->fall_seen = 0, clear_word(d);
    } else {
      P = 0, d->rise_seen = 0, clear_word(d);
    }
    return;
  }
  if (s == SYM_RISE) {
    if (d->fall_seen != 1) {
      P = 1, d->rise_seen = 1;
    } else if (P <= 10) {
      BBX_PRINTF("startCheckProtocolParkingRising not protocol commBatteryParkingBuf = %d\n", P);
      P = 1, d->rise_seen = 1, d->fall_seen = 0, battery_transmission = 0;
    } else {
      int n = count(d->park_buf, P, is_low);
      BBX_PRINTF("startCheckProtocolParkingRising protocol cntCondition = %d\n", n);
      // P - 1 <= n lets one of the P counted entries differ, which leaves room for entry 0 holding
      // the idle level. With P = 12, a high entry 0 and 11 lows, n = 11 passes.
      if (P - 1 <= n && n <= 13) {
        BBX_PRINTF("startCheckProtocolParkingFallen is ok\n");
        P = 1, d->rise_seen = 1, battery_transmission = 1;
      }
    }
    return;
  }
  // falling edge
  if (d->fall_seen != 1 || d->rise_seen != 1) {
    P = 1;
  } else if (P <= 3) {
    BBX_PRINTF("startCheckProtocolParkingFallen not protocol curBatteryIdx = %d\n", P);
    P = 1, d->rise_seen = 0, battery_transmission = 0;
  } else if (P == 4) {
    // Four lies in between: the pulse is neither accepted nor refused, and P runs on.
    d->rise_seen = 1;
  } else {
    int n = count(d->park_buf, P, is_high);
    BBX_PRINTF("startCheckProtocolParkingFallen protocol cntCondition = %d\n", n);
    d->rise_seen = 1;
    // A high entry 0 is counted too: P = 6 with 5 high samples gives n = 6, which passes.
    if (P - 1 <= n && n <= 7) {
      BBX_PRINTF("startCheckProtocolParkingFallen is ok cntCondition = %d\n", n);
      start_decoding(d);
    }
  }
}

// With a low entry 0, this takes 4 to 7 high samples, 8 to 10 low ones, then at most 3 high ones,
// each counted without the opening edge. high_accepted and low_accepted mark the first two pulses
// as passed; the closing fall starts the decoding.
void driving_rules(BatteryLineDecoder* d, int s) {
  int& D = d->D;
  if (is_level(s)) {
    if (D <= 19) {
      ++D;
    } else if (s == SYM_LOW) {
      D = 0, d->high_accepted = 0, clear_word(d);
    } else {
      D = 0, d->armed = 0, clear_word(d);
    }
    return;
  }
  if (s == SYM_RISE) {
    if (d->armed != 1 || d->high_accepted != 1) {
      D = 1, d->armed = 1, d->high_accepted = 0, d->low_accepted = 0;
    } else if (D <= 8) {
      BBX_PRINTF("startCheckProtocolDrivingRising not protocol curBatteryIdx = %d\n", d->B);
      D = 1, d->armed = 1, d->high_accepted = 0, d->low_accepted = 0, battery_transmission = 0;
    } else {
      int n = count(d->drive_buf, D, is_low);
      BBX_PRINTF("startCheckProtocolDrivingRising cntCondition = %d\n", n);
      if (D - 1 <= n && n <= 11) {
        BBX_PRINTF("startCheckProtocolDrivingRising is ok cntCondition = %d\n", n);
        D = 1, d->armed = 1, d->high_accepted = 1, d->low_accepted = 1;
        battery_transmission = 1;
      } else {
        d->armed = 1, d->high_accepted = 1;
      }
    }
    return;
  }
  // falling edge
  if (d->low_accepted == 1) {
    if (D == 0) {
      BBX_PRINTF("startCheckProtocolDrivingFallen_Last not protocol curBatteryIdx = %d\n", D);
      d->high_accepted = 0, d->low_accepted = 0, d->armed = 1, battery_transmission = 0;
    } else {
      int n = count(d->drive_buf, D, is_high);
      BBX_PRINTF("startCheckProtocolDrivingFallen_Last cntCondition = %d\n", n);
      if (D - 1 <= n && n <= 3) {
        BBX_PRINTF("startCheckProtocolDrivingFallen_Last is ok\n");
        start_decoding(d);
      }
    }
  } else if (d->armed == 1 && D <= 4) {
    BBX_PRINTF("startCheckProtocolDrivingFallen not protocol curBatteryDrivingIdx = %d\n", D);
    D = 1, d->armed = 0, d->high_accepted = 1, d->low_accepted = 0, battery_transmission = 0;
  } else if (d->armed == 1) {
    int n = count(d->drive_buf, D, is_high);
    BBX_PRINTF("protocol cntCondition = %d\n", n);
    if (D - 1 <= n && n <= 7) {
      BBX_PRINTF("startCheckProtocolDrivingRising is ok\n");
      D = 1, d->armed = 1, d->high_accepted = 1, d->low_accepted = 0, battery_transmission = 1;
    } else {
      d->armed = 1, d->low_accepted = 0;
    }
  } else {
    D = 1, d->high_accepted = 1;
  }
  // Set for parking_rules, which has already run in this step and sees it from the next step on.
  d->fall_seen = 1;
}

void log_record(const char* tag, const BatteryRecord& r) {
  BBX_PRINTF("%s: state = 0x%x charge = 0x%x , temp = 0x%x , power = 0x%x , checksum = 0x%x  "
             "refreshing_flag = 0x%x , connecting_cnt = 0x%x \n",
             tag, r.state, r.charge, r.temp, r.power, r.checksum, r.refreshing,
             unsigned(r.connecting));
}

// The 32nd bit arrived: check and publish the word, then leave decoding.
int finish_word(BatteryLineDecoder* d) {
  BBX_PRINTF("input data is end inputDataCnt = %d\n", d->bit_count);
  BBX_PRINTF("battData = 0x%x\n", d->word);
  BatteryRecord& r = d->info;
  const uint32_t w = d->word;
  r.state = uint8_t(w >> 31);
  r.charge = uint8_t((w >> 24) & 0x7F);
  r.temp = uint8_t(w >> 16);
  r.power = uint8_t(w >> 8);
  r.checksum = uint8_t(w);
  // The three upper bytes are added modulo 256, the first with its state bit. For 0x8A141EBC, 0x8A
  // + 0x14 + 0x1E = 0xBC matches, with state 1 and charge 0x0A.
  const uint8_t sum = uint8_t((w >> 24) + ((w >> 16) & 0xFF) + ((w >> 8) & 0xFF));
  int result;
  if (sum == r.checksum) {
    r.connecting = 0;
    r.refreshing = 1;
    r.valid = 1;
    SetAuxGuiInfo(r);
    result = 1;
  } else {
    // A refused word wipes the record but keeps the staleness count, since it is no sign of fresh
    // data. AuxGuiInfo keeps the last accepted word.
    int32_t keep = r.connecting;
    r = BatteryRecord{};
    r.connecting = keep;
    result = -1;
  }
  log_record("1 ", r);
  log_record("2 ", GetAuxGuiInfo());
  BatterInfo = r;
  d->B = 0;
  d->decoding = false;
  clear_word(d);
  return result;
}

// Reads each bit from the length of a low: a fall restarts the buffer, and the rise ends the low
// and yields the bit.
int bit_decoder(BatteryLineDecoder* d, int s) {
  battery_transmission = 1;
  int& B = d->B;
  bool level = is_level(s);
  if (s == SYM_FALL) {
    d->bit_buf[0] = SYM_FALL;
    B = 1;
  } else if (s == SYM_RISE) {
    int z = 0;
    for (int i = B - 1; i >= 1; --i) {
      if (d->bit_buf[i] == SYM_FALL) break;
      z += d->bit_buf[i] == SYM_LOW;
    }
    if (z >= 1 && B > 0) {
      // FALL, LOW, LOW, LOW, RISE gives z = 3 and a 1; one or two lows give a 0. Bits arrive most
      // significant first, so bit_count 0 sets bit 31.
      if (z >= 3) d->word |= 1u << (31 - d->bit_count);
      ++d->bit_count;
      B = 1;
    } else {
      level = true;  // a rise with no low before it counts as a level sample
    }
  }
  if (level) {
    if (B <= 10) {
      ++B;
    } else if (count(d->bit_buf, B, is_level) > 9 || B >= BATTERY_BUF_SIZE - 1) {
      // After an edge B is 1; ten level samples take it to 11, and the eleventh finds ten levels
      // stored and drops the partial word.
      d->bit_count = 0, d->word = 0, battery_transmission = 0;
      d->decoding = false;
      B = 1;
    } else {
      ++B;
    }
  }
  BBX_PRINTF("END inputDataCnt = %d curBatteryIdx = %d battData 0x%x\n", d->bit_count, B,
             d->word);
  return d->bit_count == 32 ? finish_word(d) : 0;
}

// Staleness: the connecting count rises every 6000 passes (5 minutes) without a valid word;
// at the rollover that finds it at 4 the data are marked stale, 25 minutes after the last
// word at the latest.
void staleness(BatteryLineDecoder* d) {
  if (d->info.connecting == -2) {
    d->info.connecting = 0;
    return;
  }
  // An accepted word does not reset stale_passes, so the first of the five periods may be nearly
  // over when it arrives: the data turn stale after 20 to 25 minutes.
  if (++d->stale_passes < BATTERY_STALE_PASSES) return;
  d->stale_passes = 0;
  if (d->info.connecting <= 3) {
    ++d->info.connecting;
    return;
  }
  // connecting stays at 4, so later rollovers mark the data again until a word is accepted. In
  // AuxGuiInfo the two flags are cleared and the last readings remain.
  d->info.refreshing = d->info.valid = 0;
  BatteryRecord aux = GetAuxGuiInfo();
  aux.refreshing = aux.valid = 0;
  SetAuxGuiInfo(aux);
}

}  // namespace

void battery_line_reset(BatteryLineDecoder* d, int idle_level) {
  std::memset(d, 0, sizeof *d);
  // Taking the idle level as the previous one keeps a first sample at that level from looking like
  // an edge.
  d->prev_level = idle_level ? 1 : 0;
}

int battery_line_step(BatteryLineDecoder* d, int level) {
  staleness(d);
  int32_t connecting = d->info.connecting;
  // The record describes one pass, so it starts empty; the staleness count is carried over.
  d->info = BatteryRecord{};
  d->info.connecting = connecting;
  level = level ? 1 : 0;
  int s = d->prev_level ? (level ? SYM_HIGH : SYM_FALL) : (level ? SYM_RISE : SYM_LOW);
  // The indices stay far below the buffer size by the rules; the guard keeps damage out.
  if (d->B >= BATTERY_BUF_SIZE) d->B = BATTERY_BUF_SIZE - 1;
  // Stored before the rules run, because they move the indices. An edge at P = 7 goes to entry 7;
  // if P then becomes 1, entry 0 keeps its old symbol.
  d->bit_buf[d->B] = s;
  d->park_buf[d->P] = s;
  d->drive_buf[d->D] = s;
  int result = 0;
  if (!d->decoding) {
    parking_rules(d, s);
    driving_rules(d, s);
  } else {
    result = bit_decoder(d, s);
  }
  d->prev_level = level;
  // For 1 and -1, finish_word has already stored BatterInfo.
  if (result == 0) BatterInfo = d->info;
  return result;
}

BatteryRecord GetAuxGuiInfo() {
  std::lock_guard<std::mutex> hold(aux_lock);
  return aux_info;
}

void SetAuxGuiInfo(const BatteryRecord& r) {
  std::lock_guard<std::mutex> hold(aux_lock);
  aux_info = r;
}

void* batterCheckManagerThread(void*) {
  BatteryLineDecoder d;
  // A negative reading counts as low here.
  battery_line_reset(&d, read_acc_gpio() > 0);
  while (pm_run_flag) {
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    int level = read_acc_gpio();
    // An unreadable line is no sample: the previous level stands, so no edge is invented.
    battery_line_step(&d, level < 0 ? d.prev_level : level);
    timespec end{};
    clock_gettime(CLOCK_MONOTONIC, &end);
    long took = long(end.tv_sec - start.tv_sec) * 1000000L + (end.tv_nsec - start.tv_nsec) / 1000;
    long wait = 50000 - took;
    // A pass of 3000 us sleeps 47000 us. One that took 50 ms or longer sleeps a full period
    // instead of catching up, which also keeps tv_nsec from going negative.
    if (wait < 1 || wait > 49999) wait = 50000;
    timespec ts{0, wait * 1000};
    nanosleep(&ts, nullptr);
  }
  return nullptr;
}
