// The tray icon: an AppIndicator (StatusNotifierItem) with a menu. It counts
// as available only when a StatusNotifier host is registered on the session
// bus; the icon is never built without one, so the application knows that a
// hidden window can still be reached.

#include <string>
#include <vector>

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "shell/gtk/internal.hpp"

namespace vqt::shell::gtk {
namespace {

// Puts an icon with a menu into the desktop's tray and reports menu choices by their id. The host
// check and the icon are separate steps: creating a tray does not look for a host, so a caller
// that needs one asks first. Creation writes the icon image to disk, builds the menu, then hands
// both to the indicator. Each menu item carries raw pointers into the tray's private state, which
// therefore has to outlive the menu's signals.
constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
// Applies to each call by itself: the host check makes two in a row, so they can block the caller
// for up to 4 seconds together.
constexpr int BUS_TIMEOUT_MS = 2000;
// Serves as the resource's file name, the file name on disk and the name the indicator looks up;
// the first two add ".svg", the last does not.
constexpr const char* ICON_NAME = "kestrum-tray";

// Takes ownership of the error: the message is copied before the free, and the caller must not use
// the pointer afterwards. Null gives "unknown error".
std::string take_error(GError* error) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

// Writes the tray icon from the resources to a per-user folder that the tray
// host can read, and returns that folder.
std::expected<std::string, std::string> install_icon() {
    std::string resource = std::string(SHELL_RESOURCE_ROOT) + "/icons/" + ICON_NAME + ".svg";
    GError* error = nullptr;
    GBytes* bytes = g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
    if (!bytes) return std::unexpected("tray icon missing from the resources: " + take_error(error));
    gchar* dir = g_build_filename(g_get_user_cache_dir(), "kestrum", "icons", nullptr);
    std::string folder = dir;
    g_free(dir);
    // Also returns 0 when the folder already exists, so later starts pass here too.
    if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
        g_bytes_unref(bytes);
        return std::unexpected("cannot create the icon folder " + folder);
    }
    gchar* file = g_build_filename(folder.c_str(), (std::string(ICON_NAME) + ".svg").c_str(), nullptr);
    gsize size = 0;
    const auto* data = static_cast<const gchar*>(g_bytes_get_data(bytes, &size));
    // Replaces a file left by an earlier run. The data belongs to the bytes object, which is
    // released only after this write.
    gboolean written = g_file_set_contents(file, data, static_cast<gssize>(size), &error);
    g_free(file);
    g_bytes_unref(bytes);
    if (!written) return std::unexpected("cannot write the tray icon: " + take_error(error));
    return folder;
}

}  // namespace

std::expected<void, std::string> tray_host_present() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) return std::unexpected("no session bus: " + take_error(error));

    // Asks the bus itself whether the name is owned, so a missing watcher comes back as a plain
    // "no" and not as a failed call.
    GVariant* owned = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", WATCHER_NAME), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, BUS_TIMEOUT_MS, nullptr,
        &error);
    if (!owned) {
        g_object_unref(bus);
        return std::unexpected("cannot ask the session bus for a tray: " + take_error(error));
    }
    gboolean has_owner = FALSE;
    g_variant_get(owned, "(b)", &has_owner);
    g_variant_unref(owned);
    if (!has_owner) {
        g_object_unref(bus);
        return std::unexpected(std::string("no StatusNotifier watcher on the session bus"));
    }

    // The watcher's name is passed twice, first as the bus name and then as the interface that
    // holds the property.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, WATCHER_NAME, WATCHER_PATH, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", WATCHER_NAME, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, BUS_TIMEOUT_MS, nullptr, &error);
    g_object_unref(bus);
    if (!reply) return std::unexpected("the StatusNotifier watcher does not answer: " + take_error(error));
    GVariant* inner = nullptr;
    g_variant_get(reply, "(v)", &inner);
    // Get wraps the value in a variant, so its type is known only now; anything but a boolean
    // counts as no host.
    bool registered = inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(inner);
    if (inner) g_variant_unref(inner);
    g_variant_unref(reply);
    if (!registered) return std::unexpected(std::string("no StatusNotifier host is registered"));
    return {};
}

struct Tray::Impl {
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    std::function<void(std::string_view)> on_menu;
    std::vector<std::unique_ptr<std::string>> ids;  // stable addresses for the signal data

    // The signal's own data is null; both pointers come from the item that was activated.
    static void on_activate(GtkMenuItem* item, gpointer) {
        auto* impl = static_cast<Impl*>(g_object_get_data(G_OBJECT(item), "kestrum-tray"));
        auto* id = static_cast<std::string*>(g_object_get_data(G_OBJECT(item), "kestrum-id"));
        if (impl && id && impl->on_menu) impl->on_menu(*id);
    }
};

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Tray::~Tray() {
    // Going passive takes the icon out of the tray before the reference is dropped.
    if (impl_->indicator) {
        app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(impl_->indicator);
    }
    if (impl_->menu) g_object_unref(impl_->menu);
}

std::expected<std::unique_ptr<Tray>, std::string> Tray::create(const TraySpec& spec,
                                                               std::function<void(std::string_view)> on_menu) {
    auto icon_dir = install_icon();
    if (!icon_dir) return std::unexpected(icon_dir.error());

    auto impl = std::make_unique<Impl>();
    impl->on_menu = std::move(on_menu);
    GtkWidget* menu = gtk_menu_new();
    // A new widget's reference is floating; sinking it makes it ours, to be released in the
    // destructor.
    g_object_ref_sink(menu);
    impl->menu = menu;
    for (const auto& entry : spec.menu) {
        GtkWidget* item = gtk_menu_item_new_with_label(entry.text.c_str());
        impl->ids.push_back(std::make_unique<std::string>(entry.id));
        g_object_set_data(G_OBJECT(item), "kestrum-tray", impl.get());
        g_object_set_data(G_OBJECT(item), "kestrum-id", impl->ids.back().get());
        g_signal_connect(item, "activate", G_CALLBACK(Impl::on_activate), nullptr);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);

    AppIndicator* indicator = app_indicator_new_with_path(spec.id.c_str(), ICON_NAME,
                                                          APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                          icon_dir->c_str());
    if (!indicator) return std::unexpected(std::string("cannot create the tray icon"));
    impl->indicator = indicator;
    app_indicator_set_title(indicator, spec.tooltip.c_str());
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    // A new indicator starts passive, so it appears only here, once its title and menu are set.
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    // Moving the pointer leaves the state at the same address, so the pointers stored in the menu
    // items stay valid.
    return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

}  // namespace vqt::shell::gtk
