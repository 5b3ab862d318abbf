#include "app/startup/renderer_choice.h"

#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/foundation/started_programs.h"

namespace startup {

namespace {

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Mesa's own reading of a boolean variable: anything it does not know as
// true leaves the default (hardware) in place.
bool mesa_true(const std::optional<std::string>& value) {
    if (!value) return false;
    const std::string v = lower(*value);
    return v == "1" || v == "true" || v == "y" || v == "yes";
}

bool software_gallium_driver(const std::optional<std::string>& value) {
    if (!value) return false;
    const std::string v = lower(*value);
    return v == "llvmpipe" || v == "softpipe" || v == "swrast";
}

// The first render node this process may open, by name; empty if none.
std::string first_render_node(const std::filesystem::path& dri) {
    std::string first;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("renderD", 0) == 0 && ::access(it->path().c_str(), R_OK | W_OK) == 0 &&
            (first.empty() || it->path().string() < first)) {
            first = it->path().string();
        }
    }
    return first;
}

// Which backend GDK will open: the one GDK_BACKEND names first, or else
// Wayland when a compositor is announced, X11 otherwise.
bool gdk_uses_x11() {
    if (auto backend = env("GDK_BACKEND")) {
        const std::string b = lower(*backend);
        if (b.rfind("x11", 0) == 0) return true;
        if (b.rfind("wayland", 0) == 0) return false;
    }
    if (env("WAYLAND_DISPLAY")) return false;
    return env("DISPLAY").has_value();
}

// One connection of our own, asking only for the extension list: GDK
// has not opened its display yet, and no GL is loaded for it.
std::optional<bool> x_server_offers_direct_rendering() {
    // Kept open for the process's life: closed here, it could leave the X
    // server without a client for a moment, and a server without clients
    // resets; the toolkit's own connection, made next, would then be
    // refused ("cannot open display"), as it was on a test's fresh server.
    static xcb_connection_t* const connection = xcb_connect(nullptr, nullptr);
    std::optional<bool> offered;
    if (!xcb_connection_has_error(connection)) {
        // Mesa's two ways, and the proprietary NVIDIA driver's own.
        const xcb_query_extension_cookie_t cookies[] = {
            xcb_query_extension(connection, 4, "DRI3"),
            xcb_query_extension(connection, 4, "DRI2"),
            xcb_query_extension(connection, 6, "NV-GLX"),
        };
        bool any = false;
        bool answered = true;
        for (auto cookie : cookies) {
            xcb_query_extension_reply_t* reply =
                xcb_query_extension_reply(connection, cookie, nullptr);
            if (!reply) {
                answered = false;
                continue;
            }
            any = any || reply->present;
            std::free(reply);
        }
        if (answered) offered = any;
    }
    return offered;
}

const char* const kCairo = "cairo";
const char* const kWebSharedMemory = "WEBKIT_DISABLE_DMABUF_RENDERER";
const char* const kWebRenderDevice = "WEBKIT_WEB_RENDER_DEVICE_FILE";

// The device the web engine would find for itself where OpenGL is software:
// the first render node, or none. Named, it is one it need not ask OpenGL
// for; "/dev/null" is no DRM device, so its web processes then use none.
std::string web_render_device(const renderer_facts& facts) {
    if (facts.user_web_engine_setting) return "";
    return facts.render_node_path.empty() ? "/dev/null" : facts.render_node_path;
}

renderer_choice cairo(const renderer_facts& facts, std::string reason) {
    renderer_choice choice{kCairo, kCairo, std::move(reason)};
    choice.web_render_device = web_render_device(facts);
    return choice;
}

}  // namespace

renderer_choice choose_renderer(const renderer_facts& facts) {
    if (facts.user_renderer) {
        return {"", *facts.user_renderer, "GSK_RENDERER set by the user"};
    }
    if (facts.software_gl_forced) {
        return cairo(facts, "OpenGL is set to software rendering");
    }
    // Without direct rendering, GL on X goes through the server's own
    // software path, whatever GPU the machine has.
    if (facts.x_direct_rendering == false) {
        return cairo(facts,
                     "the X server offers no direct rendering, OpenGL would draw in software");
    }
    // Its driver may offer no render node: a real GPU all the same.
    if (facts.vendor_gpu_device) {
        return {"", "default", "a GPU device is present"};
    }
    if (!facts.render_node) {
        return cairo(facts, "no GPU render node, OpenGL would draw in software");
    }
    return {"", "default", "a GPU render node is present"};
}

renderer_facts read_renderer_facts(const std::string& dev) {
    renderer_facts facts;
    facts.user_renderer = env("GSK_RENDERER");
    facts.software_gl_forced =
        mesa_true(env("LIBGL_ALWAYS_SOFTWARE")) || software_gallium_driver(env("GALLIUM_DRIVER"));
    const std::filesystem::path root(dev);
    facts.render_node_path = first_render_node(root / "dri");
    facts.render_node = !facts.render_node_path.empty();
    facts.user_web_engine_setting = env(kWebSharedMemory) || env(kWebRenderDevice);
    std::error_code ec;
    facts.vendor_gpu_device = std::filesystem::exists(root / "nvidiactl", ec);
    // The X server is asked only where its answer can still decide.
    if (!facts.user_renderer && !facts.software_gl_forced && gdk_uses_x11()) {
        facts.x_direct_rendering = x_server_offers_direct_rendering();
    }
    return facts;
}

renderer_choice choose_renderer_for_this_process() {
    renderer_choice choice = choose_renderer(read_renderer_facts());
    if (choice.set_renderer.empty()) return choice;
    ::setenv("GSK_RENDERER", choice.set_renderer.c_str(), 1);
    // GTK prepares OpenGL when it opens an X display, only to pick a visual:
    // in a software rasteriser that is about a third of a second of start-up
    // and a compiler's worth of memory, for nothing the cairo renderer uses.
    if (!env("GDK_DEBUG")) {
        ::setenv("GDK_DEBUG", "gl-disable", 1);
        choice.gl_disabled = true;
    }
    if (!choice.web_render_device.empty()) {
        ::setenv(kWebSharedMemory, "1", 1);
        ::setenv(kWebRenderDevice, choice.web_render_device.c_str(), 1);
        // Another program built on the same engine would read them too.
        platform::keep_from_started_programs(kWebSharedMemory);
        platform::keep_from_started_programs(kWebRenderDevice);
    }
    return choice;
}

void forget_gtk_debug_setting(renderer_choice& choice) {
    if (!choice.gl_disabled) return;
    ::unsetenv("GDK_DEBUG");
    choice.gl_disabled = false;
}

std::string renderer_log_line(const renderer_choice& choice) {
    return "renderer " + choice.renderer + ": " + choice.reason;
}

}  // namespace startup
