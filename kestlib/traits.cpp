/*
 * Compiles each YAML property list for its help text and files that with the text itself in one
 * process-wide map, which traitRegistry hands out read-only.
 */
#include "kestlib/traits.h"

#include "kestlib/trait.h"

namespace kestlib {

namespace {

std::map<std::string, TraitInfo>& registry() {
  static std::map<std::string, TraitInfo> traits;
  return traits;
}

}  // namespace

void registerTrait(const std::string& name, std::string_view spec) {
  trait compiled;
  (void)compiled.init(spec);  // an invalid list is filed all the same
  // A name filed again replaces its earlier entry.
  registry()[name] = TraitInfo{name, compiled.help(), std::string(spec)};
}

void registerTraits() {
  initTraitPatterns();
  registerTrait("NetaDeviceTrait", NetaDeviceTrait);
  registerTrait("NetbNodeTrait", NetbNodeTrait);
}

const std::map<std::string, TraitInfo>& traitRegistry() { return registry(); }

}  // namespace kestlib
