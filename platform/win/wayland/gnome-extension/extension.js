// Native Wayland windows for the metering agent: GNOME Shell lets no outside client see which
// process owns a window, so this extension tells over D-Bus, on the shell's own connection
// (callers address org.gnome.Shell, and only the shell can send these signals).
/* exported init */
const { Gio, GLib, Meta } = imports.gi;
const Main = imports.ui.main;

const BUS_PATH = '/org/meteragent/Windows';
const INTERFACE = `
<node>
  <interface name="org.meteragent.Windows1">
    <signal name="WindowOpened">
      <arg type="t" name="id"/>
      <arg type="u" name="pid"/>
      <arg type="s" name="title"/>
      <arg type="s" name="appId"/>
      <arg type="b" name="x11"/>
    </signal>
    <signal name="WindowClosed">
      <arg type="t" name="id"/>
    </signal>
    <method name="List">
      <arg type="a(tussbb)" direction="out" name="windows"/>
    </method>
    <method name="Show">
      <arg type="t" name="id" direction="in"/>
      <arg type="b" name="visible" direction="in"/>
      <arg type="b" name="wasVisible" direction="out"/>
    </method>
    <method name="Close">
      <arg type="t" name="id" direction="in"/>
    </method>
    <method name="Activate">
      <arg type="t" name="id" direction="in"/>
    </method>
  </interface>
</node>`;

function appIdOf(window) {
    // A sandboxed program is known by its sandbox's app id; others by their Wayland app id.
    return window.get_sandboxed_app_id() || window.get_wm_class() || '';
}

function isX11(window) {
    return window.get_client_type() === Meta.WindowClientType.X11;
}

class WindowMeter {
    constructor() {
        this._object = Gio.DBusExportedObject.wrapJSObject(INTERFACE, this);
        this._pending = new Map();  // window -> signal ids, while its title is awaited
        this._tracked = new Map();  // every window followed -> its unmanaged handler
        this._created = 0;
    }

    enable() {
        this._object.export(Gio.DBus.session, BUS_PATH);
        this._created = global.display.connect('window-created', (display, window) => this._track(window));
        for (const actor of global.get_window_actors())
            this._track(actor.meta_window);
    }

    disable() {
        global.display.disconnect(this._created);
        for (const [window, ids] of this._pending)
            ids.forEach(id => window.disconnect(id));
        for (const [window, id] of this._tracked)
            window.disconnect(id);
        this._pending.clear();
        this._tracked.clear();
        this._object.unexport();
    }

    _track(window) {
        // Menus, tooltips and popups belong to a window already reported.
        if (this._tracked.has(window) || window.is_override_redirect())
            return;
        this._tracked.set(window, window.connect('unmanaged', () => this._closed(window)));
        // A Wayland window is created before its program names it: the title comes in a later
        // commit, or never, and then the first frame shown stands in.
        if (window.get_title()) {
            this._opened(window);
            return;
        }
        const ids = [
            window.connect('notify::title', () => this._opened(window)),
            window.connect('shown', () => this._opened(window)),
        ];
        this._pending.set(window, ids);
    }

    _opened(window) {
        const ids = this._pending.get(window);
        if (ids) {
            ids.forEach(id => window.disconnect(id));
            this._pending.delete(window);
        }
        this._object.emit_signal('WindowOpened', new GLib.Variant('(tussb)', [
            window.get_id(), Math.max(window.get_pid(), 0), window.get_title() || '', appIdOf(window),
            isX11(window)]));
    }

    _closed(window) {
        const announced = !this._pending.has(window);
        const ids = this._pending.get(window) || [];
        ids.forEach(id => window.disconnect(id));
        this._pending.delete(window);
        window.disconnect(this._tracked.get(window));
        this._tracked.delete(window);
        if (announced)
            this._object.emit_signal('WindowClosed', new GLib.Variant('(t)', [window.get_id()]));
    }

    _find(id) {
        for (const window of this._tracked.keys()) {
            if (window.get_id() === id && !this._pending.has(window))
                return window;
        }
        throw new GLib.Error(Gio.DBusError, Gio.DBusError.INVALID_ARGS, `no window ${id}`);
    }

    List() {
        const windows = [];
        for (const window of this._tracked.keys()) {
            if (this._pending.has(window))
                continue;
            windows.push([window.get_id(), Math.max(window.get_pid(), 0), window.get_title() || '',
                appIdOf(window), isX11(window), !window.minimized]);
        }
        return windows;
    }

    Show(id, visible) {
        const window = this._find(id);
        const wasVisible = !window.minimized;
        if (visible && !wasVisible)
            window.unminimize();
        else if (!visible && wasVisible)
            window.minimize();
        return wasVisible;
    }

    Close(id) {
        // The polite request: the program may ask its user, or refuse.
        this._find(id).delete(global.get_current_time());
    }

    Activate(id) {
        Main.activateWindow(this._find(id));
    }
}

function init() {
    return new WindowMeter();
}
