#!/usr/bin/python3
"""The two builds of the core export their own names and share no strong symbol.

Arguments: the v1 module library, the v2 module library, and a program that links both.
Checks with nm: every exported name of each variant is defined in its own library and not in
the other; no strong symbol (code or data) is defined by both libraries, internal functions
included; and the program holds both sets.
"""

import subprocess
import sys

# The 73 exported names of the v2 build (13 variables, 39 locked entry points, 21 unlocked
# helpers); the v1 build drops the prefix digit or the suffix 2.
V2_VARIABLES = [
    "TRFS2_SECTOR_BITS", "trfs2_write_unit_size", "trfs2_pre_alloc_enable",
    "trfs2_fsck_enable", "trfs2_fsck_silent", "trfs2_fsck_info", "trfs2_verify_enable",
    "trfs2_verify_failed", "trfs2_force_print_info", "trfs2_errlog_enable",
    "trfs2_dummy_vmap", "trfs2_dummy_hmap", "trfs2_tmp_buf",
]
V2_LOCKED = ["trfs2_" + n for n in (
    "mount_1_vol", "mount_2_vol", "umount_vol", "sync_vol", "get_vol_info", "get_seg_info",
    "get_seg_range", "get_file_info", "get_file_status", "set_cam_status", "get_lock_info",
    "set_dir_lock", "request_urgent_close", "get_del_file_list", "get_last_rec_file_info",
    "lookup_file", "create_file", "remove_file", "open_file", "close_file", "settle_file", "truncate_file",
    "expand_file", "move_file", "copy_file", "set_attr", "read_stat", "write_stat",
    "alloc_clusters", "commit_alloc_clusters", "undo_alloc_clusters", "map_cluster",
    "create_dir", "remove_dir", "open_dir", "close_dir", "read_dir", "print_error", "dump")]
V2_UNLOCKED = [
    "should_be_printed2", "sys_print_err_backend2", "sys_print_info_backend2", "tm_current2",
    "Bitmap_test2", "Bitmap_set2", "Bitmap_clear2", "Bitmap_nbits_set2", "Bitmap_nbits_clear2",
    "Bitmap_set_all2", "Bitmap_clear_all2",
    "pattern_match2", "pattern_match_n2", "pattern_match_nocase2", "pattern_match_nocase_n2",
    "trfs2_filelist_init", "trfs2_filelist_shutdown", "trfs2_filelist_scan",
    "trfs2_filelist_insert", "trfs2_filelist_delete", "trfs2_filelist_get_size",
]
V2_EXPORTS = V2_VARIABLES + V2_LOCKED + V2_UNLOCKED
assert len(V2_VARIABLES) == 13 and len(V2_LOCKED) == 39 and len(V2_EXPORTS) == 73
# Start and stop: called directly by module load and the tools, not in the export table.
V2_START_STOP = ["trfs2_init", "trfs2_shutdown"]
# Internal functions that exist in both builds under one name, kept apart by namespace.
INTERNAL = ["vol_find", "vol_load_geometry", "errlog_write", "bd_read", "my_itoa", "listout"]


def v1_name(name):
    if name.startswith("TRFS2_"):
        return "TRFS_" + name[6:]
    if name.startswith("trfs2_"):
        return "trfs_" + name[6:]
    assert name.endswith("2")
    return name[:-1]


def strong_symbols(path):
    out = subprocess.run(["nm", "-g", "--defined-only", path], check=True, capture_output=True,
                         text=True).stdout
    syms = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in "TDBR":
            syms.add(parts[2])
    return syms


def c_symbols(path):
    """Strong symbols with C linkage (every other name of the core lives in its namespace)."""
    return {sym for sym in strong_symbols(path)
            if not sym.startswith(("_Z", "__odr_asan", "__asan", "__ubsan", "__sancov"))}


def demangled(path):
    return subprocess.run(["nm", "-C", "--defined-only", path], check=True, capture_output=True,
                          text=True).stdout


def main():
    v1_lib, v2_lib, program = sys.argv[1:4]
    v1, v2 = strong_symbols(v1_lib), strong_symbols(v2_lib)
    failures = []
    for name in V2_EXPORTS + V2_START_STOP:
        if name not in v2:
            failures.append("v2 does not export %s" % name)
        if v1_name(name) not in v1:
            failures.append("v1 does not export %s" % v1_name(name))
        if name in v1:
            failures.append("v1 defines the v2 name %s" % name)
        if v1_name(name) in v2:
            failures.append("v2 defines the v1 name %s" % v1_name(name))
    for sym in sorted(v1 & v2):
        failures.append("both builds define %s" % sym)
    # Exactly the exported names (and start and stop) have C linkage: nothing more, nothing less.
    for lib, want in ((v2_lib, set(V2_EXPORTS + V2_START_STOP)),
                      (v1_lib, {v1_name(n) for n in V2_EXPORTS + V2_START_STOP})):
        have = c_symbols(lib)
        for sym in sorted(have - want):
            failures.append("%s defines %s, which is not an export" % (lib, sym))
        for sym in sorted(want - have):
            failures.append("%s lacks the export %s" % (lib, sym))
    for lib, ns in ((v1_lib, "trfs_v1"), (v2_lib, "trfs_v2")):
        text = demangled(lib)
        for fn in INTERNAL:
            if "%s::%s(" % (ns, fn) not in text:
                failures.append("%s lacks %s::%s" % (lib, ns, fn))
    linked = strong_symbols(program)
    for name in V2_EXPORTS:
        for want in (name, v1_name(name)):
            if want not in linked:
                failures.append("the program does not hold %s" % want)
    for f in failures:
        print("FAIL:", f)
    print("%d v1 and %d v2 strong symbols, %d shared" % (len(v1), len(v2), len(v1 & v2)))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
