// Firmware packages: the naming rule of package files, the check and normal form of an uploaded
// package by its kind, and the whole-file copy that places firmware files.
//
//   trov::upgradePackagePattern();                                   // at program start
//   std::string name = trov::ProcessUpload(store + "/rom_1.2.zip", store + "/fw/station", cap);
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <string>

namespace trov {

// The naming rule of firmware files, matched against a whole base name: a kind ("app", "rom",
// "ptt", "rdt", "ruod", "vuod"), "_", a version of digits and dots, optionally "~" and a second
// version, optionally "~" and 1 to 32 lower-case letters and digits, optionally any character
// and "zip". Compiled on the first call, which start-up makes.
const re2::RE2& upgradePackagePattern();

// Checks the package file `source` and places its normal form in the folder `dest`: for a base
// name F matching the rule, the package name N is F without a final ".zip", the tag the first 12
// hexadecimal digits of the MD5 of N and the kind the text of N before "_". Works in dest/kind
// (created) and its temporary folder dest/kind/tag, and places the result at dest/kind/N:
// - "rom" and "app": an archive (else "'N'无效的固件包") of at least one file (else
//   "无效的固件包，'N.zip'包中不能为空包"), repacked stored as tag/rom/<files> or
//   tag/app/bin/<files> with its folder entries;
// - "ptt" and "rdt": a plain file, or an archive of exactly one file (else
//   "无效的固件包，'N.zip'包中只能包含一个文件") named N (else
//   "无效的固件包，'N.zip'包中包含的文件和包名不一致"), packed as tag/N;
// - "ruod": that one file itself, copied; "vuod" the same after its version part proved to be
//   three "~" fields whose last begins the MD5 of the file (else "'N'无效的升级文件").
// Archives are unpacked under their entries' base names and stop after `unpackLimit` bytes.
// Gives N; raises platform::stack::TracedError otherwise ("'F'无效的升级文件" for a name that
// fails the rule), leaving an earlier result at dest/kind/N untouched. `source` and the
// temporary folder are removed in every case. Runs for one result path are serialised.
std::string ProcessUpload(const std::string& source, const std::string& dest, std::uint64_t unpackLimit);

// Copies the file `source` to `dest` whole (written under a temporary name and renamed),
// replacing what was there; `source` stays. Raises platform::stack::TracedError on failure.
void MoveFile(const std::string& source, const std::string& dest);

}  // namespace trov
