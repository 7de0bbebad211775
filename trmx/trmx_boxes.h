// The boxes of a rebuilt header, each described once: its fields in file order, each in the
// width the file gives it, then the boxes it holds. The header writer (trmx_save.cpp) and the
// header reader (trmx_parse.cpp) walk these descriptions and know no box of their own, so the
// two directions cannot drift apart. Every number is big-endian in the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "media/recorded_mp4_layout.h"
#include "trmx/trmx_tree.h"

namespace trmx_box {

constexpr uint32_t fc(const char (&s)[5]) { return RecordedMp4Layout::fourcc(s); }

template <auto Member>
struct member_of;
template <typename Rec, typename T, T Rec::*Member>
struct member_of<Member> {
  using type = T;
};
template <auto Member>
using member_type = typename member_of<Member>::type;

// --- field kinds -----------------------------------------------------------------------------

// A field the record keeps: an integer of Width bytes, or a fixed array of them.
template <unsigned Width, auto Member>
struct num {
  static_assert(sizeof(std::remove_all_extents_t<member_type<Member>>) == Width,
                "the record keeps the field in the file's width");
  static constexpr size_t bytes = sizeof(member_type<Member>);
};
template <auto Member>
using u8 = num<1, Member>;
template <auto Member>
using u16 = num<2, Member>;
template <auto Member>
using u32 = num<4, Member>;

// Reserved bytes: zeros when written, stepped over when read.
template <size_t N>
struct zeros {
  static constexpr size_t bytes = N;
};

// A 16-bit constant the record does not keep: written, stepped over when read.
template <uint16_t Value>
struct fixed16 {
  static constexpr size_t bytes = 2;
};

// As many items of the array Items as the field Count (described before it) says: the
// characters of a counted name, the bytes of a parameter set.
template <auto Count, auto Items>
struct counted {
  static constexpr size_t bytes = 0;
};

// A table: as many entries of the array Entries as the field Count says; an entry is the
// number itself or, for a record entry, its EntryFields in order (all 32-bit).
template <auto Count, auto Entries, auto... EntryFields>
struct table {
  static constexpr size_t bytes = 0;
};

// Present only while the field Guard is 0 ("stsz" lists its sizes only without a fixed one).
template <auto Guard, typename Field>
struct if_zero {
  static constexpr size_t bytes = 0;
};

// The rest of the box as it stands, its length kept in the field Length.
template <auto Length, auto Body>
struct rest {
  static constexpr size_t bytes = 0;
};

// The "free" box's note: written when it fits, the whole box stepped over when read.
template <auto Note>
struct note {
  static constexpr size_t bytes = 0;
};

// A box held in the record's field Member; boxes follow the fields. A header without an
// optional box is complete; a required one must be there.
enum presence { REQUIRED, OPTIONAL };
template <uint32_t Type, auto Member, presence Presence = REQUIRED>
struct child {
  static constexpr size_t bytes = 0;
  using record = member_type<Member>;
};

// Boxes of one type held in the array Slots, as many as the field Count says (each required).
template <uint32_t Type, auto Slots, auto Count>
struct children {
  static constexpr size_t bytes = 0;
  using record = std::remove_extent_t<member_type<Slots>>;
};

template <typename... Fields>
struct fields {};

// A field that is a box of its own (child or children).
template <typename F>
concept box_field = requires { typename F::record; };

// Calls fn on each field in order while it returns true; false when one returned false.
template <typename... Fields, typename Fn>
constexpr bool each(fields<Fields...>, Fn&& fn) {
  return (fn(Fields{}) && ...);
}

// --- the boxes -------------------------------------------------------------------------------
// layout(record) names the description of a record's box (declared only: its type is the
// description). One record type can serve several boxes: mp4_trak both tracks, mp4_raw_entry
// both "hvc1" and "mp4a".

using stts_entry = std::remove_extent_t<decltype(mp4_stts::entries)>;
using stsc_entry = std::remove_extent_t<decltype(mp4_stsc::entries)>;

// The header region: "ftyp", "moov", "free".
fields<child<fc("ftyp"), &mp4_box_tree::ftyp>, child<fc("moov"), &mp4_box_tree::moov>,
       child<fc("free"), &mp4_box_tree::free, OPTIONAL>>
layout(const mp4_box_tree&);

fields<u32<&mp4_ftyp::major_brand>, u32<&mp4_ftyp::minor_version>, u32<&mp4_ftyp::compatible>>
layout(const mp4_ftyp&);

fields<child<fc("mvhd"), &mp4_moov::mvhd>,
       children<fc("trak"), &mp4_moov::trak, &mp4_moov::track_count>>
layout(const mp4_moov&);

fields<u32<&mp4_mvhd::version_flags>, u32<&mp4_mvhd::creation>, u32<&mp4_mvhd::modification>,
       u32<&mp4_mvhd::timescale>, u32<&mp4_mvhd::duration>, u32<&mp4_mvhd::rate>,
       u16<&mp4_mvhd::volume>, zeros<10>, u32<&mp4_mvhd::matrix>, zeros<24>,
       u32<&mp4_mvhd::next_track_id>>
layout(const mp4_mvhd&);

fields<child<fc("tkhd"), &mp4_trak::tkhd>, child<fc("mdia"), &mp4_trak::mdia>>
layout(const mp4_trak&);

fields<u32<&mp4_tkhd::version_flags>, u32<&mp4_tkhd::creation>, u32<&mp4_tkhd::modification>,
       u32<&mp4_tkhd::track_id>, zeros<4>, u32<&mp4_tkhd::duration>, zeros<8>,
       u16<&mp4_tkhd::layer>, u16<&mp4_tkhd::alternate_group>, u16<&mp4_tkhd::volume>, zeros<2>,
       u32<&mp4_tkhd::matrix>, u32<&mp4_tkhd::width>, u32<&mp4_tkhd::height>>
layout(const mp4_tkhd&);

fields<child<fc("mdhd"), &mp4_mdia::mdhd>, child<fc("hdlr"), &mp4_mdia::hdlr>,
       child<fc("minf"), &mp4_mdia::minf>>
layout(const mp4_mdia&);

fields<u32<&mp4_mdhd::version_flags>, u32<&mp4_mdhd::creation>, u32<&mp4_mdhd::modification>,
       u32<&mp4_mdhd::timescale>, u32<&mp4_mdhd::duration>, u16<&mp4_mdhd::language>,
       u16<&mp4_mdhd::quality>>
layout(const mp4_mdhd&);

fields<u32<&mp4_hdlr::version_flags>, zeros<4>, u32<&mp4_hdlr::handler_type>, zeros<12>,
       u8<&mp4_hdlr::name_length>, counted<&mp4_hdlr::name_length, &mp4_hdlr::name>>
layout(const mp4_hdlr&);

fields<child<fc("vmhd"), &mp4_minf::vmhd, OPTIONAL>, child<fc("smhd"), &mp4_minf::smhd, OPTIONAL>,
       child<fc("dinf"), &mp4_minf::dinf>, child<fc("stbl"), &mp4_minf::stbl>>
layout(const mp4_minf&);

fields<u32<&mp4_vmhd::version_flags>, u16<&mp4_vmhd::graphics_mode>, u16<&mp4_vmhd::opcolor>>
layout(const mp4_vmhd&);

fields<u32<&mp4_smhd::version_flags>, u16<&mp4_smhd::balance>, zeros<2>>
layout(const mp4_smhd&);

fields<child<fc("dref"), &mp4_dinf::dref>> layout(const mp4_dinf&);

fields<u32<&mp4_dref::version_flags>, u32<&mp4_dref::entry_count>,
       child<fc("url "), &mp4_dref::url>>
layout(const mp4_dref&);

fields<u32<&mp4_url::version_flags>> layout(const mp4_url&);

fields<child<fc("stsd"), &mp4_stbl::stsd>, child<fc("stts"), &mp4_stbl::stts>,
       child<fc("stss"), &mp4_stbl::stss, OPTIONAL>, child<fc("stsc"), &mp4_stbl::stsc>,
       child<fc("stsz"), &mp4_stbl::stsz>, child<fc("stco"), &mp4_stbl::stco>>
layout(const mp4_stbl&);

fields<u32<&mp4_stsd::version_flags>, u32<&mp4_stsd::entry_count>,
       child<fc("avc1"), &mp4_stsd::avc1, OPTIONAL>, child<fc("hvc1"), &mp4_stsd::hvc1, OPTIONAL>,
       child<fc("sowt"), &mp4_stsd::sowt, OPTIONAL>, child<fc("mp4a"), &mp4_stsd::mp4a, OPTIONAL>>
layout(const mp4_stsd&);

// Reserved, data reference index, version, revision, vendor and both qualities, picture
// size, resolutions, data size, frame count, compressor name, depth, colour table id.
fields<zeros<6>, u16<&mp4_avc1::data_reference_index>, zeros<16>, u16<&mp4_avc1::width>,
       u16<&mp4_avc1::height>, u32<&mp4_avc1::horizontal_resolution>,
       u32<&mp4_avc1::vertical_resolution>, zeros<4>, u16<&mp4_avc1::frame_count>, zeros<32>,
       u16<&mp4_avc1::depth>, fixed16<0xFFFF>,
       child<fc("avcC"), &mp4_avc1::avcc, OPTIONAL>>
layout(const mp4_avc1&);

fields<u8<&mp4_avcc::config>, u16<&mp4_avcc::sps_length>,
       counted<&mp4_avcc::sps_length, &mp4_avcc::sps>, u8<&mp4_avcc::pps_count>,
       u16<&mp4_avcc::pps_length>, counted<&mp4_avcc::pps_length, &mp4_avcc::pps>>
layout(const mp4_avcc&);

// Reserved, data reference index, version, revision, vendor, channels, sample size,
// compression id, packet size, sample rate.
fields<zeros<6>, u16<&mp4_sowt::data_reference_index>, zeros<8>, u16<&mp4_sowt::channel_count>,
       u16<&mp4_sowt::sample_size>, zeros<4>, u32<&mp4_sowt::sample_rate>>
layout(const mp4_sowt&);

fields<rest<&mp4_raw_entry::body_length, &mp4_raw_entry::body>> layout(const mp4_raw_entry&);

fields<u32<&mp4_stts::version_flags>, u32<&mp4_stts::entry_count>,
       table<&mp4_stts::entry_count, &mp4_stts::entries, &stts_entry::sample_count,
             &stts_entry::sample_delta>>
layout(const mp4_stts&);

fields<u32<&mp4_stss::version_flags>, u32<&mp4_stss::entry_count>,
       table<&mp4_stss::entry_count, &mp4_stss::sample_number>>
layout(const mp4_stss&);

fields<u32<&mp4_stsc::version_flags>, u32<&mp4_stsc::entry_count>,
       table<&mp4_stsc::entry_count, &mp4_stsc::entries, &stsc_entry::first_chunk,
             &stsc_entry::samples_per_chunk, &stsc_entry::description_index>>
layout(const mp4_stsc&);

fields<u32<&mp4_stsz::version_flags>, u32<&mp4_stsz::sample_size>, u32<&mp4_stsz::sample_count>,
       if_zero<&mp4_stsz::sample_size, table<&mp4_stsz::sample_count, &mp4_stsz::entry_size>>>
layout(const mp4_stsz&);

fields<u32<&mp4_stco::version_flags>, u32<&mp4_stco::entry_count>,
       table<&mp4_stco::entry_count, &mp4_stco::chunk_offset>>
layout(const mp4_stco&);

fields<note<&mp4_free::note>> layout(const mp4_free&);

template <typename Rec>
using layout_of = decltype(layout(std::declval<const Rec&>()));

// Bytes of a box up to its first field of variable length, head included.
template <typename Rec>
constexpr size_t fixed_size() {
  size_t n = RecordedMp4Layout::BOX_HEAD_SIZE;
  each(layout_of<Rec>{}, [&](auto f) {
    n += decltype(f)::bytes;
    return decltype(f)::bytes != 0;
  });
  return n;
}
static_assert(fixed_size<mp4_ftyp>() == RecordedMp4Layout::FTYP_SIZE);
static_assert(fixed_size<mp4_mvhd>() == 108);
static_assert(fixed_size<mp4_tkhd>() == 92);
static_assert(fixed_size<mp4_mdhd>() == 32);
static_assert(fixed_size<mp4_hdlr>() == 33);  // then the name
static_assert(fixed_size<mp4_vmhd>() == 20);
static_assert(fixed_size<mp4_smhd>() == 16);
static_assert(fixed_size<mp4_dref>() == 16);  // then "url "
static_assert(fixed_size<mp4_url>() == 12);
static_assert(fixed_size<mp4_stsd>() == 16);  // then the sample entry
static_assert(fixed_size<mp4_avc1>() == 86);  // then "avcC"
static_assert(fixed_size<mp4_avcc>() == 16);  // then the SPS, 3 bytes, the PPS
static_assert(fixed_size<mp4_sowt>() == 36);
static_assert(fixed_size<mp4_stts>() == 16 && fixed_size<mp4_stss>() == 16);
static_assert(fixed_size<mp4_stsc>() == 16 && fixed_size<mp4_stco>() == 16);
static_assert(fixed_size<mp4_stsz>() == 20);

template <uint32_t Type, auto Member, presence Presence>
constexpr uint32_t child_type(child<Type, Member, Presence>) {
  return Type;
}
template <uint32_t Type, auto Slots, auto Count>
constexpr uint32_t child_type(children<Type, Slots, Count>) {
  return Type;
}

// Whether a box of this type stands anywhere below a record of Rec: the types the reader
// knows (it refuses them in the wrong place and steps over all others).
template <typename Rec>
constexpr bool holds_type(uint32_t type) {
  bool found = false;
  each(layout_of<Rec>{}, [&]<typename F>(F) {
    if constexpr (box_field<F>) {
      found = type == child_type(F{}) || holds_type<typename F::record>(type);
    }
    return !found;
  });
  return found;
}

// Whether a record's box holds boxes after its fields.
template <typename Rec>
constexpr bool holds_boxes() {
  return !each(layout_of<Rec>{}, []<typename F>(F) { return !box_field<F>; });
}

}  // namespace trmx_box
