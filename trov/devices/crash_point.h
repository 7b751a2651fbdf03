// Crash points of the device store: named moments at which a test can have the process die as
// a SIGKILL ends it, to prove what a restart on the same folders finds. The environment
// variable TROV_TEST_CRASH_AT, read once, names the point; only tests set it. Unset, a point
// costs one comparison of names.
//
//   TROV_TEST_CRASH_AT=aggregate-pages-done trov -conf trov.yaml
//   trov::crashPoint("aggregate-pages-done");   // the process ends here, status 128 + 9
//
// The points:
//   aggregate-pages-done       a pass has saved its pages' devices, its groups not yet
//   index-key-saved:<group>    the file of one key of <group> has just replaced its old one
#pragma once

#include <string_view>

namespace trov {

// When TROV_TEST_CRASH_AT names `point`, writes "trov: crash point <point>" and a line feed to
// standard error and kills the process with SIGKILL; otherwise returns at once.
void crashPoint(std::string_view point);

}  // namespace trov
