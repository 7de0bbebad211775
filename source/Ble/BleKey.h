// The BLE access key: 16 bits of an HMAC-SHA-256 over the wlan1 address text, keyed with a
// secret that each device makes once from the system's random source and keeps in flash, so
// that the key cannot be worked out from the address the device name advertises. Also the
// limit on wrong keys.
#pragma once

#include <cstddef>
#include <cstdint>

// The secret lives on the settings flash partition at BLE_SECRET_OFFSET: the settings file
// takes only its first bytes, and neither a settings save nor a settings reset nor a firmware
// update writes past it.
inline constexpr char BLE_SECRET_PATH[] = "/dev/nandg";
inline constexpr long BLE_SECRET_OFFSET = 0x1000;
inline constexpr size_t BLE_SECRET_SIZE = 16;

// On flash: magic "BKS1", the secret, the first 4 bytes of the secret's SHA-256.
struct __attribute__((packed)) BleSecretRaw {
  char magic[4];
  uint8_t secret[BLE_SECRET_SIZE];
  uint8_t check[4];
};
static_assert(sizeof(BleSecretRaw) == 24);
static_assert(offsetof(BleSecretRaw, secret) == 4);
static_assert(offsetof(BleSecretRaw, check) == 20);

// Fills out with the device's secret: the one stored at path, or a new one from the random
// source written there when none valid is stored. Returns 1 when the secret is the stored
// one, 2 when a new one was stored, 0 when path could not be read or written (out then holds
// a random secret for this run only), -1 when no random bytes could be had. Never logs the
// secret.
int BleSecretLoad(const char* path, long offset, uint8_t out[BLE_SECRET_SIZE]);

// The key of an address text ("00:E0:4C:A1:B2:C3") under a secret: 0 to 0xFFFF, the same for
// the same pair; -1 for a null or empty text.
int BleKeyDerive(const uint8_t secret[BLE_SECRET_SIZE], const char* src, int length);

// Wrong keys: the first BLE_KEY_FREE_TRIES wrong keys cost nothing; each later one shuts the
// key check for BLE_KEY_LOCK_BASE_MS doubled per further wrong key, at most BLE_KEY_LOCK_MAX_MS.
// The count holds across connections (a reconnect does not buy new tries) and ends with a
// good key or the REC-key confirmation.
inline constexpr int BLE_KEY_FREE_TRIES = 3;
inline constexpr uint64_t BLE_KEY_LOCK_BASE_MS = 10'000;
inline constexpr uint64_t BLE_KEY_LOCK_MAX_MS = 3'600'000;
struct BleKeyGuard {
  int wrong = 0;
  uint64_t lockedUntilMs = 0;
};
// Milliseconds the key check stays shut at now_ms; 0 when a key may be checked.
uint64_t BleKeyLockedFor(const BleKeyGuard& g, uint64_t now_ms);
void BleKeyWrong(BleKeyGuard& g, uint64_t now_ms);
void BleKeyGood(BleKeyGuard& g);
