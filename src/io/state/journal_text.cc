// The text of the journal's records: made in place, word by word, and checked under the sum of
// the state they follow.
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

// A number's hex digits, with no leading zeros, after a blank when `blank`: a table of digits
// and no division, where decimal digits cost a record more than anything else in it.
void put_number(std::string& out, std::uint64_t value, bool blank) {
  char text[17];
  char* at = text + sizeof text;
  do {
    *--at = kDigits[value & 0xf];
    value >>= 4;
  } while (value != 0);
  if (blank) *--at = ' ';
  out.append(at, static_cast<std::size_t>(text + sizeof text - at));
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
    : out_(out), begun_(out.size()), body_(out.size() + 19), seed_(seed) {
  out_ += kind;
  out_.append(18, ' ');
}

RecordText& RecordText::word(std::string_view word) {
  blank();
  out_ += word;
  return *this;
}

RecordText& RecordText::number(std::uint64_t value) {
  put_number(out_, value, !first_);
  first_ = false;
  return *this;
}

RecordText& RecordText::hex(std::uint64_t value) {
  blank();
  const std::size_t at = out_.size();
  out_.append(16, '0');
  put_hex(out_.data() + at, value);
  return *this;
}

void RecordText::end() {
  const char kind = out_[begun_];
  const std::string_view body(out_.data() + body_, out_.size() - body_);
  put_hex(out_.data() + begun_ + 2, journal_check(kind, body, seed_, JournalFormat::hex));
  out_ += '\n';
}

void append_base_record(std::string& out, std::string_view dest, const JournalTally::Dest& is,
                        std::uint64_t seed) {
  if (is.written == 0 && !is.gap) return;
  RecordText(out, 'b', seed).word(dest).number(is.written).number(is.gap ? 1 : 0).end();
}

void append_number(std::string& out, std::uint64_t value) {
  put_number(out, value, true);
}

std::string journal_record(char kind, std::string_view body, std::uint64_t seed) {
  std::string record;
  RecordText(record, kind, seed).words(body).end();
  return record;
}

}  // namespace vorpalog
