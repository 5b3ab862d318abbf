/*
 * Startup publishes GTK's own look first, then asks the settings portal over the session bus,
 * whose reply arrives later on the main loop and may replace it. Theme changes in GTK are followed
 * until that reply names a preference; portal change signals are followed throughout, unless
 * GTK_THEME is set. The font family is taken from GTK's settings at startup and on each change
 * there, independently of the portal.
 */
#include "platform/ui/desktop_settings.h"

#include <gtkmm.h>

#include "platform/layer/appearance.h"
#include "platform/layer/text.h"

namespace platform {

namespace {

constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* settings_interface = "org.freedesktop.portal.Settings";

bool names_dark_theme(const Glib::ustring& theme) {
    // The size test keeps the subtraction from wrapping round; "Adwaita-dark" has 12 characters,
    // so the tail starts at 7.
    return theme.size() >= 5 && theme.substr(theme.size() - 5).lowercase() == "-dark";
}

// GTK's own answer, the look it draws its widgets in.
appearance from_gtk_settings() {
    auto settings = Gtk::Settings::get_default();
    const char* forced = g_getenv("GTK_THEME");
    // Without a settings object there is no theme name or flag, so GTK_THEME alone can make the
    // answer dark.
    if (!settings)
        return gtk_theme_is_dark(forced, "", false) ? appearance::dark : appearance::light;
    const bool dark =
        gtk_theme_is_dark(forced, settings->property_gtk_theme_name().get_value(),
                          settings->property_gtk_application_prefer_dark_theme().get_value());
    return dark ? appearance::dark : appearance::light;
}

// GTK_THEME fixes GTK's look whatever the desktop prefers.
bool theme_forced() {
    const char* forced = g_getenv("GTK_THEME");
    return forced && *forced;
}

// The portal's "color-scheme": 1 prefers dark, 2 prefers light, 0 no preference.
std::optional<appearance> from_scheme(GVariant* value) {
    // The portal's Read reply can wrap the number in a further variant, while the change signal
    // need not, so all layers are peeled off before the type check.
    while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT))
        value = g_variant_get_variant(value);
    if (!value || !g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) return std::nullopt;
    switch (g_variant_get_uint32(value)) {
        case 1:
            return appearance::dark;
        case 2:
            return appearance::light;
        default:
            return std::nullopt;
    }
}

// Set once the portal's reply names dark or light; from then on changes in GTK's theme settings no
// longer touch the appearance.
bool portal_answered = false;

void follow_font_name(const Glib::RefPtr<Gtk::Settings>& settings) {
    Glib::ustring name = settings->property_gtk_font_name().get_value();
    if (name.empty()) return;
    PangoFontDescription* desc = pango_font_description_from_string(name.c_str());
    // The family string belongs to the description, so it is passed on before the description is
    // freed. For "Cantarell 11" it is "Cantarell".
    if (const char* family = pango_font_description_get_family(desc))
        font::set_system_family(family);
    pango_font_description_free(desc);
}

void on_portal_signal(GDBusConnection*, const char*, const char*, const char*, const char*,
                      GVariant* parameters, gpointer) {
    const char* ns = nullptr;
    const char* key = nullptr;
    GVariant* value = nullptr;
    // The two strings are borrowed from the parameters, but the value comes with its own
    // reference, released below.
    g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
    if (g_strcmp0(ns, "org.freedesktop.appearance") == 0 && g_strcmp0(key, "color-scheme") == 0 &&
        !theme_forced()) {
        // When the user goes back to no preference, GTK's look decides again.
        set_system_appearance(from_scheme(value).value_or(from_gtk_settings()));
    }
    if (value) g_variant_unref(value);
}

void on_read(GObject* source, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!reply) {
        // A failed call leaves GTK's look in place, and its later changes still count.
        g_clear_error(&error);
        return;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    if (auto a = from_scheme(value); a && !theme_forced()) {
        portal_answered = true;
        set_system_appearance(*a);
    }
    if (value) g_variant_unref(value);
    g_variant_unref(reply);
}

}  // namespace

bool gtk_theme_is_dark(const char* gtk_theme, const std::string& theme_name, bool prefer_dark) {
    if (gtk_theme && *gtk_theme) {
        // "Name" or "Name:variant"; GTK then ignores the prefer-dark flag.
        const std::string forced(gtk_theme);
        const auto colon = forced.rfind(':');
        if (colon != std::string::npos &&
            Glib::ustring(forced.substr(colon + 1)).lowercase() == "dark")
            return true;
        // Without a colon the position is npos and the whole string is the name. "Adwaita:dark"
        // has already returned above through its variant.
        return names_dark_theme(forced.substr(0, colon));
    }
    return prefer_dark || names_dark_theme(theme_name);
}

void start_desktop_settings() {
    static bool started = false;
    if (started) return;
    started = true;
    set_system_appearance(from_gtk_settings());
    if (auto settings = Gtk::Settings::get_default()) {
        auto refresh = [] {
            if (!portal_answered) set_system_appearance(from_gtk_settings());
        };
        settings->property_gtk_application_prefer_dark_theme().signal_changed().connect(refresh);
        settings->property_gtk_theme_name().signal_changed().connect(refresh);
        follow_font_name(settings);
        settings->property_gtk_font_name().signal_changed().connect(
            [settings] { follow_font_name(settings); });
    }
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return;
    // Subscribed before the read, so that a change made while the reply is on its way is not
    // missed. The subscription covers all settings; the handler picks out the colour scheme.
    g_dbus_connection_signal_subscribe(bus, portal_name, settings_interface, "SettingChanged",
                                       portal_path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                       on_portal_signal, nullptr, nullptr);
    g_dbus_connection_call(bus, portal_name, portal_path, settings_interface, "Read",
                           g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, on_read,
                           nullptr);
    // The bus connection stays for the process's life, with the subscription.
}

}  // namespace platform
