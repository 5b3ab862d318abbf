// GTK's renderer for this process, chosen before the first window is made.
// Where OpenGL would run in a software rasteriser (no GPU, a virtual or
// remote X server), GTK's GL renderer costs about half the start-up, a
// large heap and slow frames, while its cairo renderer draws the same
// windows far cheaper. A GSK_RENDERER the user set is always kept.
#pragma once

#include <optional>
#include <string>

namespace startup {

// What the decision looks at, all of it cheap to learn: the environment, the
// device nodes, and (on X11) the server's extension list. No GL context is
// made to ask.
struct renderer_facts {
    // GSK_RENDERER as found in the environment; unset or empty means none.
    std::optional<std::string> user_renderer;
    // LIBGL_ALWAYS_SOFTWARE set to a true value, or Mesa told to use one of
    // its software drivers (GALLIUM_DRIVER).
    bool software_gl_forced = false;
    // A DRM render node (/dev/dri/renderD*) this process may open.
    bool render_node = false;
    // A GPU whose driver needs no render node (the proprietary NVIDIA one).
    bool vendor_gpu_device = false;
    // Whether the X server offers direct rendering (DRI3, DRI2 or NVIDIA's
    // own); nullopt on Wayland or when the server could not be asked.
    std::optional<bool> x_direct_rendering;
    // The first such render node's path, empty where there is none.
    std::string render_node_path;
    // Whether the user set either of the web engine's variables below
    // (WEBKIT_DISABLE_DMABUF_RENDERER, WEBKIT_WEB_RENDER_DEVICE_FILE).
    bool user_web_engine_setting = false;

    bool operator==(const renderer_facts&) const = default;
};

struct renderer_choice {
    // The GSK_RENDERER value to set; empty leaves GTK's choice (or the
    // user's) alone.
    std::string set_renderer;
    // The renderer in use, for the log: the user's, "cairo" or "default".
    std::string renderer;
    std::string reason;
    // Whether GDK_DEBUG was set to keep GTK from preparing OpenGL, to be
    // taken back once GTK has read it (forget_gtk_debug_setting).
    bool gl_disabled = false;
    // Where not empty, the render device file to name to the web engine,
    // which is then also told to hand pages over in shared memory: without
    // both it sets up OpenGL in this process to find out, and Mesa's software
    // rasteriser with its compiler is then most of this process's memory.
    std::string web_render_device;

    bool operator==(const renderer_choice&) const = default;
};

renderer_choice choose_renderer(const renderer_facts& facts);

// Reads the facts of this process and machine. `dev` is the device folder
// (a test passes its own); the X server is asked only when GDK would use it.
renderer_facts read_renderer_facts(const std::string& dev = "/dev");

// Chooses and, where cairo is chosen, sets GSK_RENDERER in this process's
// environment, GDK_DEBUG to "gl-disable" unless the user set GDK_DEBUG, and
// the web engine's two variables unless the user set either. Only the web
// engine's side in this process reads those two; they stay for the life of
// the process, as the engine reads them when it first needs them.
// Call before GTK is initialised, while no other thread runs.
renderer_choice choose_renderer_for_this_process();

// Takes back the GDK_DEBUG set above, so that the programs Kova starts (web
// processes, a browser for a link) do not inherit it. Call once GTK has
// opened its display (the application's startup), on the main thread.
void forget_gtk_debug_setting(renderer_choice& choice);

// The one log line telling which renderer was chosen and why.
std::string renderer_log_line(const renderer_choice& choice);

}  // namespace startup
