// The state file of --resume over arbitrary bytes: it is read back after crashes, by other
// versions, or when another program's file has its name. Reading never fails but by saying why;
// a state read whole, written back, reads as the same state.
#include <cstdint>
#include <string>
#include <string_view>

#include "app/resume_state.h"
#include "check.h"

namespace vorpalog::fuzz {
namespace {

void read_back(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const DecodedState decoded = decode_state(bytes);
  if (decoded.problem != DecodedState::Problem::none) {
    require(decoded.written_from.empty(), "records taken from a state that cannot be trusted");
    return;
  }
  const std::string again = encode_state(decoded.state);
  const DecodedState twice = decode_state(again);
  require(twice.problem == DecodedState::Problem::none && twice.state == decoded.state,
          "a state written back does not read as the same state");
  for (const auto& [name, size_before] : decoded.written_from) {
    const DecodedState one = decode_state(again + encode_written_from(name, size_before));
    require(one.written_from.size() == 1 && one.written_from.begin()->second == size_before,
            "a record of where a run began to write does not read back");
  }
}

}  // namespace
}  // namespace vorpalog::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vorpalog::fuzz::read_back(data, size);
  return 0;
}
