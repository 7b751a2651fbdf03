// What the device monitor and the device-number API read of the register of scheduler tokens
// (the token each scheduler last presented to the configuration feed): one entry by ident, and
// every entry. Start-up installs the process-wide register here; tests install their own.
//
//   trov::useSchedulerTokens({.lookup = ..., .entries = ...});
//   if (auto token = trov::schedulerToken(ident)) call(*token);
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trov {

using TokenEntries = std::vector<std::pair<std::string, std::string>>;

struct SchedulerTokenView {
  // The token of the scheduler `ident`, or nothing when it has presented none.
  std::function<std::optional<std::string>(std::string_view ident)> lookup;
  // Every (ident, token) entry, in no fixed order.
  std::function<TokenEntries()> entries;
};

// Makes `view` the register that the functions below read; safe while they run.
void useSchedulerTokens(SchedulerTokenView view);

// The token of `ident`; nothing when none is known or no register is installed.
std::optional<std::string> schedulerToken(std::string_view ident);

// Every entry of the register; none when no register is installed.
TokenEntries schedulerTokenEntries();

}  // namespace trov
