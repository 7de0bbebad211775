// The values that identify the device to the cloud service: the device id and its Base64 cloud
// id (the last element of every cloud URL), a network interface's MAC address, and SHA-256 with
// its upper-case hexadecimal text.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int CLOUD_ID_SIZE = 64;  // 63 characters and the NUL

// Written only through SetCloudDeviceID and read only through CloudDeviceIdRead: the Wi-Fi start
// writes them while the request threads read, so both sides take the identity lock.
extern char g_DeviceID[CLOUD_ID_SIZE];
extern char g_CloudDeviceID[CLOUD_ID_SIZE];

// Stores both ids (each cut to 63 characters); a missing one leaves both unchanged.
void SetCloudDeviceID(const char* device_id, const char* cloud_id);
// A consistent copy of the cloud id (empty until SetCloudDeviceID ran).
void CloudDeviceIdRead(char (&out)[CLOUD_ID_SIZE]);
// The cloud id the Wi-Fi start derives from a device id: RFC 4648 Base64, "=" padded. The
// output holds 4 characters per started group of 3 input bytes and the NUL; false when it
// does not fit.
bool CloudIdFromDeviceId(const char* device_id, char* out, size_t out_size);

struct Sha256Context {
  uint8_t buffer[64];
  uint32_t buffered;  // bytes waiting in buffer, 0..63
  uint64_t bit_length;
  uint32_t state[8];
};

void sha256_init(Sha256Context* ctx);
void sha256_update(Sha256Context* ctx, const void* data, size_t len);
void sha256_final(Sha256Context* ctx, uint8_t out[32]);
void sha256_transform(Sha256Context* ctx, const uint8_t block[64]);
// The digest as "%02X" pairs into out, cleared over its whole size first: as many pairs as fit
// with the NUL, at most 32.
void sha256_hex_text(const uint8_t digest[32], char* out, size_t out_size);

// The hardware address of "wlan0" (choice non-zero) or "eth0" (zero). 0, or -1 when it cannot be
// read (the output then stays as it was).
int getMACAddressbyTrip(int choice, uint8_t out[6]);
// The digest text of the six wlan0 address bytes. 0, or -1 without output.
int appWebRtcMac2ChannelNamebyTrip(char* out, size_t out_size);
// The digest text of a text (without its NUL). 0, or -1 without output.
int createDeviceIdbyTrip(char* out, const char* text, size_t out_size);
