// Seams of the glue's write layer: the write path and block mapping, the recording write
// gates and the write buffers with their scheduler thread are built on these names. Until
// then nothing is buffered, no gate waits, and write() is refused.
#include "trfs2_glue.h"

namespace TRFS_NS {
namespace glue {

int mux_buf_init(int) { return 0; }
void mux_buf_shutdown() {}
int mux_buf_urgent_flush() { return 0; }
// Files are written through without a buffer: any non-null handle will do.
void *mux_buf_get(struct file *file) { return file; }
int mux_buf_flush(void *, int) { return 0; }
void mux_buf_put(void *) {}
void gate_account_create(struct inode *, struct inode *) {}
void gate_account_close(struct inode *) {}
ssize_t sync_write(struct file *, const char *, size_t, loff_t *) { return -EINVAL; }
const struct address_space_operations aops = {};
write_calls wl;

}  // namespace glue
}  // namespace TRFS_NS
