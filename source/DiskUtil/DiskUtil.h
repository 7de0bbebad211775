// Card management: the card's partitions, the mounts of its two volumes, the state of the
// v1 volume's check, the label, the recording folders and their shares and free space, the
// counter files on the card, the format of the card and the folder locks. Every call blocks.
#pragma once

#include <cstddef>
#include <cstdint>

// --- Partitions and mounts -------------------------------------------------------------------
// 1 when "/proc/partitions" lists a partition of exactly this name ("mmcblk0p1"), else 0.
int IsPartitionExist(const char* name);
// Size in 512-byte sectors of the device "/proc/partitions" lists under exactly this name
// ("mmcblk0" is the whole card), 0 when it is not listed.
uint64_t PartitionSectors(const char* name);
// 1 when "/proc/mounts" has a line whose device field is exactly this device, else 0.
int IsDeviceMounted(const char* device);
// Type codes: 1 ext3, 2 ext2, 3 vfat, 4 trfs, 5 trfs2 (mount only), 6 msdos, 7 iso9660, 8 ntfs.
// The first mount of device on folder decides: 1 when it has the code's type, 0 when another
// type; -1 when there is none, the table cannot be read or the code is not supported.
int CheckMount(const char* device, const char* folder, int type);
// Mounts device on folder as the first type of "/proc/filesystems" the code accepts (any
// type for other codes): 0 mounted, the negative mount result when refused, 1 when no type
// fits or the list cannot be read. Mounts and unmounts of all threads are serialised.
int MountDisk2(const char* device, const char* folder, unsigned long flags, int type);
int MountDisk(const char* device, const char* folder, unsigned long flags, int type);
// umount(2) of folder, its result.
int UmountDisk(const char* folder);
// Held by every mount and unmount of the card's volumes (also by the hub's retries).
void DiskMountLock();
void DiskMountUnlock();

// --- Check status of the v1 volume -----------------------------------------------------------
// Read once: 1 a check runs, 0 none runs (also when the status cannot be read: there is then
// no check to wait for, and the mount decides), -1 the check state is not valid ("0 0").
int getFsckIsRun();
void forceStopFsck();
// Percent and time estimate from "/proc/fs/trfs/fsck_status": 0, or -1 when unreadable.
int GetFsckStatus(int* percent, int* time_ms);
// The file system's debug switch: the value (or -1), and setting it (0 when unwritable).
int GetFsDebug();
int SetFsDebug(int on);

// --- Card contents ---------------------------------------------------------------------------
inline constexpr const char* kRecordDirs[6] = {"normal", "event", "parking", "motion", "camcorder", "myfolder"};
// 1 when "/dev/disk/by-label/<model>" exists (for ZX710 also "ZX710PWR"), else 0.
int CheckVolumeLabel(const char* model);
// The label the v1 volume on device carries itself (its first sector), for a boot that finds
// no by-label link: 1 when it is the model's ("ZX710PWR" for ZX710), 0 when it is another or
// the sector is not a v1 volume's, -1 when the device cannot be read.
int CheckVolumeLabelOnDevice(const char* device, const char* model);
// 1 when all six recording folders exist under "/mnt/extsd"; 0 at the first one the volume
// answers is missing (ENOENT, ENOTDIR); -1 at the first one it gives no such answer for (an
// interrupted call, a volume not answering or failing its I/O): no word on the card.
int CheckRecordDirs();
// Creates the missing recording folders: 1, or 0 when a mkdir fails.
int MakeRecordDirs();
// The v1 shares of normal, event, parking and motion the format writes for a mode.
void ShareTable(int mode, int out[4]);
// 1 when the four folders carry the mode's shares, 0 when one differs or is missing, -1 when
// the ioctl fails or a folder cannot be opened for another reason (as CheckRecordDirs).
int CheckSegmentShare(int mode);
// Free space of a folder's segment in KiB; UINT64_MAX when the volume or folder cannot be
// opened or an ioctl fails.
uint64_t GetDirFreeSpace(const char* dir);
// Total size of the volume that holds path in KiB, or 0.
int GetCardSize(const char* path);
// 1 when the volume mounted on folder no longer answers (its statfs fails with an I/O error,
// or its FUSE host has gone), else 0.
int IsVolumeFailing(const char* folder);
// Counter files in "/mnt/extsd/system": write 0 / -1; read gives the file's default (-1 for
// the parking count, 0 for the others) when it cannot be opened.
int SetParkingEventCount(int v);
int GetParkingEventCount();
int SetImpactEventCount(int v);
int GetImpactEventCount();
int SetMotionEventCount(int v);
int GetMotionEventCount();
int SetDozeEventCount(int v);
int GetDozeEventCount();
int SetDozeMotionCount(int v);
int GetDozeMotionCount();
// Copies source to target through a buffer of kib KiB: 1 complete, 0 short, -1 failed.
int fileCopy(const char* source, const char* target, int kib);
// Sets the clock from the newest recording name when the clock is not valid.
void UpdateTimeFromRecordings();

// --- Partitioning and format -----------------------------------------------------------------
#pragma pack(push, 1)
struct FormatRecord {
  char VolumeLabel[12];
  int32_t ClusterSize;
  int32_t MaxSize[15];
  int32_t Proportion[4];
  int32_t SegmentSize[3];
  int32_t MaxFilesPerDir;
  char FW_File[30];
  char SysFile[18][30];
  char UserDir[30];
  int32_t FileNameSet;
  int32_t FileNameExt;
  int32_t SecondVolume;
};
#pragma pack(pop)
static_assert(sizeof(FormatRecord) == 12 + 4 + 60 + 16 + 12 + 4 + 30 + 540 + 30 + 12);

// Splits (when not yet split) and formats the card as the two recording volumes: 1 when every
// step succeeded, 0 when one failed (nothing is announced as done then). A card whose size
// or partitions cannot hold the volumes is refused with 0 before anything is written to it;
// two partitions of another device too small for them are replaced by the standard split.
// Both volumes are left unmounted. model: at least 12 characters.
int FormatSD(const char* model, int mode);
// 1 when a volume of this many 512-byte sectors can take the format the request describes
// (capacity class, geometry, fixed segments and folder directories), else 0.
int FormatVolumeFits(uint64_t sectors, const FormatRecord* rec);
// Splits an unsplit card at rate percent: 1 when the card was split, 0 otherwise.
int SDPartionDivide(int rate);
// Writes "/tmp/trfs-format.cfg" (v1) or "/tmp/trfs2-format.cfg" (v2): 0, or -1.
int WriteFormatConfig(FormatRecord rec);
// Fills the request of one volume (second: 0 v1, 1 v2) for a model and mode.
void FillFormatRecord(FormatRecord* rec, const char* model, int mode, int second);

// --- Folder locks and camera checks ----------------------------------------------------------
enum DirLockType { DIR_NORMAL = 2, DIR_PARKING = 3, DIR_MOTION = 4, DIR_EVENT = 5, DIR_CAMCORDER = 6 };
int trfs_dir_lock(const char* dir, int lock);
// Locks (1) or unlocks (0) the folder of a type 3..6; no ioctl when it already is so.
int set_dir_lock(int type, int lock);
int dir_lock_info(int type);
// -1 when the type's folder is locked and close to full, else 0.
int check_dir_lock(int type);
int trfs_cam_check(int front, int rear);
int trfs_urgent_close(int value);
// The folder locks the settings' overwrite bits ask for (bits 1..4: event, parking, motion,
// camcorder).
void ApplyOverwriteLocks(int overwrite_bits);

// --- Seams for the tests ---------------------------------------------------------------------
// The waits of this unit (milliseconds); tests replace it to step a scripted world.
extern void (*diskutil_sleep_ms)(int ms);
// The statfs of the volume probe (platform_statfs); tests replace it to play a failing card.
extern int (*diskutil_statfs)(const char* path, struct statfs* buf);
// The access(2) of the folder check; tests replace it to play a volume that does not answer.
extern int (*diskutil_access)(const char* path, int mode);
