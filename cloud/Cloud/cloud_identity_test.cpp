// The device identity against independent tools: SHA-256 against openssl, the cloud id against
// base64, the MAC address read from a veth made in the box.
#include "cloud/Cloud/cloud_identity.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "cloud/Cloud/cloud_test_util.h"

namespace {

std::string run(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::string digest_text(const std::string& data, size_t out_size = 65) {
  Sha256Context ctx;
  uint8_t d[32];
  sha256_init(&ctx);
  // In uneven pieces, so the block buffer's carrying is exercised too.
  size_t at = 0, piece = 1;
  while (at < data.size()) {
    const size_t n = std::min(piece, data.size() - at);
    sha256_update(&ctx, data.data() + at, n);
    at += n;
    piece = piece * 3 % 71 + 1;
  }
  sha256_final(&ctx, d);
  std::string out(out_size, 'x');
  sha256_hex_text(d, out.data(), out.size());
  return out.c_str();
}

TEST(Sha256, KnownAnswers) {
  EXPECT_EQ(digest_text(""), "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
  EXPECT_EQ(digest_text("abc"), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  EXPECT_EQ(digest_text("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1");
  EXPECT_EQ(digest_text(std::string(1000000, 'a')),
            "CDC76E5C9914FB9281A1C7E284D73E67F1809A48A497200E046D39CCC7112CD0");
}

TEST(Sha256, EqualsOpensslOnRandomInputsAcrossTheBlockEdges) {
  std::mt19937 rng(39);
  std::vector<size_t> lengths = {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 200};
  for (int i = 0; i < 20; ++i) lengths.push_back(rng() % 201);
  for (size_t len : lengths) {
    std::string data(len, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    {
      std::ofstream f("/tmp/sha_in", std::ios::binary);
      f.write(data.data(), std::streamsize(data.size()));
    }
    std::string want = run("openssl dgst -sha256 -r /tmp/sha_in | cut -d' ' -f1");
    for (char& c : want) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(digest_text(data), want) << "length " << len;
  }
}

TEST(Sha256, HexTextFitsItsBuffer) {
  const std::string full = digest_text("abc");
  struct Case {
    size_t size;
    std::string want;
  };
  const Case cases[] = {{65, full}, {200, full}, {64, full.substr(0, 62)}, {3, full.substr(0, 2)},
                        {2, ""},    {1, ""}};
  for (const Case& c : cases) EXPECT_EQ(digest_text("abc", c.size), c.want) << c.size;
  char out[65];
  EXPECT_EQ(createDeviceIdbyTrip(out, "abc", sizeof out), 0);
  EXPECT_EQ(std::string(out), full);
  EXPECT_EQ(createDeviceIdbyTrip(nullptr, "abc", 65), -1);
  EXPECT_EQ(appWebRtcMac2ChannelNamebyTrip(nullptr, 65), -1);
}

TEST(CloudId, EqualsBase64AndKeepsItsLength) {
  for (const std::string id :
       {"A", "AB", "ABC", "VEXA_DC200_A1B2C3_0001", "VEXA_DASHCAM_DC200PRO_A1B2C3Z"}) {
    char out[CLOUD_ID_SIZE];
    ASSERT_TRUE(CloudIdFromDeviceId(id.c_str(), out, sizeof out));
    EXPECT_EQ(std::string(out), run("printf '%s' '" + id + "' | base64 -w0")) << id;
  }
  char out[CLOUD_ID_SIZE];
  CloudIdFromDeviceId(std::string(22, 'x').c_str(), out, sizeof out);
  EXPECT_EQ(std::strlen(out), 32u);
  CloudIdFromDeviceId(std::string(31, 'x').c_str(), out, sizeof out);
  EXPECT_EQ(std::strlen(out), 44u);
  EXPECT_FALSE(CloudIdFromDeviceId(std::string(48, 'x').c_str(), out, sizeof out));
}

TEST(CloudId, SetKeepsThePreviousIdsWhenOneIsMissing) {
  SetCloudDeviceID("device-1", "Y2xvdWQtaWQtMQ==");
  SetCloudDeviceID("device-2", nullptr);
  SetCloudDeviceID(nullptr, "other");
  char id[CLOUD_ID_SIZE];
  CloudDeviceIdRead(id);
  EXPECT_STREQ(id, "Y2xvdWQtaWQtMQ==");
  EXPECT_STREQ(g_DeviceID, "device-1");
  // Longer than the array: cut to 63 characters, terminated.
  SetCloudDeviceID(std::string(100, 'd').c_str(), std::string(100, 'c').c_str());
  CloudDeviceIdRead(id);
  EXPECT_EQ(std::string(id), std::string(63, 'c'));
}

TEST(MacAddress, ReadsTheInterfaceAndFailsWithoutIt) {
  uint8_t mac[6] = {9, 9, 9, 9, 9, 9};
  EXPECT_EQ(getMACAddressbyTrip(1, mac), -1);
  EXPECT_EQ(getMACAddressbyTrip(0, mac), -1);
  EXPECT_EQ(mac[0], 9);  // untouched
  ASSERT_EQ(
      std::system((std::string(cloud_test::IP) + " link add wlan0 type veth peer name wlan0p && " +
                   cloud_test::IP + " link set wlan0 address 02:11:22:33:44:55")
                      .c_str()),
      0);
  ASSERT_EQ(getMACAddressbyTrip(1, mac), 0);
  const uint8_t want[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  EXPECT_EQ(std::memcmp(mac, want, 6), 0);
  EXPECT_EQ(getMACAddressbyTrip(0, mac), -1);  // eth0 still missing
  char channel[65];
  ASSERT_EQ(appWebRtcMac2ChannelNamebyTrip(channel, sizeof channel), 0);
  EXPECT_EQ(std::string(channel), digest_text(std::string(reinterpret_cast<const char*>(want), 6)));
  std::system((std::string(cloud_test::IP) + " link del wlan0").c_str());
}

}  // namespace
