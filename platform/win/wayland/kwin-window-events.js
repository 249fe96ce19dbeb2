// Loaded into KWin by the metering agent: tells the agent of every window that opens and
// closes, with its process, over the session bus. X11 windows are left out: the agent's X11
// watcher reports those through XWayland.
(function () {
  // The names are the agent's (kwin_script.h).
  var service = "org.zentorix.Metering";
  var path = "/org/zentorix/Metering/KWin";
  var iface = "org.zentorix.Metering.KWin";

  function isNative(window) {
    // Only X11 clients carry an X window id.
    return window && !window.x11 && !(window.windowId > 0);
  }
  // Panels, menus, tooltips and the like are parts of the desktop, not programs' windows.
  function isProgramWindow(window) {
    return window.normalWindow || window.dialog || window.utility;
  }
  function added(window) {
    if (!isNative(window) || !isProgramWindow(window)) return;
    callDBus(service, path, iface, "Added", String(window.internalId), String(window.pid || 0),
             String(window.caption || ""), String(window.resourceClass || ""));
  }
  function removed(window) {
    if (!isNative(window)) return;
    callDBus(service, path, iface, "Removed", String(window.internalId));
  }

  var added_ = workspace.windowAdded || workspace.clientAdded;
  var removed_ = workspace.windowRemoved || workspace.clientRemoved;
  added_.connect(added);
  removed_.connect(removed);
})();
