// The text of the journal's records: made in place, word by word, and checked under the sum of
// the state they follow.
#include <charconv>
#include <string>
#include <string_view>

#include "io/state/journal.h"
#include "routing/hash.h"

namespace vorpalog {
namespace {

void put_hex(char* at, std::uint64_t value) {
  constexpr char kDigits[] = "0123456789abcdef";
  for (int i = 15; i >= 0; --i, value >>= 4)
    at[i] = kDigits[value & 0xf];
}

}  // namespace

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
  blank();
  char digits[20];
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  out_.append(digits, static_cast<std::size_t>(end - digits));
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
  put_hex(out_.data() + begun_ + 2,
          hash_bytes(body, hash_bytes(std::string_view(&kind, 1), seed_)));
  out_ += '\n';
}

void append_base_record(std::string& out, std::string_view dest, const JournalTally::Dest& is,
                        std::uint64_t seed) {
  if (is.written == 0 && !is.gap) return;
  RecordText(out, 'b', seed).word(dest).number(is.written).number(is.gap ? 1 : 0).end();
}

void append_number(std::string& out, std::uint64_t value) {
  char digits[21] = {' '};
  const auto [end, error] = std::to_chars(digits + 1, digits + sizeof digits, value);
  out.append(digits, static_cast<std::size_t>(end - digits));
}

std::string journal_record(char kind, std::string_view body, std::uint64_t seed) {
  std::string record;
  RecordText(record, kind, seed).words(body).end();
  return record;
}

}  // namespace vorpalog
