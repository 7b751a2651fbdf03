// Hooks by which tests steer the device store and monitor through the environment: crash points
// and a shorter interval of the aggregator. They are compiled in only where the build turns
// TROV_TEST_HOOKS on (the presets the tests build); the service's own build reads none of these
// variables and keeps its standard behaviour.
//
//   TROV_TEST_CRASH_AT=aggregate-pages-done TROV_TEST_AGGREGATE_EVERY_MS=100 trov -conf trov.yaml
//   trov::crashPoint("aggregate-pages-done");   // with hooks, the process ends here, status 128 + 9
//
// The crash points, named moments at which a test can have the process die as a SIGKILL ends it,
// to prove what a restart on the same folders finds:
//   aggregate-pages-done       a pass has saved its pages' devices, its groups not yet
//   index-key-saved:<group>    the file of one key of <group> has just replaced its old one
#pragma once

#include <chrono>
#include <string_view>

namespace trov {

// With hooks, when TROV_TEST_CRASH_AT (read once) names `point`, writes "trov: crash point
// <point>" and a line feed to standard error and kills the process with SIGKILL; otherwise
// returns at once (unset, after one comparison of names).
void crashPoint(std::string_view point);

// The aggregator's interval: `standard`, or with hooks the 1 millisecond up to `standard` that
// TROV_TEST_AGGREGATE_EVERY_MS gives in decimal (any other value leaves `standard`).
std::chrono::milliseconds aggregateInterval(std::chrono::milliseconds standard);

}  // namespace trov
