// The text of the journal's records: made in place, word by word, and checked under the sum of
// the state they follow.
#include <bit>
#include <cstring>
#include <string>
#include <string_view>

#include "io/state/journal.h"
#include "routing/hash.h"

namespace vorpalog {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

void put_hex(char* at, std::uint64_t value) {
  for (int i = 15; i >= 0; --i, value >>= 4)
    at[i] = kDigits[value & 0xf];
}

// A number's hex digits, with no leading zeros, at `at`; how many. A table of digits and no
// division, where decimal digits cost a record more than anything else in it.
std::size_t put_number(char* at, std::uint64_t value) {
  const auto count = static_cast<std::size_t>(std::bit_width(value | 1) + 3) / 4;
  for (char* digit = at + count; digit != at; value >>= 4)
    *--digit = kDigits[value & 0xf];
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

void append_number(std::string& out, std::uint64_t value) {
  char text[17] = {' '};
  out.append(text, 1 + put_number(text + 1, value));
}

std::string journal_record(char kind, std::string_view body, std::uint64_t seed) {
  std::string record;
  RecordText(record, kind, seed).words(body).end();
  return record;
}

}  // namespace vorpalog
