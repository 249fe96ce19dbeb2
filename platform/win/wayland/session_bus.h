// What the sd-bus adapters share: connections that flush and close when dropped, and who owns a
// name on the bus.
#pragma once

#include <systemd/sd-bus.h>

#include <memory>
#include <string>

namespace win::wayland {

struct BusCloser {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;

// The unique name that owns `name` on the bus: empty when nobody does, or the bus does not answer.
inline std::string NameOwner(sd_bus* bus, const char* name) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  std::string owner;
  const char* text = nullptr;
  if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                         &error, &reply, "s", name) >= 0 &&
      sd_bus_message_read(reply, "s", &text) >= 0 && text)
    owner = text;
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return owner;
}

}  // namespace win::wayland
