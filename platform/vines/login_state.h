// The user's VINES login on this workstation: the name and a fresh random nonce, kept in a
// folder private to the user.
#pragma once

#include <cstdint>
#include <string>

namespace vines {

struct Login {
  std::string name;
  uint8_t nonce[16];
};

std::string StateFolder();
// Name@Group@Organization: three non-empty parts of printable characters, at most 63 in all.
bool IsValidUserName(const std::string& name);

uint16_t ReadLogin(Login& login);            // VNS_NOT_LOGGED_IN, VNS_STATE_UNSAFE
uint16_t WriteLogin(const std::string& name);  // a new nonce at every login
uint16_t EraseLogin();

}  // namespace vines
