// The journal's format: every change to the store since the dump was written, the changes to
// each session appended in the order they were made (those of different sessions may come in
// any order), so that the dump followed by the journal's records is the store.
// Pure functions and constants, safe from any thread.
//
// A journal is a file beside the dump, PATH.journal (PATH.journal.next while a compaction is
// under way), made of a header and records; integers are little-endian, coded byte by byte:
//
//   journal := header record*
//   header  := magic version generation header_crc                         35 bytes
//     magic      := "tallowcask journal\n"                                  19 bytes
//     version    := 4 bytes, 1
//     generation := 8 bytes: 1 for the first journal beside a dump, one more at each compaction
//     header_crc := 4 bytes, CRC-32C of the 31 bytes before it
//   record  := crc size body
//     crc  := 4 bytes, CRC-32C of size and body
//     size := 4 bytes, the length of body, kMinBodySize to kMaxBodySize
//     body := type writer fields
//       type   := 1 byte, one of the RecordType values below
//       writer := 4 bytes, the id of the process that appended the record
//
//   type  fields                         what replaying it does
//   'W'   stamp(8) K(4) key L(4) data    a write: stores L bytes of data under key, stamped
//   'T'   stamp(8) K(4) key              a touch: a stored key's stamp becomes stamp
//   'D'   K(4) key                       a destroy: removes key
//   'E'   oldest_kept(8)                 an expiry sweep: removes every session stamped before it
//   'S'   generation(8)                  a seal: the journal goes on in the file of that generation
//
// A record whose size runs past the end of the file, or whose crc does not match, is never
// misread. When a record that checks follows it (and another after that, or the end of the
// file), it is damage: reading resumes there, so nothing after it that can be read is lost.
// When none does, it ends the journal: a crash can tear the last record of a write, and it is
// dropped. Records may follow a seal: appends of processes that had not yet seen the next
// generation published (journal/journal_compaction.h); a sealed journal is read to its end
// before the next one. Keys and lengths obey the dump's bounds (dump/dump_format.h).
//
// Records are full states or conditions on stamps, so a journal may be replayed over a dump that
// already holds some of its changes: every key ends as the last record about it says, and a key
// no record names keeps the dump's value. A compaction relies on that: it seals the journal,
// goes on in the next generation, and only then writes the new dump. The same makes the order
// between different keys' records irrelevant; an expiry record may land before or after
// records of other keys made at the same time, and either way removes only sessions stamped
// before its cut-off, which no read would serve.
#pragma once

#include <cstdint>

namespace tallowcask::journal_format {

inline constexpr char kMagic[] = "tallowcask journal\n";
inline constexpr uint32_t kMagicSize = sizeof(kMagic) - 1;  // 19: the NUL is not written
inline constexpr uint32_t kVersion = 1;
inline constexpr uint32_t kHeaderSize = kMagicSize + 4 + 8 + 4;  // 35

inline constexpr uint32_t kRecordPrefixSize = 8;         // crc and size
inline constexpr uint32_t kMinBodySize = 1 + 4 + 4 + 1;  // a destroy of a one-byte key
// The largest body: a write of the longest value a session can hold, with the longest key.
inline constexpr uint32_t kMaxBodySize = 0x7FFFFFFFu + (1 + 4 + 8 + 4 + 65535 + 4);

enum class RecordType : unsigned char {
  kWrite = 'W',
  kTouch = 'T',
  kDestroy = 'D',
  kExpiry = 'E',
  kSeal = 'S',
};

}  // namespace tallowcask::journal_format
