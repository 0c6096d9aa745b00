#include "port/crc32c.h"

#include <cstring>

namespace tallowcask::port {
namespace {

constexpr uint32_t kPolynomial = 0x82F63B78;  // reflected Castagnoli polynomial

// Slicing by 8: eight tables of 256 entries, built once.
struct Tables {
  uint32_t t[8][256];
  Tables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t crc = i;
      for (int bit = 0; bit < 8; ++bit)
        crc = (crc >> 1) ^ (kPolynomial & (0u - (crc & 1)));
      t[0][i] = crc;
    }
    for (uint32_t i = 0; i < 256; ++i) {
      for (int k = 1; k < 8; ++k)
        t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    }
  }
};

const Tables& tables() {
  static const Tables instance;
  return instance;
}

uint32_t extend_portable(uint32_t crc, const unsigned char* p, size_t n) {
  const Tables& tb = tables();
  while (n >= 8) {
    // The words are taken in little-endian order, as the reflected CRC consumes bytes.
    uint32_t low = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                   static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    const uint32_t high = static_cast<uint32_t>(p[4]) | static_cast<uint32_t>(p[5]) << 8 |
                          static_cast<uint32_t>(p[6]) << 16 | static_cast<uint32_t>(p[7]) << 24;
    low ^= crc;
    crc = tb.t[7][low & 0xFF] ^ tb.t[6][(low >> 8) & 0xFF] ^ tb.t[5][(low >> 16) & 0xFF] ^
          tb.t[4][low >> 24] ^ tb.t[3][high & 0xFF] ^ tb.t[2][(high >> 8) & 0xFF] ^
          tb.t[1][(high >> 16) & 0xFF] ^ tb.t[0][high >> 24];
    p += 8;
    n -= 8;
  }
  while (n-- > 0)
    crc = (crc >> 8) ^ tb.t[0][(crc ^ *p++) & 0xFF];
  return crc;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The crc32 instruction takes three cycles and can start one each cycle: three lanes of
// kLane bytes each run side by side, and are joined by shifting a lane's register over the
// kLane bytes that follow it. The register is linear in its input, so the shift is four table
// lookups: kShift[k][b] is the register b << 8k after kLane zero bytes.
constexpr size_t kLane = 2048;

__attribute__((target("sse4.2"))) uint64_t crc_word(uint64_t crc, const unsigned char* p) {
  uint64_t word;
  std::memcpy(&word, p, 8);  // x86 is little-endian, the order the CRC consumes bytes in
  return __builtin_ia32_crc32di(crc, word);
}

struct ShiftTables {
  uint32_t t[4][256];
  __attribute__((target("sse4.2"))) ShiftTables() {
    static const unsigned char zeros[8] = {};
    for (int k = 0; k < 4; ++k) {
      for (uint32_t b = 0; b < 256; ++b) {
        uint64_t crc = static_cast<uint64_t>(b) << (8 * k);
        for (size_t i = 0; i < kLane; i += 8)
          crc = crc_word(crc, zeros);
        t[k][b] = static_cast<uint32_t>(crc);
      }
    }
  }
  uint32_t shift(uint32_t crc) const {
    return t[0][crc & 0xFF] ^ t[1][(crc >> 8) & 0xFF] ^ t[2][(crc >> 16) & 0xFF] ^ t[3][crc >> 24];
  }
};

const ShiftTables& shift_tables() {
  static const ShiftTables instance;
  return instance;
}

__attribute__((target("sse4.2"))) uint32_t extend_sse42(uint32_t crc, const unsigned char* p,
                                                        size_t n) {
  if (n >= 3 * kLane) {
    const ShiftTables& tables = shift_tables();
    do {
      uint64_t a = crc;
      uint64_t b = 0;
      uint64_t c = 0;
      for (size_t i = 0; i < kLane; i += 8) {
        a = crc_word(a, p + i);
        b = crc_word(b, p + kLane + i);
        c = crc_word(c, p + 2 * kLane + i);
      }
      crc = tables.shift(tables.shift(static_cast<uint32_t>(a)) ^ static_cast<uint32_t>(b)) ^
            static_cast<uint32_t>(c);
      p += 3 * kLane;
      n -= 3 * kLane;
    } while (n >= 3 * kLane);
  }
  uint64_t crc64 = crc;
  while (n >= 8) {
    crc64 = crc_word(crc64, p);
    p += 8;
    n -= 8;
  }
  auto crc32 = static_cast<uint32_t>(crc64);
  while (n-- > 0)
    crc32 = __builtin_ia32_crc32qi(crc32, *p++);
  return crc32;
}

bool has_sse42() {
  static const bool supported = __builtin_cpu_supports("sse4.2");
  return supported;
}
#endif

// Polynomials modulo the CRC's, in its reflected order (the top bit is x^0): a * b mod P.
uint32_t multiply_mod_p(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  for (uint32_t bit = 1u << 31; bit != 0; bit >>= 1) {
    if ((a & bit) != 0)
      product ^= b;
    b = (b & 1) != 0 ? (b >> 1) ^ kPolynomial : b >> 1;
  }
  return product;
}

// x^(8 * length) mod P, from x^(2^k) mod P squared up.
uint32_t shift_of_bytes(uint64_t length) {
  uint32_t power = 1u << 31;         // x^0
  uint32_t square = 1u << (31 - 8);  // x^8: one byte
  for (; length != 0; length >>= 1) {
    if ((length & 1) != 0)
      power = multiply_mod_p(square, power);
    square = multiply_mod_p(square, square);
  }
  return power;
}

}  // namespace

uint32_t crc32c_combine(uint32_t crc_a, uint32_t crc_b, uint64_t length_b) {
  // The CRC is linear: a followed by b is a shifted over b's length, plus b (the conditioning
  // of the initial and final complements cancels out, as in zlib's crc32_combine).
  return multiply_mod_p(shift_of_bytes(length_b), crc_a) ^ crc_b;
}

uint32_t crc32c_extend(uint32_t crc, const void* bytes, size_t count) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  crc = ~crc;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  if (has_sse42())
    return ~extend_sse42(crc, p, count);
#endif
  return ~extend_portable(crc, p, count);
}

}  // namespace tallowcask::port
