// The first character of a session id the PHP extension makes: drawn so that new ids spread
// over the shards (shard_of reads nothing else) and keep all but at most one bit of the
// randomness PHP would give that character. Pure functions, safe from any thread.
//
// PHP draws each id character uniformly from the first 2^bits characters of its alphabet
// (kIdAlphabet). Only '0'-'9' and 'a'-'f' pick shards of their own; every other character falls
// into shard 15, so with 5 or 6 bits per character half or three quarters of PHP's ids would
// share that one shard. The first character is therefore drawn afresh from a weighted table:
// each of '0'-'e' (shards 0 to 14) weighs `hex_weight`, every other character of the alphabet
// ('f' and all past it, shard 15) weighs 1:
//
//   bits  hex_weight  total  shards 0-14  shard 15  first character's entropy
//     4        1        16     1/16 each    1/16     4 bits of 4
//     5       17       272     1/16 each    1/16     4.26 bits of 5
//     6       12       229     5.2% each    21.4%    5.02 bits of 6
//
// With 6 bits no table spreads the shards evenly and keeps more than 4.35 bits (shard 15's 49
// characters would have to share a sixteenth), so the table keeps the one-bit bound and leaves
// shard 15 four times the others' share, which the shard's stripes absorb.
#pragma once

#include <cstdint>

namespace tallowcask {

// PHP's session id alphabet, in its order: with b bits per character ids use the first 2^b.
inline constexpr char kIdAlphabet[] =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ,-";

struct FirstCharacterTable {
  uint32_t hex_weight;  // weight of each of '0'-'e'
  uint32_t total;       // sum of all weights: draws are uniform in [0, total)
};

// The table for 4, 5 or 6 bits per character; {0, 0} for anything else.
constexpr FirstCharacterTable first_character_table(int bits_per_character) {
  const uint32_t weights[] = {1, 17, 12};
  if (bits_per_character < 4 || bits_per_character > 6)
    return {0, 0};
  const uint32_t hex_weight = weights[bits_per_character - 4];
  const uint32_t others = (1u << bits_per_character) - 15;
  return {hex_weight, 15 * hex_weight + others};
}

// The character that `draw` (uniform in [0, total) of the table for `bits_per_character`)
// stands for.
constexpr char first_character(int bits_per_character, uint32_t draw) {
  const FirstCharacterTable table = first_character_table(bits_per_character);
  const uint32_t hex_draws = 15 * table.hex_weight;
  return draw < hex_draws ? kIdAlphabet[draw / table.hex_weight]
                          : kIdAlphabet[15 + (draw - hex_draws)];
}

}  // namespace tallowcask
