// The format configuration file: every message with its line number, the order rules and
// the tables parsing fills.
#include <gtest/gtest.h>

#include <string>

#include "fmt_config.h"
#include "trfs2_core.h"

namespace TRFS_NS {
namespace {

// Sizes for every recording type: without them the file is refused at the end.
const std::string kSizes = "MaxSize.N = 100\nMaxSize.E = 100\nMaxSize.P = 100\nMaxSize.M = 100\nMaxSize.C = 100\n";

struct Parsed {
  int rc;
  std::string out;
};

Parsed Parse(const std::string &text) {
  fmt_config_reset();
  testing::internal::CaptureStdout();
  const int rc = parse_format_config_text(text.data(), static_cast<u32>(text.size()));
  return {rc, testing::internal::GetCapturedStdout()};
}

u32 Size(u32 type, u32 slot) { return le32_load(file_info[type].max_size[slot]); }

std::string Repeat(const std::string &line, int n) {
  std::string out;
  for (int k = 0; k < n; k++) out += line;
  return out;
}

TEST(FormatConfig, EachBadLineGivesItsMessage) {
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"# comment\n\n   \t# indented\nClusterSize = 3000\n", "Invalid cluster size (line 4).\n"},
      {"ClusterSize = 131072\n", "Invalid cluster size (line 1).\n"},
      {"ClusterSize = -65536\n", "Invalid cluster size (line 1).\n"},
      {"MaxSize.N = 0\n", "Invalid max file size (line 1).\n"},
      {"MaxSize.F_E = 1025\n", "Invalid max file size (line 1).\n"},
      {"Proportion.N = -1\n", "Invalid proportion value (line 1).\n"},
      {"Proportion.C = 101\n", "Invalid proportion value (line 1).\n"},
      {"SegmentSize.User.128G = 20481\n", "Invalid segment size (line 1).\n"},
      {"SegmentSize.Myfolder = -1\n", "Invalid segment size (line 1).\n"},
      {"MaxFilesPerDir.1024G = 20481\n", "Number of files too large (line 1).\n"},
      {"MaxFilesInCamcorder = 256\n", "Number of files too large (line 1).\n"},
      {"Select.FileNameSet = 3\n", "Invalid filename set number (line 1).\n"},
      {"Select.FileNameExt = 2\n", "Invalid filename extension number (line 1).\n"},
      {"ErrorLogFile =\n", "An empty value on line 1.\n"},
      {"ClusterSize 4096\n", "An error found on line 1.\n"},
      {"Cluster = 4096\n", "An error found on line 1.\n"},
      {"MaxSize.X_N = 10\n", "An error found on line 1.\n"},
      {"SegmentSize.User.2G = 10\n", "An error found on line 1.\n"},
      {kSizes + "Proportion.M = 20\n", "The sum of disk proportions is 110 now. It should be 100.\n"},
      {"MaxSize.N = 100\nMaxSize.E = 100\nMaxSize.P = 100\nMaxSize.C = 100\n",
       "Some MaxSize.* configuration is missing.\n"},
      {Repeat("Add.SysFile = /x\n", 16), "Too many \"Add.SysFile\" directives (line 16).\n"},
      {Repeat("Add.FW_File = /x\n", 16), "Too many \"Add.FW_File\" directives (line 16).\n"},
      // Six default rows, root and "system" leave room for eight user folders.
      {Repeat("Add.UserDir = /u\n", 9), "Too many \"Add.UserDir\" directives (line 9).\n"},
      // A line longer than 126 characters is read in pieces, each a line of its own.
      {"VolumeLabel = " + std::string(150, 'x') + "\n", "An error found on line 2.\n"},
  };
  for (const auto &c : cases) {
    const Parsed p = Parse(c.text);
    EXPECT_EQ(p.rc, -1) << c.text;
    EXPECT_EQ(p.out, c.message) << c.text;
  }
}

TEST(FormatConfig, AcceptedValuesFillTheTables) {
  const Parsed p = Parse("volumelabel =\n  ClusterSize\t=\t32768  \n" + kSizes +
                         Repeat("Add.SysFile = /s\n", 15) + Repeat("Add.UserDir = /u\n", 8) +
                         "Proportion.N = 45\nProportion.E = 20\nProportion.P = 15\nProportion.M = 20\n"
                         "MaxSize.F_P = 50\nErrorLogFile = " + std::string(70, 'e') + "\n");
  ASSERT_EQ(p.rc, 0) << p.out;
  EXPECT_EQ(p.out, "");
  EXPECT_STREQ(fmt_cfg.volume_label, "");
  EXPECT_EQ(fmt_cfg.cluster_size, 32768u);
  EXPECT_EQ(std::string(fmt_cfg.sys_files[14]), "/s");
  EXPECT_EQ(fmt_cfg.sys_files[15][0], '\0');
  EXPECT_EQ(fmt_dir_rows(), 14u);
  EXPECT_EQ(dir_struct[13].key, FMT_KEY_USER_DIR);
  EXPECT_EQ(dir_struct[find_dir_row(2)].percent, 15);
  EXPECT_EQ(find_dir_row(3), 14);  // no row of the second parking type
  EXPECT_EQ(std::string(fmt_cfg.errlog_name).size(), 59u);
  // The P keys fill the second parking type's row alike.
  EXPECT_EQ(Size(2, 0), 50u);
  EXPECT_EQ(Size(3, 0), 50u);
}

TEST(FormatConfig, PlainSizeDerivesTheFrontSizeAndNames) {
  ASSERT_EQ(Parse(kSizes).rc, 0);
  EXPECT_EQ(Size(0, 0), 20u);
  EXPECT_EQ(Size(0, 5), 0u);  // file-name set 0 keeps no plain size
  EXPECT_EQ(le32_load(file_info[0].name_len[0]), 26u);
  EXPECT_STREQ(file_info[0].suffix[0], "_F_N.mp4");
  EXPECT_STREQ(file_info[0].tmp_suffix[0], "_F_N.tmp");
  EXPECT_STREQ(file_info[5].suffix[4], "_S_C.mp4");
  EXPECT_EQ(le32_load(file_info[0].name_len[2]), 0u);

  ASSERT_EQ(Parse(kSizes + "Select.FileNameSet = 2\nSelect.FileNameExt = 0\nMaxSize.F_N = 30\nMaxSize.R_N = 7\n").rc, 0);
  EXPECT_EQ(Size(0, 0), 30u);
  EXPECT_EQ(Size(0, 5), 100u);  // a plain size given stays
  EXPECT_STREQ(file_info[0].suffix[5], "_FR_N.avi");
  ASSERT_EQ(Parse("Select.FileNameSet = 1\nMaxSize.F_N = 30\nMaxSize.R_N = 7\n" + kSizes.substr(16)).rc, 0);
  EXPECT_EQ(Size(0, 5), 37u);  // the running sum of the channel sizes
}

TEST(FormatConfig, OrderRulesOfClassAndCamcorderKeys) {
  ASSERT_EQ(Parse(kSizes + "SegmentSize.User.128G = 100\nSegmentSize.User = 200\nMaxFilesPerDir = 300\n"
                           "MaxFilesPerDir.8G = 7\n").rc, 0);
  EXPECT_EQ(def_usr_seg_size[4], 100u);
  EXPECT_EQ(def_usr_seg_size[0], 200u);
  EXPECT_EQ(def_usr_seg_size[7], 200u);
  EXPECT_EQ(files_per_folder[0], 7u);
  EXPECT_EQ(files_per_folder[1], 300u);

  ASSERT_EQ(Parse(kSizes + "SegmentSize.User.1024G = 9\n").rc, 0);
  EXPECT_EQ(def_usr_seg_size[7], 9u);
  EXPECT_EQ(def_usr_seg_size[6], 32768u);  // the default where nothing overrides

  const std::string shares = "Proportion.N = 40\n";
  ASSERT_EQ(Parse(kSizes + shares + "SegmentSize.Camcorder = 500\nProportion.C = 10\n").rc, 0);
  EXPECT_EQ(default_cam_seg_size, 0u);
  ASSERT_EQ(Parse(kSizes + shares + "Proportion.C = 10\nSegmentSize.Camcorder = 500\n").rc, 0);
  EXPECT_EQ(default_cam_seg_size, 0u);
  ASSERT_EQ(Parse(kSizes + "SegmentSize.Camcorder = 500\nMaxFilesInCamcorder = 12\n").rc, 0);
  EXPECT_EQ(default_cam_seg_size, 500u);
  EXPECT_EQ(fmt_cfg.files_in_camcorder, 12u);
}

TEST(FormatConfig, DashctlFilesParse) {
  for (const char *name : {"dashctl-v1.cfg", "dashctl-v2.cfg"}) {
    fmt_config_reset();
    testing::internal::CaptureStdout();
    const int rc = parse_format_config((std::string(TOOLS_TEST_DATA) + "/" + name).c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(rc, 0) << name;
  }
  fmt_config_reset();
  EXPECT_EQ(parse_format_config("/nonexistent.cfg"), -1);
}

}  // namespace
}  // namespace TRFS_NS
