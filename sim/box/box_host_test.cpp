// Runs on the host and starts boxes: what happens inside leaves the host as it was, two
// boxes do not share queues, and a box leaves no loop device behind however it ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// A box started in the background with its standard output on a pipe.
struct BoxRun {
  // Stays -1 until the fork and goes back to -1 once wait_status() has reaped the child, so the
  // destructor never signals a pid the system may have reused.
  pid_t pid = -1;
  FILE* out = nullptr;

  explicit BoxRun(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> argv{const_cast<char*>(BOX_LAUNCHER)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(BOX_LAUNCHER, argv.data());
      // 127 is the shell's status for a command that cannot be run. _exit skips the exit handlers
      // and stdio buffers copied from the test process.
      _exit(127);
    }
    // The parent must drop its copy of the write end, or rest() would never see end of file.
    close(fds[1]);
    out = fdopen(fds[0], "r");
  }
  ~BoxRun() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      wait_status();
    }
    if (out) fclose(out);
  }
  // Returns the line with its newline, or "" at end of file. It blocks until the box prints, which
  // lets a test wait for the box to reach a known point.
  std::string line() {
    char buf[512];
    return out && fgets(buf, sizeof buf, out) ? buf : "";
  }
  std::string rest() {
    std::string s;
    char buf[512];
    size_t n;
    while (out && (n = fread(buf, 1, sizeof buf, out)) > 0) s.append(buf, n);
    return s;
  }
  // Folds both endings into one number as a shell does: exit 3 gives 3, death by SIGKILL gives 128
  // + 9 = 137.
  int wait_status() {
    int st = 0;
    waitpid(pid, &st, 0);
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
};

// The options go before "--" and the script after it. Output is drained before the wait, because a
// box that filled the pipe would block and never exit.
int box_sh(const std::string& script, std::string* out = nullptr,
           std::vector<std::string> options = {}) {
  options.insert(options.end(), {"--", "/bin/sh", "-c", script});
  BoxRun box(options);
  std::string text = box.rest();
  if (out) *out = text;
  return box.wait_status();
}

// A file that cannot be opened reads as "", so a before-and-after comparison also holds on a host
// that lacks it.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string host_name() {
  char buf[256] = {};
  gethostname(buf, sizeof buf - 1);
  return buf;
}

// The kernel shows backing_file only while the loop device is bound to a file.
bool loop_bound(int n) {
  return access(("/sys/block/loop" + std::to_string(n) + "/loop/backing_file").c_str(), F_OK) == 0;
}

TEST(BoxHost, ExitStatusOfTheCommand) {
  EXPECT_EQ(box_sh("exit 3"), 3);
  EXPECT_EQ(box_sh("kill -SEGV $$"), 128 + SIGSEGV);
  EXPECT_EQ(box_sh("true", nullptr, {"--bad-option"}), 2);
}

TEST(BoxHost, NothingOutsideChanges) {
  std::string name = host_name();
  std::string state = slurp("/sys/power/state");
  std::string printk = slurp("/proc/sys/kernel/printk");
  std::string marker = "/tmp/box_host_test." + std::to_string(getpid());
  // The && chain makes status 0 prove that every step worked inside the box; without that, the
  // host checks below would prove nothing.
  ASSERT_EQ(box_sh("hostname box-inside && echo mem > /sys/power/state && "
                   "echo 1 > /proc/sys/kernel/printk && touch " + marker +
                   " /mnt/x /dev/x && /usr/bin/gpio_ctrl.sh 196 1 && "
                   "echo x > /usr/bin/box_host_test_new && "
                   "echo x > /etc/hostapd.conf && echo x > /usr/share/wpa_supplicant.conf && "
                   "test -b /dev/mmcblk0"),
            0);
  EXPECT_EQ(host_name(), name);
  EXPECT_EQ(slurp("/sys/power/state"), state);
  EXPECT_EQ(slurp("/proc/sys/kernel/printk"), printk);
  // Only absence is checked, so the host must have none of these paths before the test.
  for (const std::string& path : {marker, std::string("/mnt/x"), std::string("/dev/x"),
                                  std::string("/dev/mmcblk0"), std::string("/usr/bin/gpio_ctrl.sh"),
                                  std::string("/usr/bin/box_host_test_new"),
                                  std::string("/etc/hostapd.conf"), std::string("/run/box"),
                                  std::string("/usr/share/wpa_supplicant.conf")})
    EXPECT_NE(access(path.c_str(), F_OK), 0) << path;
}

TEST(BoxHost, NoNetworkButLoopback) {
  std::string out;
  // Skips the two header lines and keeps the interface name before each colon, without its
  // padding.
  ASSERT_EQ(box_sh("tail -n +3 /proc/net/dev | cut -d: -f1 | tr -d ' '", &out), 0);
  EXPECT_EQ(out, "lo\n");
}

TEST(BoxHost, QueueKey1000IsPrivateToEachBox) {
  // Without IPC_CREAT this only looks the key up. A host that already owns the key cannot show a
  // leak, so the check below is skipped there.
  bool host_had_queue = msgget(1000, 0) >= 0;
  // IPC_CREX fails on an existing key, so "made" also shows that the key was free inside the box.
  // The sleep keeps this box alive while the second one looks, and the destructor kills it.
  BoxRun holder({"--", "/usr/bin/python3", "-c",
                 "import sysv_ipc, time\n"
                 "sysv_ipc.MessageQueue(1000, sysv_ipc.IPC_CREX, 0o660)\n"
                 "print('made', flush=True)\n"
                 "time.sleep(60)\n"});
  ASSERT_EQ(holder.line(), "made\n");
  if (!host_had_queue) {
    EXPECT_LT(msgget(1000, 0), 0);
  }
  // Status 0 needs the lookup to fail with ExistentialError; finding the holder's queue runs on to
  // exit(1).
  EXPECT_EQ(box_sh("/usr/bin/python3 -c 'import sysv_ipc\n"
                   "try:\n sysv_ipc.MessageQueue(1000)\nexcept sysv_ipc.ExistentialError:\n exit(0)\n"
                   "exit(1)'"),
            0);
}

TEST(BoxHost, KeepCopiesTheRecords) {
  std::string keep = "box_host_test.keep." + std::to_string(getpid());
  ASSERT_EQ(box_sh("/usr/bin/gpio_ctrl.sh 364 1; echo 180a > /sys/class/axp/axp_reg; "
                   "echo 1921 > /sys/class/axp/axp_reg",
                   nullptr, {"--keep", keep}),
            0);
  EXPECT_EQ(slurp(keep + "/calls.log"), "gpio_ctrl.sh\t364\t1\n");
  // Both writes must be there in order. A plain file would keep just 1921, since each > truncates
  // it.
  EXPECT_EQ(slurp(keep + "/sys/class/axp/axp_reg"), "180a\n1921\n");
  std::system(("rm -rf " + keep).c_str());
}

// The record is written by the box's recorder thread after the writer's close returns, so
// the shell waits for it rather than racing the recorder.
TEST(BoxHost, OptionsShapeTheBox) {
  std::string out;
  std::string stub = "box_host_test.stub." + std::to_string(getpid());
  // The temporary stream is destroyed at the end of the statement, so the stub is fully written
  // before the box starts.
  std::ofstream(stub) << "#!/bin/sh\necho stubbed \"$@\"\nexit 4\n";
  ASSERT_EQ(box_sh("hostapd -B x; echo $?; cat /sys/class/gpadc/adc3_val; "
                   "echo 1 > /sys/class/gpio/gpio226/value; R=$BOX_DIR/records/sys/class/gpio/gpio226/value; "
                   "for i in $(seq 1000); do test -s $R && break; sleep 0.01; done; cat $R; "
                   "test -e /dev/mmcblk0 || echo no-card; wc -c < /dev/nandg; "
                   "lsusb -t && tail -n 1 $BOX_DIR/calls.log",
                   &out,
                   {"--no-card", "--stub", "hostapd=" + stub, "--set", "/sys/class/gpadc/adc3_val=2100",
                    "--fifo", "/sys/class/gpio/gpio226/value", "--flash-size", "4K", "--standin", "lsusb"}),
            0);
  // The value from --set has no newline, so the recorded 1 follows 2100 directly. The 4 is the
  // stub's exit status and 4096 is the 4K flash size in bytes.
  EXPECT_EQ(out, "stubbed -B x\n4\n2100" "1\n" "no-card\n4096\n" "lsusb\t-t\n");
  unlink(stub.c_str());
}

// The loop devices clear themselves when the box's last descriptor closes, so a box that
// ends normally, by a crash of its command or by a kill of the launcher leaves none.
TEST(BoxHost, LoopDevicesReleasedHoweverTheBoxEnds) {
  for (const char* end : {"exit", "crash", "kill"}) {
    SCOPED_TRACE(end);
    std::string last = std::string(end) == "crash" ? "kill -SEGV $$" : std::string(end) == "exit" ? "exit 0" : "sleep 60";
    // Prints the minor numbers on one line, so a single line() call gets them all; they serve as
    // loop numbers below. The card and its two partitions make three.
    BoxRun box({"--card", "16M", "--partition", "64:64", "--partition", "128:64", "--", "/bin/sh", "-c",
                "tail -n +3 /proc/partitions | awk '{print $2}' | tr '\\n' ' '; echo; " + last});
    std::set<int> loops;
    std::istringstream minors(box.line());
    for (int m; minors >> m;) loops.insert(m);
    ASSERT_EQ(loops.size(), 3u);
    for (int n : loops) EXPECT_TRUE(loop_bound(n)) << n;
    // SIGKILL cannot be caught, so the launcher gets no chance to clean up.
    if (std::string(end) == "kill") kill(box.pid, SIGKILL);
    box.wait_status();
    // 6000 rounds of 10 ms allow about a minute for the release.
    for (int i = 0; i < 6000; ++i) {  // generous: only a bound that stays ends it
      bool any = false;
      for (int n : loops) any = any || loop_bound(n);
      if (!any) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (int n : loops) EXPECT_FALSE(loop_bound(n)) << "loop" << n;
  }
}

TEST(BoxHost, TerminationReachesTheCommand) {
  BoxRun box({"--", "/bin/sh", "-c", "echo up; sleep 60"});
  ASSERT_EQ(box.line(), "up\n");
  // The signal goes to the launcher, not to the shell, and must come back as 128 + 15 = 143.
  // Waiting for "up" first ensures that the command is already running.
  kill(box.pid, SIGTERM);
  EXPECT_EQ(box.wait_status(), 128 + SIGTERM);
}

}  // namespace
