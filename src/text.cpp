// Text transforms: vulgar fractions to decimals, and case conversion.
//
// All three functions read the UTF-8 text the str object keeps.  Pure-ASCII
// strings take paths that need no Unicode table; the case conversions go
// through them eight characters at a time, without a branch that depends on
// the characters, and write a new str of ASCII characters.  Other texts are
// written as UTF-8 into a TextBuffer.  Every buffer of a call is in its frame
// up to 256 bytes, so that a short text asks the heap for nothing.
#include "text.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "numparse.h"
#include "unicode_tables.h"

namespace kesp {
namespace {

constexpr std::string_view sanitize_vulgar_string_parameters[] = {"s"};
constexpr FunctionDescription sanitize_vulgar_string_description{
    "sanitize_vulgar_string", sanitize_vulgar_string_parameters, 0, 1, {}};

constexpr std::string_view uncamel_parameters[] = {"camel"};
constexpr FunctionDescription uncamel_description{"uncamel", uncamel_parameters, 0, 1, {}};

constexpr std::string_view underscore_to_camelcase_parameters[] = {"s"};
constexpr FunctionDescription underscore_to_camelcase_description{
    "underscore_to_camelcase", underscore_to_camelcase_parameters, 0, 1, {}};

// ---------------------------------------------------------------------------
// UTF-8 and the Unicode tables

// The interpreter's UTF-8 is well formed, so decoding checks nothing.
inline char32_t decode_utf8(const unsigned char*& p) noexcept {
  const unsigned char b = *p;
  if (b < 0x80) {
    ++p;
    return b;
  }
  if (b < 0xE0) {
    const char32_t cp = (char32_t(b & 0x1F) << 6) | (p[1] & 0x3F);
    p += 2;
    return cp;
  }
  if (b < 0xF0) {
    const char32_t cp = (char32_t(b & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    p += 3;
    return cp;
  }
  const char32_t cp = (char32_t(b & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
                      (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
  p += 4;
  return cp;
}

// The UTF-8 output of the paths for texts that are not ASCII.  The first
// text_buffer_inline bytes live inside it; a text that outgrows them moves to
// the heap, doubling.
constexpr std::size_t text_buffer_inline = 256;
using TextBuffer = SmallVec<char, text_buffer_inline>;

// An input longer than the inline bytes reserves its own length and `margin`
// more up front.  A shorter one starts in the inline bytes, and its output
// moves to the heap only when it outgrows them.
inline void reserve_for_input(TextBuffer& out, std::size_t n, std::size_t margin) {
  if (n > text_buffer_inline) out.reserve(n + margin);
}

inline void append_bytes(TextBuffer& out, const unsigned char* first, std::size_t count) {
  out.append(reinterpret_cast<const char*>(first), count);
}

inline void append_utf8(TextBuffer& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    const char bytes[] = {char(0xC0 | (cp >> 6)), char(0x80 | (cp & 0x3F))};
    out.append(bytes, 2);
  } else if (cp < 0x10000) {
    const char bytes[] = {char(0xE0 | (cp >> 12)), char(0x80 | ((cp >> 6) & 0x3F)),
                          char(0x80 | (cp & 0x3F))};
    out.append(bytes, 3);
  } else {
    const char bytes[] = {char(0xF0 | (cp >> 18)), char(0x80 | ((cp >> 12) & 0x3F)),
                          char(0x80 | ((cp >> 6) & 0x3F)), char(0x80 | (cp & 0x3F))};
    out.append(bytes, 4);
  }
}

template <std::size_t N>
bool in_ranges(const unicode::CodePointRange (&ranges)[N], char32_t cp) noexcept {
  const auto* it = std::lower_bound(
      std::begin(ranges), std::end(ranges), cp,
      [](const unicode::CodePointRange& range, char32_t c) { return range.last < c; });
  return it != std::end(ranges) && it->first <= cp;
}

// Character classes of the ASCII range, one bit each.
enum : std::uint8_t { ascii_upper = 1, ascii_lower = 2, ascii_digit = 4, ascii_space = 8 };

// Indexed by byte; bytes above 0x7F are in no class.
constexpr std::array<std::uint8_t, 256> ascii_classes = [] {
  std::array<std::uint8_t, 256> table{};
  for (int c = 'A'; c <= 'Z'; ++c) table[c] |= ascii_upper;
  for (int c = 'a'; c <= 'z'; ++c) table[c] |= ascii_lower;
  for (int c = '0'; c <= '9'; ++c) table[c] |= ascii_digit;
  for (int c : {'\t', '\n', '\v', '\f', '\r', ' '}) table[c] |= ascii_space;
  return table;
}();

inline bool ascii_has(unsigned char c, std::uint8_t cls) noexcept {
  return (ascii_classes[c] & cls) != 0;
}

inline bool is_uppercase(char32_t cp) noexcept {
  return cp < 0x80 ? (ascii_classes[cp] & ascii_upper) != 0
                   : in_ranges(unicode::uppercase_ranges, cp);
}
inline bool is_lowercase(char32_t cp) noexcept {
  return cp < 0x80 ? (ascii_classes[cp] & ascii_lower) != 0
                   : in_ranges(unicode::lowercase_ranges, cp);
}
// Decimal digits of the fraction matcher: General Category Nd as of 16.0.
inline bool is_decimal_digit(char32_t cp) noexcept {
  return cp < 0x80 ? (ascii_classes[cp] & ascii_digit) != 0
                   : in_ranges(unicode::decimal_digit_ranges, cp);
}
inline bool is_white_space(char32_t cp) noexcept {
  return cp < 0x80 ? (ascii_classes[cp] & ascii_space) != 0
                   : in_ranges(unicode::white_space_ranges, cp);
}

inline char ascii_to_lower(unsigned char c) noexcept {
  return char(ascii_has(c, ascii_upper) ? c + ('a' - 'A') : c);
}
inline char ascii_to_upper(unsigned char c) noexcept {
  return char(ascii_has(c, ascii_lower) ? c - ('a' - 'A') : c);
}

// Appends the full case mapping of `cp` from one of the generated tables
// (code points without an entry map to themselves).
template <std::size_t N, std::size_t M>
void append_mapped(TextBuffer& out, const unicode::CaseMapping (&table)[N],
                   const char32_t (&expansions)[M], char32_t cp) {
  const auto* it =
      std::lower_bound(std::begin(table), std::end(table), cp,
                       [](const unicode::CaseMapping& m, char32_t c) { return m.from < c; });
  if (it == std::end(table) || it->from != cp) {
    append_utf8(out, cp);
    return;
  }
  const std::uint32_t length = it->to >> unicode::case_mapping_length_shift;
  const std::uint32_t payload = it->to & unicode::case_mapping_payload_mask;
  if (length == 1) {
    append_utf8(out, payload);
    return;
  }
  for (std::uint32_t i = 0; i < length; ++i) append_utf8(out, expansions[payload + i]);
}

void append_lowercase(TextBuffer& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(ascii_to_lower(static_cast<unsigned char>(cp)));
    return;
  }
  append_mapped(out, unicode::lowercase_mappings, unicode::lowercase_mappings_expansions, cp);
}

void append_uppercase(TextBuffer& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(ascii_to_upper(static_cast<unsigned char>(cp)));
    return;
  }
  append_mapped(out, unicode::uppercase_mappings, unicode::uppercase_mappings_expansions, cp);
}

CallResult str_from_utf8(const TextBuffer& text) {
  return checked(PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size())));
}

// A new str with the same text as `s`, copied in the interpreter's own
// representation (no decoding), so a str subclass gives a plain str.
CallResult copy_str(PyObject* s) {
  const Py_ssize_t length = PyUnicode_GET_LENGTH(s);
  OwnedRef copy = checked(PyUnicode_New(length, PyUnicode_MAX_CHAR_VALUE(s)));
  if (length > 0)
    std::memcpy(PyUnicode_DATA(copy.get()), PyUnicode_DATA(s),
                std::size_t(length) * PyUnicode_KIND(s));
  return copy;
}

// ---------------------------------------------------------------------------
// Vulgar fractions

struct VulgarFraction {
  char32_t character;
  double value;
};

// The fifteen fractions that are replaced, in ascending code point order; each
// value is the double nearest the fraction.  The order lets the scanner find
// an entry from the last UTF-8 byte of its character.  Other fraction
// characters (U+2150..U+2152, U+2189) are left alone.
constexpr VulgarFraction vulgar_fraction_table[] = {
    {U'\u00BC', 1.0 / 4}, {U'\u00BD', 1.0 / 2}, {U'\u00BE', 3.0 / 4}, {U'\u2153', 1.0 / 3},
    {U'\u2154', 2.0 / 3}, {U'\u2155', 1.0 / 5}, {U'\u2156', 2.0 / 5}, {U'\u2157', 3.0 / 5},
    {U'\u2158', 4.0 / 5}, {U'\u2159', 1.0 / 6}, {U'\u215A', 5.0 / 6}, {U'\u215B', 1.0 / 8},
    {U'\u215C', 3.0 / 8}, {U'\u215D', 5.0 / 8}, {U'\u215E', 7.0 / 8},
};
constexpr bool fraction_table_is_two_runs = [] {
  for (std::size_t i = 0; i < 3; ++i)
    if (vulgar_fraction_table[i].character != 0xBC + i) return false;
  for (std::size_t i = 3; i < std::size(vulgar_fraction_table); ++i)
    if (vulgar_fraction_table[i].character != 0x2153 + (i - 3)) return false;
  return true;
}();
static_assert(fraction_table_is_two_runs);

// Largest text format_fraction_decimal writes: 309 integer digits, the point
// and six decimals.
constexpr std::size_t fraction_decimal_capacity = 320;

// Writes x rounded to six decimal places, without trailing zeros or point,
// into `buffer` (fraction_decimal_capacity bytes) and returns its length.
// Two rounding steps: x * 10^6 to the nearest integer (halves away from zero)
// and back, then the exact value of that double to six places (halves to
// even).  std::to_chars does not look at the locale.
std::size_t format_fraction_decimal(double x, char* buffer) {
  const double scaled = std::round(x * 1000000.0);
  const double y = scaled / 1000000.0;
  const auto [end, error] =
      std::to_chars(buffer, buffer + fraction_decimal_capacity, y, std::chars_format::fixed, 6);
  if (error != std::errc()) internal_failure("fraction decimal does not fit its buffer");
  std::size_t size = std::size_t(end - buffer);
  while (size > 0 && buffer[size - 1] == '0') --size;
  while (size > 0 && buffer[size - 1] == '.') --size;
  return size;
}

// The position of the first byte at or after `i` that is 0xC2 or 0xE2, the
// lead bytes of the fraction characters (U+00BC..U+00BE and U+2153..U+215E),
// or `n`.  The two differ only in bit 5, so setting that bit leaves one value
// to look for; eight bytes are tested at a time.
std::size_t find_fraction_lead(const unsigned char* s, std::size_t i, std::size_t n) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t highs = 0x8080808080808080u;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      const std::uint64_t x = (word | (0x20 * ones)) ^ (0xE2 * ones);
      // The lowest set bit marks the first zero byte exactly.
      const std::uint64_t zero = (x - ones) & ~x & highs;
      if (zero) return i + std::size_t(std::countr_zero(zero) >> 3);
    }
  }
  for (; i < n; ++i)
    if ((s[i] | 0x20) == 0xE2) return i;
  return n;
}

// One replacement: bytes [start, end) of the input become one decimal; the
// digits of the whole part are [start, digits_end).
struct FractionMatch {
  std::size_t start;
  std::size_t digits_end;
  std::size_t end;
  double value;
};

// Steps back over the code points before `p` that satisfy `test`, but never
// before `floor`; returns where the run starts.
template <class Test>
std::size_t run_before(const unsigned char* s, std::size_t floor, std::size_t p, Test test) {
  while (p > floor) {
    const unsigned char last = s[p - 1];
    if (last < 0x80) {
      if (!test(char32_t(last))) break;
      --p;
      continue;
    }
    std::size_t q = p - 1;
    while ((s[q] & 0xC0) == 0x80) --q;  // well-formed UTF-8: stops at a lead byte
    const unsigned char* cursor = s + q;
    if (!test(decode_utf8(cursor))) break;
    p = q;
  }
  return p;
}

// Every fraction character and the run of decimal digits and then whitespace
// right in front of it, left to right, one match at a time.  A match ends at
// its fraction character, which is neither a digit nor whitespace, so the
// runs before the next one never reach into it; nor does the replacement of
// a match depend on any other, so each is written as soon as it is found and
// no list of matches is kept.
class FractionScanner {
 public:
  FractionScanner(const unsigned char* s, std::size_t n) noexcept
      : s_(s), n_(n), i_(find_fraction_lead(s, 0, n)) {}

  // The next match, or false when there is none.
  bool next(FractionMatch& match) {
    while (i_ < n_) {
      std::size_t index = 0, length = 0;
      if (s_[i_] == 0xC2) {
        if (i_ + 1 < n_ && s_[i_ + 1] >= 0xBC && s_[i_ + 1] <= 0xBE)
          index = s_[i_ + 1] - 0xBC, length = 2;
      } else if (i_ + 2 < n_ && s_[i_ + 1] == 0x85 && s_[i_ + 2] >= 0x93 && s_[i_ + 2] <= 0x9E) {
        index = 3 + (s_[i_ + 2] - 0x93), length = 3;
      }
      if (length == 0) {
        i_ = find_fraction_lead(s_, i_ + 1, n_);
        continue;
      }
      const std::size_t space_start = run_before(s_, floor_, i_, is_white_space);
      const std::size_t start = run_before(s_, floor_, space_start, is_decimal_digit);
      match = {start, space_start, i_ + length, vulgar_fraction_table[index].value};
      floor_ = i_ + length;
      i_ = find_fraction_lead(s_, floor_, n_);
      return true;
    }
    return false;
  }

 private:
  const unsigned char* s_;
  std::size_t n_;
  std::size_t floor_ = 0;  // end of the previous match
  std::size_t i_;          // where the next fraction character may be
};

// Appends the decimal that replaces one match.
void append_replacement(TextBuffer& out, const unsigned char* s, const FractionMatch& match) {
  char buffer[fraction_decimal_capacity];
  if (match.digits_end > match.start) {
    // Digits other than ASCII ones make the conversion fail; they count as 0.
    const std::string_view digits(reinterpret_cast<const char*>(s) + match.start,
                                  match.digits_end - match.start);
    const double whole = parse_f64(digits).value_or(0.0);
    out.append(buffer, format_fraction_decimal(whole + match.value, buffer));
    return;
  }
  // A bare fraction after other text is set off from it by one blank.
  if (match.start > 0) out.push_back(' ');
  out.append(buffer, format_fraction_decimal(match.value, buffer));
}

// ---------------------------------------------------------------------------
// Case conversion

// Whether uncamel writes "_" before an uppercase character, from the
// characters around it.
inline bool starts_word(bool prev_lower, bool prev_digit, bool prev_upper,
                        bool next_lower) noexcept {
  return prev_lower || prev_digit || (prev_upper && next_lower);
}

// Eight ASCII characters at a time: a word holds characters i to i + 7 of a
// text, character i + k in byte k (bits 8k to 8k + 7), and a mask of a class
// has bit 8k + 7 set where character i + k is in the class.  Bytes past the
// end of the text read as 0, which is in no class the masks test.
//
// The case conversions of ASCII texts go through a text a word at a time and
// write each character with stores whose positions, not whose taking place,
// depend on the characters, so that identifiers whose words start anywhere
// cost no mispredicted branch.  A short text is written into a buffer in the
// frame and copied into its str, so that it is read once; a longer one is
// read twice, once for the length of its str and once to write into it.
constexpr std::size_t ascii_buffer_size = 256;

constexpr std::uint64_t byte_ones = 0x0101010101010101u;
constexpr std::uint64_t byte_highs = 0x8080808080808080u;

// The mask of the bytes of `word` (each below 0x80) that are at least `c`
// (1 to 0x80): adding 0x80 - c to such a byte sets its bit 7, and no sum
// carries into the next byte.
constexpr std::uint64_t bytes_at_least(std::uint64_t word, unsigned c) noexcept {
  return (word + (0x80 - c) * byte_ones) & byte_highs;
}
constexpr std::uint64_t bytes_in(std::uint64_t word, unsigned first, unsigned last) noexcept {
  return bytes_at_least(word, first) & ~bytes_at_least(word, last + 1);
}
// How many bytes a mask marks.
constexpr std::size_t bytes_marked(std::uint64_t mask) noexcept {
  return std::size_t(((mask >> 7) * byte_ones) >> 56);
}

inline std::uint64_t load_u64(const unsigned char* p) noexcept {
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}
inline std::uint64_t load_u32(const unsigned char* p) noexcept {
  std::uint32_t word;
  std::memcpy(&word, p, 4);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap32(word);
  return word;
}

// The last `count` (1 to 7) characters of the n of `s` as a word, reading
// no byte outside them.  Two loads that may overlap each cover a part.
inline std::uint64_t load_tail(const unsigned char* s, std::size_t n, std::size_t count) noexcept {
  const unsigned char* const p = s + (n - count);
  if (count >= 4) return load_u32(p) | (load_u32(s + n - 4) << (8 * (count - 4)));
  return std::uint64_t(p[0]) | (std::uint64_t(p[count / 2]) << (8 * (count / 2))) |
         (std::uint64_t(p[count - 1]) << (8 * (count - 1)));
}

// Calls step(word, count, next) for the words of characters first to n - 1 of
// `s` in order: eight characters each but the last, which holds the
// remaining count.  `next` is the character after the word; after a whole
// word that ends the text it is the terminator, and a last word that is not
// whole gets 0.  `s[n]` must be readable: a str keeps a NUL after its
// characters, and so does the UTF-8 buffer PyUnicode_AsUTF8AndSize gives.
template <class Step>
inline void for_each_ascii_word(const unsigned char* s, std::size_t first, std::size_t n,
                                Step step) {
  std::size_t i = first;
  for (; i + 8 <= n; i += 8) step(load_u64(s + i), std::size_t(8), s[i + 8]);
  if (i < n) step(load_tail(s, n, n - i), n - i, static_cast<unsigned char>(0));
}

// Writes the `count` (at most 8) bytes of `word`, each preceded by "_" where
// `underscores` marks it, to out[j...], and returns the new j.  The "_" is
// always stored, and the byte after it goes over it where none is wanted.
inline std::size_t write_with_underscores(Py_UCS1* out, std::size_t j, std::uint64_t word,
                                          std::uint64_t underscores, std::size_t count) noexcept {
  auto one = [&](std::size_t k) {
    out[j] = '_';
    j += (underscores >> (8 * k + 7)) & 1;
    out[j++] = Py_UCS1(word >> (8 * k));
  };
  if (count == 8) {
    for (std::size_t k = 0; k < 8; ++k) one(k);
  } else {
    for (std::size_t k = 0; k < count; ++k) one(k);
  }
  return j;
}

// Writes the `count` (at most 8) bytes of `word` that `dropped` does not
// mark to out[j...], and returns the new j.  Every byte is stored, and the
// next one goes over a dropped one; so out[j] is written even when nothing is
// left to write there.
inline std::size_t write_without(Py_UCS1* out, std::size_t j, std::uint64_t word,
                                 std::uint64_t dropped, std::size_t count) noexcept {
  auto one = [&](std::size_t k) {
    out[j] = Py_UCS1(word >> (8 * k));
    j += 1 - ((dropped >> (8 * k + 7)) & 1);
  };
  if (count == 8) {
    for (std::size_t k = 0; k < 8; ++k) one(k);
  } else {
    for (std::size_t k = 0; k < count; ++k) one(k);
  }
  return j;
}

// Copies `length` bytes in moves of eight, four or one, the last of them
// overlapping the ones before, so that a short copy costs a few moves and no
// call (the memcpy of some C libraries starts a string instruction for any
// length).
inline void copy_bytes(Py_UCS1* to, const Py_UCS1* from, std::size_t length) noexcept {
  if (length >= 8) {
    for (std::size_t k = 0; k + 8 < length; k += 8) std::memcpy(to + k, from + k, 8);
    std::memcpy(to + length - 8, from + length - 8, 8);
  } else if (length >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + length - 4, from + length - 4, 4);
  } else if (length > 0) {
    to[0] = from[0];
    to[length / 2] = from[length / 2];
    to[length - 1] = from[length - 1];
  }
}

// A new str of the `length` ASCII characters at `chars`.
CallResult ascii_str(const Py_UCS1* chars, std::size_t length) {
  OwnedRef result = checked(PyUnicode_New(Py_ssize_t(length), 127));
  copy_bytes(PyUnicode_1BYTE_DATA(result.get()), chars, length);
  return result;
}

// Calls visit(lowered, starts, count) for each word of an ASCII text:
// `lowered` is the word with its uppercase letters lowercased, and `starts`
// marks the uppercase letters before which uncamel writes "_": those after a
// lowercase letter or a digit, and those after an uppercase letter that a
// lowercase letter follows.  The previous character of a word's first byte
// is the last of the word before (none for the text's first); the next one
// of its last byte is the character after the word.
template <class Visit>
inline void for_each_camel_word(const unsigned char* s, std::size_t n, Visit visit) {
  std::uint64_t carry_lower_or_digit = 0, carry_upper = 0;  // of the previous word's last byte
  for_each_ascii_word(s, 0, n, [&](std::uint64_t word, std::size_t count, unsigned char next) {
    const std::uint64_t upper = bytes_in(word, 'A', 'Z');
    const std::uint64_t lower = bytes_in(word, 'a', 'z');
    const std::uint64_t lower_or_digit = lower | bytes_in(word, '0', '9');
    const std::uint64_t next_lower =
        (lower >> 8) | (std::uint64_t(unsigned(next - 'a') < 26u) << 63);
    const std::uint64_t prev_lower_or_digit = (lower_or_digit << 8) | carry_lower_or_digit;
    const std::uint64_t prev_upper = (upper << 8) | carry_upper;
    const std::uint64_t starts = upper & (prev_lower_or_digit | (prev_upper & next_lower));
    // Bit 7 of an uppercase letter's mask, moved to bit 5, lowercases it.
    visit(word | (upper >> 2), starts, count);
    carry_lower_or_digit = lower_or_digit >> 56;
    carry_upper = upper >> 56;
  });
}

CallResult uncamel_ascii(const unsigned char* s, std::size_t n) {
  auto write = [&](Py_UCS1* out) {
    std::size_t j = 0;
    for_each_camel_word(s, n, [&](std::uint64_t lowered, std::uint64_t starts, std::size_t count) {
      j = write_with_underscores(out, j, lowered, starts, count);
    });
    return j;
  };
  // Every character but the first adds at most one "_", so the buffer holds
  // the output of a text of up to half its size.
  if (n <= ascii_buffer_size / 2) {
    Py_UCS1 buffer[ascii_buffer_size];
    return ascii_str(buffer, write(buffer));
  }
  std::size_t underscores = 0;
  for_each_camel_word(s, n, [&](std::uint64_t, std::uint64_t starts, std::size_t) {
    underscores += bytes_marked(starts);
  });
  OwnedRef result = checked(PyUnicode_New(Py_ssize_t(n + underscores), 127));
  write(PyUnicode_1BYTE_DATA(result.get()));
  return result;
}

[[gnu::noinline]] CallResult uncamel_unicode(const unsigned char* s, std::size_t n) {
  TextBuffer out;
  reserve_for_input(out, n, 10);
  const unsigned char* const end = s + n;
  // A window of three code points slides over the input: prev, cur, next.
  const unsigned char* cur_begin = s;
  const unsigned char* p = s;
  char32_t cur = decode_utf8(p);
  const unsigned char* next_begin = p;
  bool cur_upper = is_uppercase(cur);
  if (cur_upper)
    append_lowercase(out, cur);
  else
    append_bytes(out, cur_begin, std::size_t(p - cur_begin));
  bool prev_lower = false, prev_digit = false, prev_upper = false;
  while (next_begin < end) {
    prev_lower = is_lowercase(cur);
    prev_digit = cur >= '0' && cur <= '9';
    prev_upper = cur_upper;
    cur_begin = next_begin;
    cur = decode_utf8(p);
    next_begin = p;
    cur_upper = is_uppercase(cur);
    if (!cur_upper) {
      append_bytes(out, cur_begin, std::size_t(next_begin - cur_begin));
      continue;
    }
    bool next_lower = false;
    if (next_begin < end) {
      const unsigned char* q = next_begin;
      next_lower = is_lowercase(decode_utf8(q));
    }
    if (starts_word(prev_lower, prev_digit, prev_upper, next_lower)) out.push_back('_');
    append_lowercase(out, cur);
  }
  return str_from_utf8(out);
}

// Calls visit(converted, count, underscores) for each word of the ASCII
// characters first to n - 1 of `s`: `converted` is the word with each letter
// uppercased where "_" is before it and lowercased elsewhere, and
// `underscores` marks the "_" bytes.  The character before `first` counts as
// no "_".
template <class Visit>
inline void for_each_snake_word(const unsigned char* s, std::size_t first, std::size_t n,
                                Visit visit) {
  std::uint64_t carry = 0;  // whether the previous word's last byte is "_"
  for_each_ascii_word(s, first, n, [&](std::uint64_t word, std::size_t count, unsigned char) {
    const std::uint64_t underscores = bytes_in(word, '_', '_');
    const std::uint64_t after = (underscores << 8) | carry;
    carry = underscores >> 56;
    // Bit 7 of a letter's mask, moved to bit 5, switches its case.
    const std::uint64_t to_lower = bytes_in(word, 'A', 'Z') & ~after;
    const std::uint64_t to_upper = bytes_in(word, 'a', 'z') & after;
    visit((word | (to_lower >> 2)) & ~(to_upper >> 2), count, underscores);
  });
}

CallResult underscore_to_camelcase_ascii(const unsigned char* s, std::size_t n) {
  // Leading underscores capitalise nothing (the output is still empty) and
  // are dropped first; after them, a letter is uppercased exactly when "_"
  // comes before it.
  std::size_t first = 0;
  while (first < n && s[first] == '_') ++first;
  // Writes the output and returns its length; out[length] may be stored to.
  auto write = [&](Py_UCS1* out) {
    std::size_t j = 0;
    for_each_snake_word(s, first, n,
                        [&](std::uint64_t converted, std::size_t count, std::uint64_t underscores) {
                          j = write_without(out, j, converted, underscores, count);
                        });
    return j;
  };
  // Character k is stored at position k - first at the most, so the buffer
  // holds the output of a text of its size.
  if (n <= ascii_buffer_size) {
    Py_UCS1 buffer[ascii_buffer_size];
    return ascii_str(buffer, write(buffer));
  }
  std::size_t length = 0;
  for_each_snake_word(s, first, n,
                      [&](std::uint64_t, std::size_t count, std::uint64_t underscores) {
                        length += count - bytes_marked(underscores);
                      });
  OwnedRef result = checked(PyUnicode_New(Py_ssize_t(length), 127));
  if (length == 0) return result;  // the shared empty str
  Py_UCS1* const out = PyUnicode_1BYTE_DATA(result.get());
  write(out);
  out[length] = 0;  // a trailing "_" was stored over the terminator
  return result;
}

[[gnu::noinline]] CallResult underscore_to_camelcase_unicode(const unsigned char* s,
                                                             std::size_t n) {
  TextBuffer out;
  reserve_for_input(out, n, 0);
  const unsigned char* const end = s + n;
  bool after_underscore = false;
  for (const unsigned char* p = s; p < end;) {
    const char32_t ch = decode_utf8(p);
    if (ch == '_') {
      after_underscore = true;
      continue;
    }
    if (after_underscore && !out.empty())
      append_uppercase(out, ch);
    else
      append_lowercase(out, ch);
    after_underscore = false;
  }
  return str_from_utf8(out);
}

}  // namespace

CallResult sanitize_vulgar_string_body(BorrowedRef, PyObject* const* args, Py_ssize_t nargs,
                                       BorrowedRef kwnames) {
  BorrowedRef slots[1];
  KESP_TRY(
      extract_fastcall_arguments(sanitize_vulgar_string_description, args, nargs, kwnames, slots));
  PyObject* const object = slots[0].get();
  Result<TextView> text = extract_str(object);
  if (!text) return wrap_argument_error("s", text.take_error());
  // No fraction character is ASCII.
  if (PyUnicode_IS_ASCII(object)) return copy_str(object);

  const auto* s = reinterpret_cast<const unsigned char*>(text.value().data);
  const std::size_t n = std::size_t(text.value().size);
  FractionScanner scanner(s, n);
  FractionMatch match;
  if (!scanner.next(match)) return copy_str(object);

  // A replacement is at most eight bytes longer than its match (a blank and
  // "0.333333" for a three-byte fraction): a long text gets room for eight
  // replacements up front, and grows past them.
  TextBuffer out;
  reserve_for_input(out, n, 64);
  std::size_t copied = 0;
  do {
    append_bytes(out, s + copied, match.start - copied);
    append_replacement(out, s, match);
    copied = match.end;
  } while (scanner.next(match));
  append_bytes(out, s + copied, n - copied);
  return str_from_utf8(out);
}

CallResult uncamel_body(BorrowedRef, PyObject* const* args, Py_ssize_t nargs, BorrowedRef kwnames) {
  BorrowedRef slots[1];
  KESP_TRY(extract_fastcall_arguments(uncamel_description, args, nargs, kwnames, slots));
  PyObject* const object = slots[0].get();
  Result<TextView> text = extract_str(object);
  if (!text) return wrap_argument_error("camel", text.take_error());
  const auto* s = reinterpret_cast<const unsigned char*>(text.value().data);
  const std::size_t n = std::size_t(text.value().size);
  if (PyUnicode_IS_ASCII(object) || n == 0) return uncamel_ascii(s, n);
  return uncamel_unicode(s, n);
}

CallResult underscore_to_camelcase_body(BorrowedRef, PyObject* const* args, Py_ssize_t nargs,
                                        BorrowedRef kwnames) {
  BorrowedRef slots[1];
  KESP_TRY(
      extract_fastcall_arguments(underscore_to_camelcase_description, args, nargs, kwnames, slots));
  PyObject* const object = slots[0].get();
  Result<TextView> text = extract_str(object);
  if (!text) return wrap_argument_error("s", text.take_error());
  const auto* s = reinterpret_cast<const unsigned char*>(text.value().data);
  const std::size_t n = std::size_t(text.value().size);
  if (PyUnicode_IS_ASCII(object)) return underscore_to_camelcase_ascii(s, n);
  return underscore_to_camelcase_unicode(s, n);
}

}  // namespace kesp
