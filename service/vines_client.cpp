// Binding of the VINES table to the library's exports.
#include "service/vines_client.h"

const VinesApi& LibraryVinesApi() {
  // The entries follow VinesApi's slot order, and the table is built once, on first use.
  static const VinesApi api{
      VnsOpenSocket,    VnsReceive,         VnsSend,          VnsCloseSocket,
      VnsQueryStation,  VnsBindService,     VnsCompleteName,  VnsEndUse,
      VnsGetLoginName,  VnsGetLoginNonce,   VnsGetPhysicalAddress, VnsReadAttribute,
      VnsToDescriptorAddress, VnsNetworkNumber, VnsPrepareReceiveAddress,
  };
  return api;
}

namespace {
VinesApi& Current() {
  // A copy of the library table that SetVinesApi overwrites, so Vines() returns whatever was
  // installed last.
  static VinesApi api = LibraryVinesApi();
  return api;
}
}  // namespace

const VinesApi& Vines() { return Current(); }
void SetVinesApi(const VinesApi& api) { Current() = api; }
