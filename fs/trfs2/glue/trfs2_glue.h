// The VFS glue (modules trfs2_fs and trfs_fs): one source built per variant like the core. It
// reaches the core only through the core's exported names; the calls go through one table
// (`core`) so that the glue's tests can stand a scripted routine in for one the core does not
// offer yet or for a failure that is hard to provoke on a card.
#pragma once

#include <string>
#include <vector>

#include "kstub/kthread.h"
#include "kstub/parser.h"
#include "kstub/proc_fs.h"
#include "kstub/semaphore.h"
#include "kstub/uaccess.h"
#include "kstub/vfs_ops.h"
#include "trfs2_core.h"
#include "trfs2_fileops.h"
#include "dashcam/trfs_ioctl.h"
#include "trfs2_stat.h"

namespace TRFS_NS {
namespace glue {

// A glue function's name in messages: trfs2_x (v2) or trfs_x (v1).
#define GLUE_FN(x) TRFS_PICK("trfs_" x, "trfs2_" x)
inline constexpr const char *GLUE_VERSION = "v2.42x-240523-Linux-Vexa";
inline constexpr u32 GATES = 10;

// --- the core, as the glue calls it ---------------------------------------------------------------
struct core_calls {
  decltype(&trfs2_mount_1_vol) mount_1_vol = &trfs2_mount_1_vol;
  decltype(&trfs2_mount_2_vol) mount_2_vol = &trfs2_mount_2_vol;
  decltype(&trfs2_umount_vol) umount_vol = &trfs2_umount_vol;
  decltype(&trfs2_sync_vol) sync_vol = &trfs2_sync_vol;
  decltype(&trfs2_get_vol_info) get_vol_info = &trfs2_get_vol_info;
  decltype(&trfs2_get_seg_info) get_seg_info = &trfs2_get_seg_info;
  decltype(&trfs2_get_file_info) get_file_info = &trfs2_get_file_info;
  decltype(&trfs2_get_file_status) get_file_status = &trfs2_get_file_status;
  decltype(&trfs2_set_cam_status) set_cam_status = &trfs2_set_cam_status;
  decltype(&trfs2_get_lock_info) get_lock_info = &trfs2_get_lock_info;
  decltype(&trfs2_set_dir_lock) set_dir_lock = &trfs2_set_dir_lock;
  decltype(&trfs2_request_urgent_close) request_urgent_close = &trfs2_request_urgent_close;
  decltype(&trfs2_get_del_file_list) get_del_file_list = &trfs2_get_del_file_list;
  decltype(&trfs2_lookup_file) lookup_file = &trfs2_lookup_file;
  decltype(&trfs2_create_file) create_file = &trfs2_create_file;
  decltype(&trfs2_remove_file) remove_file = &trfs2_remove_file;
  decltype(&trfs2_open_file) open_file = &trfs2_open_file;
  decltype(&trfs2_close_file) close_file = &trfs2_close_file;
  decltype(&trfs2_settle_file) settle_file = &trfs2_settle_file;
  decltype(&trfs2_truncate_file) truncate_file = &trfs2_truncate_file;
  decltype(&trfs2_expand_file) expand_file = &trfs2_expand_file;
  decltype(&trfs2_move_file) move_file = &trfs2_move_file;
  decltype(&trfs2_copy_file) copy_file = &trfs2_copy_file;
  decltype(&trfs2_set_attr) set_attr = &trfs2_set_attr;
  decltype(&trfs2_read_stat) read_stat = &trfs2_read_stat;
  decltype(&trfs2_open_dir) open_dir = &trfs2_open_dir;
  decltype(&trfs2_close_dir) close_dir = &trfs2_close_dir;
  decltype(&trfs2_read_dir) read_dir = &trfs2_read_dir;
  decltype(&trfs2_filelist_init) filelist_init = &trfs2_filelist_init;
  decltype(&trfs2_filelist_shutdown) filelist_shutdown = &trfs2_filelist_shutdown;
  decltype(&trfs2_filelist_scan) filelist_scan = &trfs2_filelist_scan;
  decltype(&trfs2_filelist_insert) filelist_insert = &trfs2_filelist_insert;
  decltype(&trfs2_filelist_delete) filelist_delete = &trfs2_filelist_delete;
  decltype(&trfs2_alloc_clusters) alloc_clusters = &trfs2_alloc_clusters;
  decltype(&trfs2_commit_alloc_clusters) commit_alloc_clusters = &trfs2_commit_alloc_clusters;
  decltype(&trfs2_undo_alloc_clusters) undo_alloc_clusters = &trfs2_undo_alloc_clusters;
  decltype(&trfs2_map_cluster) map_cluster = &trfs2_map_cluster;
};
extern core_calls core;

// --- per-volume records -------------------------------------------------------------------------
struct pos_link {
  pos_link *next = nullptr;
  pos_link *prev = nullptr;
};

struct trfs2_sb_info {
  struct mutex s_lock;
  struct mutex c_lock;
  struct semaphore gate_sem[GATES];
  u8 gate_open[GATES];
  u8 gate_started[GATES];
  u8 gate_closed[GATES];
  u8 gate_next[GATES];
  u8 gate_chans[GATES];
  u8 gate_next_chans[GATES];
  // Events that ended per gate: a file created for the next event waits for its event to
  // begin (gate_wq) before it takes a token, so that it never takes one meant for a file of
  // the current event.
  std::atomic<u32> gate_seq[GATES];
  wait_queue_head_t gate_wq;
  // The files counted into each gate (current and next event), in the order of their
  // creation, so that files of the current event can follow a file into the next one. Under
  // c_lock.
  std::vector<struct inode *> gate_files[GATES];
  // Bumped at every change a gate wait looks at (an event's files, their holders, the programs
  // waiting); waiters sleep on gate_wq until it moves.
  std::atomic<u32> gate_gen;
  // Closes whose file's first unit waits for its event: each is finished by a thread of its own
  // once the event begins (the caller's close answered at once). Under c_lock.
  std::vector<struct gate_closer *> gate_closers;
  std::atomic<int> gate_closing;
  u32 uid;
  u32 gid;
  u16 fmask;
  u16 dmask;
  u16 allow_utime;
  u8 io_sched;
  u8 io_verify;
  u8 errors;
  std::mutex pos_hash_lock;
  pos_link pos_hash[256];
  struct rcu_head rcu;
  struct inode *buf_inode;
  // Open files of the volume that the urgent close closed in the core: their descriptors
  // answer -EBADF from then on and never reach an open-file slot that a later open took.
  // Set under s_lock; a write reads them without it (it must not wait for the card).
  std::atomic<struct file *> stale[FOPN_ENTRIES];
  struct file *open_files[FOPN_ENTRIES];  // files of recording folders opened through the glue
  void *mux[FOPN_ENTRIES];                // the write buffer of each open slot
  // Recordings the ring removed whose removal a call that met the gone name has told the file
  // list and the listener of ("folder/name"): the drop of the removed names, which the core hands
  // out once each, tells the others. Under s_lock.
  std::vector<std::string> told_removed;
  // The number in the next name a file removed while open takes (see removed_name). Under s_lock.
  u32 removed_seq;
};

// The one allocation of a volume: the core's record first (the core finds it through
// s_fs_info), then the glue's.
struct trfs2_vol_rec {
  trfs2_volume vol;
  trfs2_sb_info sbi;
};
inline trfs2_sb_info *SBI(struct super_block *sb) {
  return &reinterpret_cast<trfs2_vol_rec *>(sb->s_fs_info)->sbi;
}

struct trfs2_inode_info {
  u32 pos_key1;        // creation date << 16 | creation time
  u32 pos_dir;         // folder's first cluster; with pos_entry the whole entry address
  s32 pos_entry;
  u8 attr;
  s64 alloc_size;
  pos_link link;
  bool hashed;
  struct rw_semaphore truncate_lock;
  u8 gate_admitted;      // counted into its folder's write gate at create, not yet closed
  // The gate's event it was counted into (see gate_seq); a create may move it on to the next
  // one while its first write waits (so atomic: the wait reads it without c_lock).
  std::atomic<u32> gate_event;
  u8 gate_took;          // took its token in that event (under c_lock)
  pid_t gate_creator;    // the thread that created it
  // Its first write is done: an emptied file writes on in its event. Set under s_lock; a wait
  // at the gate reads it without.
  std::atomic<u8> gate_wrote;
  // The descriptor whose close counts the file out of its gate: the first one opened for
  // writing while the file is counted in. Readers and further writers open and close the file
  // without ending its part in the event. Both under c_lock.
  struct file *gate_writer;
  u32 gate_opens;  // descriptors open on the file through the glue
  trfs_inode_pair pair;  // the core's identity, then the VFS inode (fid_of relies on it)
};
inline trfs2_inode_info *EI(struct inode *inode) {
  auto *pair = reinterpret_cast<trfs_inode_pair *>(reinterpret_cast<char *>(inode) - offsetof(trfs_inode_pair, vfs_inode));
  return reinterpret_cast<trfs2_inode_info *>(reinterpret_cast<char *>(pair) - offsetof(trfs2_inode_info, pair));
}

// --- messages -----------------------------------------------------------------------------------
// " <Err> fn : text" after the red tag, and the text to the on-card log (src, level 1).
void glue_err(const char *src, const char *fn, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// The green tag, " ", the text; also to the information log while force_print_info is set.
void glue_info(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void glue_killed(const char *fn);  // "mutex_lock_killable() failed."
// s_lock killably: 0, or -EINTR after the message.
int lock_s(trfs2_sb_info *sbi, const char *fn);

// --- module-wide state and parts ------------------------------------------------------------------
extern u32 debug_enable;
extern struct kmem_cache *inode_cachep;
extern const struct super_operations sops;
extern const struct dentry_operations ci_dentry_ops;
extern const struct inode_operations dir_inode_operations;
extern const struct inode_operations file_inode_operations;
extern const struct file_operations file_operations;
extern const struct file_operations dir_operations;
extern const struct address_space_operations aops;

// super.cpp
int parse_options(char *options, int silent, trfs2_sb_info *sbi);

// proc.cpp
int proc_init();
void proc_shutdown();
enum activity_kind : u8 { ACT_OPENED = 0, ACT_CLOSED = 1, ACT_REMOVED = 2 };
void proc_inform_file_activity(u8 kind, const char *folder, const char *name);

// The waits of calls that another program's file or call may prolong, as the "waits" entry
// shows them: at a folder's write gate for the current event's files to close, for a free
// write buffer, for the write buffer of a file another call of it fills or flushes. Each names
// the thread it serves (the host's caller), so that a wait behind a held file is told apart
// from a hang.
enum wait_kind : u8 { WAIT_GATE = 0, WAIT_WBUF = 1, WAIT_FILE_BUF = 2 };
struct wait_note {
  pid_t who = 0;
  u8 kind = 0;
  struct file *file = nullptr;  // the waiting call's file (pinned by the call)
  unsigned long since = 0;      // jiffies
};
void wait_begin(wait_note *n, u8 kind, struct file *file);
void wait_end(wait_note *n);
// One line per wait in progress, into out (at most size bytes with its NUL): its length.
int waits_render(char *out, int size);

// inode.cpp
struct inode *alloc_inode(struct super_block *sb);
void destroy_inode(struct inode *inode);
int write_inode(struct inode *inode, struct writeback_control *wbc);
void evict_inode(struct inode *inode);
void init_once(void *obj);
void inode_hash_insert(struct inode *inode, u32 key1, u32 dir, s32 entry);
void inode_hash_remove(struct inode *inode);
struct inode *inode_hash_find(struct super_block *sb, u32 key1, u32 dir, s32 entry);
int fill_inode(struct inode *inode, const trfs_fid *fid);
struct inode *build_inode(struct super_block *sb, const trfs_fid *fid);
int read_root(struct inode *root);
u32 fid_key1(const trfs_fid *fid);
void rekey(struct inode *inode);
u32 name_len(const char *name, u32 len);
// The UTF-16 units the core stores a name of len bytes as (a character past U+FFFF takes a
// pair), or -1 when the bytes are no UTF-8 in its shortest form. *lone tells a surrogate half
// spelled on its own: a card written elsewhere may hold one, which lists so and is found by that
// name, but no new name is made of one.
int name_units(const char *name, u32 len, bool *lone);
void time_fat2unix(struct timespec *ts, u16 time, u16 date, u8 hundredths);
void set_blocks(struct inode *inode);
int getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat);
int readdir(struct file *file, struct dir_context *ctx);
struct dentry *lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
bool is_event_folder(struct inode *dir);
bool is_rec_folder(struct inode *dir);
// The last component of the folder's path ("/" for the root).
const char *folder_name(struct dentry *dir);
// A file removed while open leaves its name free at once: until its last close removes it, its
// entry bears a name of the volume's own ("~RM" and five hex digits, ".DEL") that no call finds,
// lists or makes; a power cut before that close leaves it to the next mount, which removes it.
bool removed_name(const char *name, size_t len);
void removed_name_make(char out[16], u32 seq);
// Removes the files left under such names in the root and its plain folders (the mount's step).
void sweep_removed(struct inode *root);

// namei.cpp (file and folder operations) and ioctl.cpp
int file_release_from(struct inode *inode, struct file *file, int from, s32 *status);
long generic_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
long dir_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
void mark_stale_open_files(struct super_block *sb);
// Drops the dentries of the files the core removed in the recording folder dir, with s_lock
// held (it is given up around each lookup). *dropped (when given) counts them. 0, or -EINTR
// when s_lock could not be taken back (the caller then does not hold it).
int drop_removed(struct super_block *sb, struct dentry *dir, bool dir_locked, u32 *dropped = nullptr);
// The stale slot of a file the urgent close ended, or -1; callable without s_lock.
int stale_slot(trfs2_sb_info *sbi, const struct file *file);

// The write buffers and the write gates (trfs2_wbuf.cpp, trfs2_gate.cpp, trfs2_write.cpp) as
// the namespace and mount operations call them: through this table, so that tests can make one
// fail.
int mux_buf_init(int flags);
void mux_buf_shutdown();
int mux_buf_urgent_flush();
void *mux_buf_get(struct file *file);
int mux_buf_flush(void *buf, int last);
void mux_buf_put(void *buf);
void gate_account_create(struct inode *dir, struct inode *inode);
// Every open of a file through the glue (writing: with write access), before the core's open;
// every such open is ended by gate_account_close, also when it failed.
void gate_account_open(struct inode *inode, struct file *file, bool writing);
// Only files counted in (at their creation) are counted out, by the close
// of their writing descriptor (or the last close, when none was opened for writing).
void gate_account_close(struct inode *inode, struct file *file);
// A file the urgent close ended is counted out of its event, and its descriptor holds nothing
// for the gate's waits (with s_lock held).
void gate_account_ended(struct inode *inode, struct file *file);
// An inode that leaves memory while still counted in is counted out.
void gate_forget(struct inode *inode);
// The last close of a file whose first unit waits for its event: the file is handed to a thread
// of the glue that finishes the close once the event begins, and the caller's close answers at
// once. False when the unit waits for nothing (the caller closes as usual).
bool gate_close_later(struct inode *inode, struct file *file);
// Before the volume goes: the closes handed on are finished.
void gate_closers_finish(struct super_block *sb);
ssize_t sync_write(struct file *file, const char *buf, size_t count, loff_t *ppos);
struct write_calls {
  decltype(&mux_buf_init) buf_init = &mux_buf_init;
  decltype(&mux_buf_shutdown) buf_shutdown = &mux_buf_shutdown;
  decltype(&mux_buf_urgent_flush) buf_urgent_flush = &mux_buf_urgent_flush;
  decltype(&mux_buf_get) buf_get = &mux_buf_get;
  decltype(&mux_buf_flush) buf_flush = &mux_buf_flush;
  decltype(&mux_buf_put) buf_put = &mux_buf_put;
  decltype(&gate_account_create) gate_create = &gate_account_create;
  decltype(&gate_account_open) gate_open = &gate_account_open;
  decltype(&gate_account_close) gate_close = &gate_account_close;
};
extern write_calls wl;

}  // namespace glue
}  // namespace TRFS_NS

#include "trfs2_write.h"
