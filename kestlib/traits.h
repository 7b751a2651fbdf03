// The registry of the property lists of the shared module: "NetaDeviceTrait", the 44
// properties of a device in a type-A network, and "NetbNodeTrait", the 30 properties of a node
// in a type-B network, each compiled at program start and filed with its help text and its
// YAML text.
//
//   kestlib::registerTraits();                                    // at program start
//   const std::string& spec = kestlib::traitRegistry().at("NetaDeviceTrait").Spec;
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace kestlib {

struct TraitInfo {
  std::string Name;
  std::string Help;
  std::string Spec;  // the list's YAML text
};

// The YAML texts of the two lists.
extern const std::string_view NetaDeviceTrait;
extern const std::string_view NetbNodeTrait;

// Files `name` with the help text that compiling `spec` gives (empty when the list fails
// before its help entry; the failure itself is dropped) and `spec`; the compiled getters are
// not kept.
void registerTrait(const std::string& name, std::string_view spec);

// Compiles the getter pattern, then files "NetaDeviceTrait" and "NetbNodeTrait". Called once at
// program start, before any configuration is read.
void registerTraits();

// The registry; only read once registerTraits has run.
const std::map<std::string, TraitInfo>& traitRegistry();

}  // namespace kestlib
