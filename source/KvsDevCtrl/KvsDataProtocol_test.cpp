// The settings key table against a table typed independently, the write and both read forms,
// and the JSON shapes the commands share.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "KvsDevCtrl/KvsDataProtocol.h"
#include "KvsDevCtrl/KvsJson.h"
#include "Setting/BbxConfig.h"

namespace {

// Takes settings through the path a request follows: JSON text is parsed into params, written to
// bbx_cfg_info_last, copied over bbx_cfg_info and read back as strings in the cloud or the BLE
// form. The copy is a plain assignment in write_params, so CommitSetting is not called here. Both
// records are globals shared by the tests, which is why the fixture zeroes them before each of its
// tests. The rest compares the key table, command numbers, reply texts, Base64, paths and device
// ids with literals.
struct Golden {
  const char* name;
  // The KVS_DATA_ kind as a bare number: 0 for a 4-byte integer, 1 for a single byte, 2 for text.
  int kind;
  // Byte offset in the settings record; a row's read and write locations must both equal it.
  int offset;
  int width;
};

// Typed from the settings documentation, not from the unit's table.
const Golden kGolden[] = {
    {"speakervolume", 1, 150, 1},         {"audiorec", 1, 151, 1},
    {"videobitrate_f", 0, 100, 4},        {"videobitrate_r", 0, 100, 4},
    {"adas_ldws", 1, 35, 1},              {"adas_fvma", 1, 34, 1},
    {"speedcam", 1, 33, 1},               {"time_alarm", 0, 210, 4},
    {"daw_alert", 0, 48, 4},              {"adas_spk", 1, 32, 1},
    {"speed_unit", 1, 52, 1},             {"mem_assign", 1, 29, 1},
    {"fps_driving", 1, 76, 1},            {"fps_parking", 1, 77, 1},
    {"sense_driving_impact", 1, 78, 1},   {"sense_parking_impact", 1, 79, 1},
    {"sense_parking_motion_f", 1, 80, 1}, {"sense_parking_motion_r", 1, 81, 1},
    {"low_battery", 1, 145, 1},           {"cut_off", 1, 147, 1},
    {"security_led", 0, 162, 4},          {"time_zone", 0, 298, 4},
    {"summer_time", 0, 170, 4},           {"hdr_f", 1, 91, 1},
    {"hdr_r", 1, 91, 1},                  {"winter_setting", 1, 146, 1},
    {"wifi_speed", 1, 215, 1},            {"overwrite_video", 1, 306, 1},
    {"osd_speed", 1, 108, 1},             {"car_type", 0, 483, 4},
    {"drive_safety", 1, 36, 1},           {"status_led", 0, 166, 4},
    {"mobilecam", 1, 53, 1},              {"direction_r", 1, 64, 1},
    {"voice_connect_wifi", 0, 366, 4},    {"voice_angle", 0, 370, 4},
    {"voice_record_status", 0, 378, 4},   {"voice_event_p", 0, 382, 4},
    {"motor_type", 1, 144, 1},            {"osd_format", 1, 141, 1},
    {"night_bright_r", 1, 95, 1},         {"osd_custom", 2, 109, 32},
};

// The counts are asserted first because the loop indexes both tables up to 42 and would run past
// the end of a shorter one. Order counts as well: row i is compared with row i, so two swapped
// rows fail.
TEST(KvsKeyTable, EveryRowEqualsTheIndependentTable) {
  ASSERT_EQ(GetKvsDataProtocolCount(), 42);
  ASSERT_EQ(std::size(kGolden), 42u);
  for (int i = 0; i < 42; ++i) {
    const KvsDataProtocolEntry& row = KVS_Data_Protocol_Struct[i];
    SCOPED_TRACE(kGolden[i].name);
    EXPECT_STREQ(row.name, kGolden[i].name);
    EXPECT_EQ(row.kind, kGolden[i].kind);
    EXPECT_EQ(row.read_location, kGolden[i].offset);
    EXPECT_EQ(row.write_location, kGolden[i].offset);
    EXPECT_EQ(row.width, kGolden[i].width);
  }
}

// Writes a request's params into the working copy and commits it in memory only.
int write_params(const char* json) {
  KvsParams* params = parseParams(json);
  const int r = set_WebValue_from_kvs(params);
  freeParams(params);
  // Makes the write visible to the read forms, which look at bbx_cfg_info. It also runs after a
  // refused write, so a caller learns of the refusal from r alone.
  bbx_cfg_info = bbx_cfg_info_last;
  return r;
}

// Builds the whole object of the chosen form to look up one key, so each call also checks that 42
// keys came out. An absent key, or one that is not a JSON string, gives "<missing>".
std::string read_key(bool cloud, const char* key) {
  cJSON* obj = cJSON_CreateObject();
  cloud ? KvsReadAllCloud(obj) : KvsReadAllBle(obj);
  EXPECT_EQ(cJSON_GetArraySize(obj), 42);
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, key);
  // Copied into a string of its own, since cJSON_Delete frees the item's text.
  std::string out = cJSON_IsString(item) ? item->valuestring : "<missing>";
  cJSON_Delete(obj);
  return out;
}

class KvsKeyWrite : public ::testing::Test {
 protected:
  // With both records at zero, a non-zero byte found later comes from the test's own write.
  void SetUp() override {
    std::memset(&bbx_cfg_info_last, 0, sizeof bbx_cfg_info_last);
    bbx_cfg_info = bbx_cfg_info_last;
  }
};

TEST_F(KvsKeyWrite, ParkingImpactIsStoredOneHigherAndReadBackPerForm) {
  ASSERT_EQ(write_params(R"({"params":[{"sense_parking_impact":"2"}]})"), 0);
  EXPECT_EQ(bbx_cfg_info.mParkingImpactSense, 3);
  EXPECT_EQ(read_key(true, "sense_parking_impact"), "2");
  // The BLE form shows the stored value: an app writing back what it read adds one.
  EXPECT_EQ(read_key(false, "sense_parking_impact"), "3");
  // Changes just the record that the read forms use; the next write_params overwrites it with the
  // working copy. Stored 0 is shown as -1, so the cloud form does not stop at 0.
  bbx_cfg_info.mParkingImpactSense = 0;
  EXPECT_EQ(read_key(true, "sense_parking_impact"), "-1");
  // A number past the integer's range is taken at the limit; one higher, cut to the byte.
  ASSERT_EQ(write_params(R"({"params":[{"sense_parking_impact":99999999999}]})"), 0);
  // 2147483647 plus one is 0x80000000, whose low byte is 0.
  EXPECT_EQ(bbx_cfg_info.mParkingImpactSense, 0);
  ASSERT_EQ(write_params(R"({"params":[{"sense_parking_impact":"254"}]})"), 0);
  EXPECT_EQ(bbx_cfg_info.mParkingImpactSense, 255);
}

// Covers two keys on one field (hdr_f and hdr_r share offset 91, the two bit rates offset 100), a
// byte field keeping the low eight bits (300 - 256 = 44), text without a number read as 0, leading
// blanks and trailing letters around -12, a bare JSON number, and a key given twice.
TEST_F(KvsKeyWrite, SharedFieldsAndNumberConversions) {
  struct Case {
    const char* json;
    const char* key;
    // Expected text of key in the cloud form; key may differ from the one written when both share
    // a field.
    const char* cloud;
  } cases[] = {
      {R"({"params":[{"hdr_r":"1"}]})", "hdr_f", "1"},
      {R"({"params":[{"videobitrate_r":"7"}]})", "videobitrate_f", "7"},
      {R"({"params":[{"audiorec":"300"}]})", "audiorec", "44"},
      {R"({"params":[{"speakervolume":"abc"}]})", "speakervolume", "0"},
      {R"({"params":[{"car_type":"  -12x"}]})", "car_type", "-12"},
      {R"({"params":[{"time_zone":5}]})", "time_zone", "5"},
      {R"({"params":[{"speed_unit":"1"},{"speed_unit":"0"}]})", "speed_unit", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // Clears what the case before wrote, since the fixture does this just once per test.
    SetUp();
    ASSERT_EQ(write_params(c.json), 0);
    EXPECT_EQ(read_key(true, c.key), c.cloud);
  }
  // The last case writes 1 and then 0, so a write that stopped after the first object would leave
  // 1 here.
  EXPECT_EQ(bbx_cfg_info.mSpeedUnit, 0);
}

TEST_F(KvsKeyWrite, LongOverlayTextStaysInsideItsField) {
  // A non-zero fill makes a stray NUL outside the field show up as well as a stray letter.
  std::memset(&bbx_cfg_info_last, 0x5A, sizeof bbx_cfg_info_last);
  const BBX_CONFIG_INFO before = bbx_cfg_info_last;
  const std::string forty(40, 'x');
  ASSERT_EQ(write_params((R"({"params":[{"osd_custom":")" + forty + R"("}]})").c_str()), 0);
  const auto* a = reinterpret_cast<const uint8_t*>(&before);
  const auto* b = reinterpret_cast<const uint8_t*>(&bbx_cfg_info_last);
  for (size_t i = 0; i < sizeof before; ++i) {
    // The field starts at 109 and is 32 bytes wide, so bytes 109 to 140 may change and 141 is the
    // first one after it.
    if (i < 109 || i >= 141) {
      ASSERT_EQ(a[i], b[i]) << "byte " << i;
    }
  }
  // 31 of the 40 letters fit, because the last of the 32 bytes holds the NUL.
  EXPECT_EQ(std::string(bbx_cfg_info_last.mOsdCustom), std::string(31, 'x'));
}

TEST_F(KvsKeyWrite, FullWidthOverlayTextReadsBoundedByItsField) {
  // 32 characters and no NUL: valid in a stored record; the byte after the field is not text.
  std::memcpy(bbx_cfg_info.mOsdCustom, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", 32);
  // osd_format lies at offset 141, directly behind the text, so a read running past the field
  // would show a trailing Q.
  bbx_cfg_info.mOsdFormat = 'Q';
  EXPECT_EQ(read_key(true, "osd_custom"), "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
  EXPECT_EQ(read_key(false, "osd_custom"), "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
}

// Key names are compared with case, so SPEAKERVOLUME counts as unknown. Unknown keys still give 0,
// while a first object without items gives -1.
TEST_F(KvsKeyWrite, UnknownKeysAndMissingItems) {
  EXPECT_EQ(write_params(R"({"params":[{"nosuchkey":"1","SPEAKERVOLUME":"9"}]})"), 0);
  BBX_CONFIG_INFO zero{};
  EXPECT_EQ(std::memcmp(&zero, &bbx_cfg_info_last, sizeof zero), 0);
  EXPECT_EQ(write_params(R"({"params":[{}]})"), -1);
  EXPECT_EQ(set_WebValue_from_kvs(nullptr), -1);
}

TEST(KvsJsonShapes, CommandParsing) {
  struct Case {
    const char* text;
    // The command's number, or -1 for an unknown name, -2 when there is no command text, -3 when
    // the text is not valid JSON.
    int want;
  } cases[] = {
      {R"({"command":"getinformation"})", 0}, {R"({"command":"keepalive","params":[]})", 29},
      {R"({"command":"testvolume"})", 16},    {R"({"command":"reboot"})", -1},
      {R"({"command":"Keepalive"})", -1},     {R"({"params":[]})", -2},
      {R"({"command":7})", -2},               {"hello", -3},
      {"", -3},                                {R"({"command":"getstatus")", -3},
  };
  for (const Case& c : cases) EXPECT_EQ(parseKvsCommand(c.text), c.want) << c.text;
}

TEST(KvsJsonShapes, ParamsKeepTheirTypesAndEchoCompactly) {
  const char* req =
      R"({"command":"x","params":[{"a":"1","b":2,"c":true,"d":{"e":[1]}},{"ts":"t"}, 5]})";
  KvsParams* p = parseParams(req);
  ASSERT_NE(p, nullptr);
  // The bare 5 in the array counts as an object too, one without items, and is echoed as {}.
  ASSERT_EQ(p->objectNum, 3);
  ASSERT_EQ(p->objects[0].itemNum, 4);
  EXPECT_EQ(p->objects[0].items[0].type, 0);
  EXPECT_STREQ(p->objects[0].items[0].value, "1");
  EXPECT_EQ(p->objects[0].items[1].type, 1);
  EXPECT_EQ(p->objects[0].items[1].number, 2);
  // Only numbers keep a type of their own (1). A boolean or a nested object becomes its compact
  // JSON text, which the echo then puts in quotes.
  EXPECT_STREQ(p->objects[0].items[2].value, "true");
  EXPECT_STREQ(p->objects[0].items[3].value, R"({"e":[1]})");
  EXPECT_EQ(p->objects[2].itemNum, 0);
  char* reply = createRespondfromParams("x", "success", "", p);
  EXPECT_STREQ(reply,
               R"({"respond":"x","return":"success","error":"","params":[{"a":"1","b":2,)"
               R"("c":"true","d":"{\"e\":[1]}"},{"ts":"t"},{}]})");
  std::free(reply);
  freeParams(p);
  EXPECT_EQ(parseParams(R"({"command":"x"})"), nullptr);
  EXPECT_EQ(parseParams(R"({"params":[]})"), nullptr);
  reply = createRespondfromParams("getstatus", "fail", "e", nullptr);
  EXPECT_STREQ(reply, R"({"respond":"getstatus","return":"fail","error":"e","params":[]})");
  std::free(reply);
}

TEST(KvsHelpers, Base64BothWaysAndReplyPaths) {
  struct Case {
    const char* plain;
    const char* coded;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
  for (const Case& c : cases) {
    char* out = nullptr;
    const int n = int(std::strlen(c.plain));
    // The returned length counts the closing NUL: 5 for one byte of input, 1 for none.
    EXPECT_EQ(base64_encode(reinterpret_cast<const unsigned char*>(c.plain), n, &out),
              4 * ((n + 2) / 3) + 1);
    EXPECT_STREQ(out, c.coded);
    std::free(out);
    unsigned char back[16] = {};
    EXPECT_EQ(base64_decode(c.coded, back, sizeof back), n);
    EXPECT_EQ(std::memcmp(back, c.plain, size_t(n)), 0);
  }
  unsigned char small[2] = {};
  EXPECT_EQ(base64_decode("Zm9v\nYmFy", small, 2), 2);  // never past the capacity
  char path[256];
  KvsReplyPath(KVS_CMD_TESTVOLUME, 517, path, sizeof path);
  EXPECT_STREQ(path, "/tmp/testvolume_517_json.txt");
  EXPECT_EQ(std::strlen(path), 28u);
  // The error path carries no number, so 517 does not appear in it.
  KvsReplyPath(KVS_CMD_ERROR, 517, path, sizeof path);
  EXPECT_STREQ(path, "/tmp/error_json.txt");
  // Sixteen hex digits, the first eight bytes of the digest in upper case, and the NUL.
  char id[17] = {};
  ASSERT_EQ(createDeviceId(id, "abc", 16), 0);
  EXPECT_STREQ(id, "BA7816BF8F01CFEA");  // SHA-256("abc") starts ba7816bf 8f01cfea
}

}  // namespace
