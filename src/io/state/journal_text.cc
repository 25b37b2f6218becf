// The text of the journal's records: made in place, word by word, and checked under the sum of
// the state they follow.
#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <string_view>

#include "io/state/journal.h"
#include "routing/hash.h"

namespace vorpalog {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

// The two digits of every byte: a number is written a byte at a time, not a digit.
constexpr std::array<char, 512> kPairs = [] {
  std::array<char, 512> pairs{};
  for (std::size_t byte = 0; byte < 256; ++byte) {
    pairs[2 * byte] = kDigits[byte >> 4];
    pairs[2 * byte + 1] = kDigits[byte & 0xf];
  }
  return pairs;
}();

void put_pair(char* at, std::uint64_t byte) {
  std::memcpy(at, kPairs.data() + 2 * (byte & 0xff), 2);
}

void put_hex(char* at, std::uint64_t value) {
  for (int i = 14; i >= 0; i -= 2, value >>= 8)
    put_pair(at + i, value);
}

// A number's hex digits, with no leading zeros, at `at`; how many. A table of digits and no
// division, where decimal digits cost a record more than anything else in it.
std::size_t put_number(char* at, std::uint64_t value) {
  const auto count = static_cast<std::size_t>(std::bit_width(value | 1) + 3) / 4;
  char* digit = at + count;
  for (; digit - at >= 2; value >>= 8) {
    digit -= 2;
    put_pair(digit, value);
  }
  if (digit != at) *at = kDigits[value & 0xf];
  return count;
}

}  // namespace

// The kind goes into the seed of the hex format's check: one word's multiply, not a pass.
std::uint64_t journal_check(char kind, std::string_view body, std::uint64_t seed,
                            JournalFormat format) {
  if (format == JournalFormat::decimal)
    return hash_bytes(body, hash_bytes(std::string_view(&kind, 1), seed));
  return text_check(body, check_detail::mix(seed, static_cast<unsigned char>(kind)));
}

std::string journal_hex(std::uint64_t value) {
  std::string text(16, '0');
  put_hex(text.data(), value);
  return text;
}

// The check goes between the kind and the body: room for it now, its digits once the body is
// there.
RecordText::RecordText(std::string& out, char kind, std::uint64_t seed)
    : out_(out), begun_(out.size()), seed_(seed) {
  text_[0] = kind;
  std::memset(text_ + 1, ' ', kHead - 1);
  used_ = kHead;
}

void RecordText::spill() {
  out_.append(text_, used_);
  used_ = 0;
  spilled_ = true;
}

void RecordText::put(std::string_view bytes) {
  if (used_ + bytes.size() + 1 > sizeof text_) {  // and the line feed
    spill();
    out_ += bytes;
    return;
  }
  std::memcpy(text_ + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
}

RecordText& RecordText::word(std::string_view word) {
  make_room(1);
  blank();
  put(word);
  return *this;
}

RecordText& RecordText::number(std::uint64_t value) {
  make_room(kWord);
  blank();
  used_ += put_number(text_ + used_, value);
  return *this;
}

RecordText& RecordText::hex(std::uint64_t value) {
  make_room(kWord);
  blank();
  put_hex(text_ + used_, value);
  used_ += 16;
  return *this;
}

void RecordText::end() {
  if (!spilled_) {
    const std::string_view body(text_ + kHead, used_ - kHead);
    put_hex(text_ + 2, journal_check(text_[0], body, seed_, JournalFormat::hex));
    text_[used_++] = '\n';
    out_.append(text_, used_);
    return;
  }
  out_.append(text_, used_);
  const char kind = out_[begun_];
  const std::string_view body(out_.data() + begun_ + kHead, out_.size() - begun_ - kHead);
  put_hex(out_.data() + begun_ + 2, journal_check(kind, body, seed_, JournalFormat::hex));
  out_ += '\n';
}

void append_base_record(std::string& out, std::string_view dest, const JournalTally::Dest& is,
                        std::uint64_t seed) {
  if (is.written == 0 && !is.gap) return;
  RecordText(out, 'b', seed).word(dest).number(is.written).number(is.gap ? 1 : 0).end();
}

void append_range(std::string& out, std::string_view dest, std::uint64_t from, std::uint64_t to) {
  char text[1 + 32 + 2 * 17];
  std::size_t used = 0;
  text[used++] = ' ';
  if (dest.size() <= 32) {
    std::memcpy(text + used, dest.data(), dest.size());
    used += dest.size();
  } else {
    out.append(text, used);
    out += dest;
    used = 0;
  }
  text[used++] = ' ';
  used += put_number(text + used, from);
  text[used++] = ' ';
  used += put_number(text + used, to);
  out.append(text, used);
}

std::string journal_record(char kind, std::string_view body, std::uint64_t seed) {
  std::string record;
  RecordText(record, kind, seed).words(body).end();
  return record;
}

}  // namespace vorpalog
