#include "routing/registration.h"

#include <array>
#include <cstddef>
#include <cstdint>

#include "routing/fold.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vorpalog {
namespace {

struct Phrase {
  TaskKind kind;
  std::string_view text;
  std::size_t parameters_offset;  // from the phrase to its " #task, id=id"
};

constexpr std::array<Phrase, 2> kPhrases{{
    {TaskKind::Client, "started client", 14},
    {TaskKind::Server, "started server", 15},
}};

// The phrases share their first eight bytes, so one pass finds both. A place can start one only
// where its byte folds to 's' and the byte six on folds to 'd'; each of those keys is shared by
// exactly two bytes, which differ in bit 0x20 alone, so one OR and one comparison test them.
constexpr std::size_t kPhraseBytes = 14;
constexpr std::size_t kSharedBytes = 8;
constexpr std::size_t kSecondProbe = 6;
static_assert(kPhrases[0].text.size() == kPhraseBytes && kPhrases[1].text.size() == kPhraseBytes);
static_assert(kPhrases[0].text.substr(0, kSharedBytes) == kPhrases[1].text.substr(0, kSharedBytes));
static_assert(kPhrases[0].text[0] == 's' && kPhrases[0].text[kSecondProbe] == 'd');

// True when the bytes whose key is that of `small` are exactly those equal to it with bit 0x20 set.
constexpr bool shared_with_capital_only(char small) {
  for (int b = 0; b < 256; ++b) {
    const bool same_key = kFoldTable[b] == kFoldTable[static_cast<unsigned char>(small)];
    if (same_key != ((b | 0x20) == static_cast<unsigned char>(small))) return false;
  }
  return true;
}
static_assert(shared_with_capital_only('s') && shared_with_capital_only('d'));

bool key_is(char c, char k) {
  return kFoldTable[static_cast<unsigned char>(c)] == static_cast<unsigned char>(k);
}

// Which phrase starts at `at`, if any; `at` + 14 lies within the text.
const Phrase* phrase_at(const char* at) {
  for (std::size_t i = 0; i < kSharedBytes; ++i) {
    if (!key_is(at[i], kPhrases[0].text[i])) return nullptr;
  }
  for (const Phrase& phrase : kPhrases) {
    std::size_t i = kSharedBytes;
    while (i < kPhraseBytes && key_is(at[i], phrase.text[i]))
      ++i;
    if (i == kPhraseBytes) return &phrase;
  }
  return nullptr;
}

struct Found {
  const Phrase* phrase = nullptr;
  std::size_t at = 0;
};

// The first client phrase, else the first server phrase: a line with both is read for the client.
Found find_phrase(std::string_view text) {
  Found server;
  if (text.size() < kPhraseBytes) return server;
  const char* const data = text.data();
  const std::size_t last = text.size() - kPhraseBytes;  // the last place a phrase can start
  // Returns true when the search is over: a client phrase at `at`.
  const auto candidate = [&](std::size_t at, Found& found) {
    const Phrase* phrase = phrase_at(data + at);
    if (phrase == nullptr) return false;
    if (phrase->kind == TaskKind::Client) {
      found = {phrase, at};
      return true;
    }
    if (server.phrase == nullptr) server = {phrase, at};
    return false;
  };
  Found client;
  std::size_t at = 0;
#if defined(__SSE2__)
  // 16 places a step; both loads lie within the text.
  const __m128i case_bit = _mm_set1_epi8(0x20);
  const __m128i s = _mm_set1_epi8('s');
  const __m128i d = _mm_set1_epi8('d');
  for (; at + kSecondProbe + 16 <= text.size(); at += 16) {
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
    const __m128i sixth =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at + kSecondProbe));
    auto places = static_cast<std::uint32_t>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(first, case_bit), s),
                                        _mm_cmpeq_epi8(_mm_or_si128(sixth, case_bit), d))));
    for (; places != 0; places &= places - 1) {
      const std::size_t place = at + static_cast<std::size_t>(__builtin_ctz(places));
      if (place <= last && candidate(place, client)) return client;
    }
  }
#endif
  for (; at <= last; ++at) {
    if (key_is(data[at], 's') && key_is(data[at + kSecondProbe], 'd') && candidate(at, client)) {
      return client;
    }
  }
  return server;
}

}  // namespace

std::optional<Announcement> find_announcement(std::string_view text) {
  const Found found = find_phrase(text);
  if (found.phrase == nullptr) return std::nullopt;
  const std::size_t from = found.at + found.phrase->parameters_offset;
  return Announcement{found.phrase->kind,
                      parse_registration(from < text.size() ? text.substr(from) : "")};
}

}  // namespace vorpalog
