"""Tiny H.264 Baseline generator for recordings the recovery can rebuild and ffmpeg can decode
frame-exact: IDR pictures made of I_PCM macroblocks and P pictures made of P_Skip macroblocks,
with slice heads shaped like the camera encoder's (8-bit frame_num, picture order count type
0 with 8-bit lsb, CAVLC). The built-in parameter sets of the recovery fit these slices too."""

import re

# The PPS every stream here uses (CAVLC, deblocking control present).
PPS = bytes.fromhex("68ce3c80")
# Built-in Baseline SPS of the recovery for 1920 x 1080.
BUILTIN_SPS_1920 = bytes.fromhex("67420033965403c0112f2cd404040408")


class BitWriter:
    def __init__(self):
        self.bits = []

    def u(self, n, value):
        for i in range(n - 1, -1, -1):
            self.bits.append((value >> i) & 1)

    def ue(self, value):
        v = value + 1
        n = v.bit_length()
        self.u(n - 1, 0)
        self.u(n, v)

    def se(self, value):
        self.ue(2 * value - 1 if value > 0 else -2 * value)

    def align_zero(self):
        while len(self.bits) % 8:
            self.bits.append(0)

    def trailing(self):
        self.bits.append(1)
        self.align_zero()

    def raw(self, data):
        assert len(self.bits) % 8 == 0
        self.bits.extend((b >> i) & 1 for b in data for i in range(7, -1, -1))

    def bytes(self):
        assert len(self.bits) % 8 == 0
        out = bytearray()
        for i in range(0, len(self.bits), 8):
            v = 0
            for b in self.bits[i:i + 8]:
                v = v << 1 | b
            out.append(v)
        return bytes(out)


def escape(rbsp):
    """Emulation prevention: 00 00 0x (x <= 3) becomes 00 00 03 0x."""
    return re.sub(rb"\x00\x00(?=[\x00-\x03])", b"\x00\x00\x03", rbsp)


def sps(width, height):
    """Baseline SPS for a picture of width x height (multiples of 16)."""
    w = BitWriter()
    w.u(8, 66)      # profile_idc
    w.u(8, 0xC0)    # constraint_set0 and set1
    w.u(8, 30)      # level_idc
    w.ue(0)         # seq_parameter_set_id
    w.ue(4)         # log2_max_frame_num_minus4: 8-bit frame_num
    w.ue(0)         # pic_order_cnt_type
    w.ue(4)         # log2_max_pic_order_cnt_lsb_minus4: 8-bit lsb
    w.ue(1)         # max_num_ref_frames
    w.u(1, 0)       # gaps_in_frame_num_value_allowed_flag
    w.ue(width // 16 - 1)
    w.ue(height // 16 - 1)
    w.u(1, 1)       # frame_mbs_only_flag
    w.u(1, 1)       # direct_8x8_inference_flag
    w.u(1, 0)       # frame_cropping_flag
    w.u(1, 0)       # vui_parameters_present_flag
    w.trailing()
    return b"\x67" + escape(w.bytes())


def idr_slice(mb_count, pattern):
    """IDR picture of I_PCM macroblocks; pattern(mb) gives 384 sample bytes (no zeros)."""
    w = BitWriter()
    w.ue(0)      # first_mb_in_slice
    w.ue(7)      # slice_type I (all)
    w.ue(0)      # pic_parameter_set_id
    w.u(8, 0)    # frame_num
    w.ue(0)      # idr_pic_id
    w.u(8, 0)    # pic_order_cnt_lsb
    w.u(1, 0)    # no_output_of_prior_pics_flag
    w.u(1, 0)    # long_term_reference_flag
    w.se(0)      # slice_qp_delta
    w.ue(1)      # disable_deblocking_filter_idc
    w.ue(25)     # mb_type I_PCM of the first macroblock, then pcm_alignment_zero_bits
    w.align_zero()
    first = w.bytes()
    body = bytearray()
    for mb in range(mb_count):
        if mb > 0:
            body += b"\x0d\x00"  # mb_type I_PCM (ue 25 = 0000 1101 0) and alignment
        body += pattern(mb)
    rbsp = first + bytes(body) + b"\x80"
    return b"\x65" + escape(rbsp)


def p_slice(mb_count, frame_num):
    """P picture whose macroblocks are all P_Skip."""
    assert 0 < frame_num < 64
    w = BitWriter()
    w.ue(0)                   # first_mb_in_slice
    w.ue(5)                   # slice_type P (all)
    w.ue(0)                   # pic_parameter_set_id
    w.u(8, frame_num)
    w.u(8, (2 * frame_num) & 0xFF)  # pic_order_cnt_lsb
    w.u(1, 0)                 # num_ref_idx_active_override_flag
    w.u(1, 0)                 # ref_pic_list_modification_flag_l0
    w.u(1, 0)                 # adaptive_ref_pic_marking_mode_flag
    w.se(0)                   # slice_qp_delta
    w.ue(1)                   # disable_deblocking_filter_idc
    w.ue(mb_count)            # mb_skip_run: the whole picture
    w.trailing()
    return b"\x41" + escape(w.bytes())


def pcm_pattern(key_index, width):
    """I_PCM samples that differ per key frame and per macroblock, never zero."""
    def pattern(mb):
        base = (key_index * 37 + mb * 11) % 200 + 20
        luma = bytes(((base + (i % 16) * 3 + (i // 16) * 2) % 250) + 1 for i in range(256))
        chroma = bytes((base * 3 + i) % 250 + 1 for i in range(128))
        return luma + chroma
    return pattern


def frames(width, height, count, gop, seed=0):
    """The NAL units (no start codes) of count frames, an IDR every gop frames."""
    mbs = (width // 16) * (height // 16)
    out = []
    key = seed
    for i in range(count):
        if i % gop == 0:
            out.append(idr_slice(mbs, pcm_pattern(key, width)))
            key += 1
        else:
            out.append(p_slice(mbs, i % gop))
    return out
