// Stand-ins for libvnsapi32.so as the starter loads it: built once per login state.
#include <cstdint>
#include <cstring>

extern "C" {
#ifndef FAKE_NO_GET_USER_NAME
uint16_t VnsGetUserName(char* name) {
  std::strcpy(name, FAKE_USER);
  return 0;
}
#endif
#ifndef FAKE_NO_DONE
void VnsDone(void) {}
#endif
}
