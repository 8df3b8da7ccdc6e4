// fuzz/config/yaml_fuzz.cpp: the settings-file decoder, onto the built-in defaults and onto an
// empty record. Decoding is an overwrite: applying an accepted document a second time changes
// nothing, and the outcome does not depend on the run.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "../fuzz_target.hpp"
#include "config/config.hpp"
#include "config/defaults.hpp"
#include "config/yaml_decode.hpp"

namespace vrek::fuzz {

int yaml(Input in) {
  constexpr std::string_view kTarget = "yaml";
  const std::string_view document = as_text(in);
  static const config::Config kDefaults = config::GetNodeSpecificDefaults("anvil-1");
  for (const config::Config& start : {kDefaults, config::Config{}}) {
    config::Config once = start;
    const auto status = config::decode_yaml(document, once);
    config::Config other = start;
    const auto repeat = config::decode_yaml(document, other);
    check(status.has_value() == repeat.has_value(), kTarget, "the same document decodes differently");
    if (!status) {
      check(repeat.error().text() == status.error().text(), kTarget, "the same document fails differently");
      continue;
    }
    check(other == once, kTarget, "the same document gives another record");
    config::Config twice = once;
    check(config::decode_yaml(document, twice).has_value(), kTarget, "a document fails on its own result");
    check(twice == once, kTarget, "applying a document twice differs from once");
  }
  return 0;
}

}  // namespace vrek::fuzz

VREK_FUZZ_ENTRY(yaml)
