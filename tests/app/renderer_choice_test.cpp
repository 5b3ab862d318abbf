#include "app/startup/renderer_choice.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/fresh_folder.h"

namespace startup {
void PrintTo(const renderer_facts& f, std::ostream* os) {
    *os << "{user " << f.user_renderer.value_or("-") << ", forced " << f.software_gl_forced
        << ", node " << f.render_node << ", vendor " << f.vendor_gpu_device << ", x dri "
        << (f.x_direct_rendering ? (*f.x_direct_rendering ? "yes" : "no") : "-") << ", path "
        << f.render_node_path << ", user web " << f.user_web_engine_setting << "}";
}
}  // namespace startup

namespace {

using startup::renderer_facts;

TEST(RendererChoice, CairoOnlyWhereOpenGlWouldBeSoftwareAndTheUserChoseNothing) {
    struct row {
        renderer_facts facts;
        std::string set;       // what Kova puts in GSK_RENDERER ("" = nothing)
        std::string renderer;  // what the log names
    };
    const std::vector<row> rows{
        // The user's choice wins over every fact.
        {{"gl", true, false, false, false}, "", "gl"},
        {{"cairo", false, true, false, true}, "", "cairo"},
        {{"vulkan", false, false, false, std::nullopt}, "", "vulkan"},
        // A real GPU: a render node, and on X11 a server with direct
        // rendering; on Wayland, or with an X server that could not be
        // asked, the node decides.
        {{std::nullopt, false, true, false, true}, "", "default"},
        {{std::nullopt, false, true, false, std::nullopt}, "", "default"},
        // The proprietary driver may have no render node.
        {{std::nullopt, false, false, true, std::nullopt}, "", "default"},
        {{std::nullopt, false, false, true, true}, "", "default"},
        // Software GL: asked for, no render node (a VM, a container), or a
        // virtual or remote X server (Xvfb, Xvnc, ssh -X).
        {{std::nullopt, true, true, false, true}, "cairo", "cairo"},
        {{std::nullopt, true, true, true, true}, "cairo", "cairo"},
        {{std::nullopt, false, false, false, std::nullopt}, "cairo", "cairo"},
        {{std::nullopt, false, false, false, true}, "cairo", "cairo"},
        {{std::nullopt, false, true, false, false}, "cairo", "cairo"},
        {{std::nullopt, false, true, true, false}, "cairo", "cairo"},
    };
    for (const auto& r : rows) {
        const auto choice = startup::choose_renderer(r.facts);
        EXPECT_EQ(choice.set_renderer, r.set) << testing::PrintToString(r.facts);
        EXPECT_EQ(choice.renderer, r.renderer) << testing::PrintToString(r.facts);
        EXPECT_FALSE(choice.reason.empty()) << testing::PrintToString(r.facts);
        EXPECT_EQ(startup::renderer_log_line(choice),
                  "renderer " + r.renderer + ": " + choice.reason);
    }
}

// The environment of this test process, set for one case and put back.
class scoped_env {
  public:
    explicit scoped_env(const std::map<std::string, std::optional<std::string>>& values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
            set(name, value);
        }
    }
    ~scoped_env() {
        for (const auto& [name, value] : saved_) set(name, value);
    }

  private:
    static void set(const std::string& name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST(RendererChoice, FactsComeFromTheEnvironmentAndTheDeviceFolder) {
    struct row {
        std::map<std::string, std::optional<std::string>> env;
        std::vector<std::string> devices;
        renderer_facts want;
        std::string node;  // the render node found, under the device folder
    };
    const std::optional<std::string> none;
    const std::map<std::string, std::optional<std::string>> no_web_setting{
        {"WEBKIT_DISABLE_DMABUF_RENDERER", none}, {"WEBKIT_WEB_RENDER_DEVICE_FILE", none}};
    auto with = [&](std::map<std::string, std::optional<std::string>> env) {
        env.insert(no_web_setting.begin(), no_web_setting.end());
        return env;
    };
    // Wayland, so that no X server is asked.
    const std::vector<row> rows{
        {with({{"GSK_RENDERER", none}, {"LIBGL_ALWAYS_SOFTWARE", none}, {"GALLIUM_DRIVER", none}}),
         {},
         {none, false, false, false, std::nullopt},
         ""},
        {with({{"GSK_RENDERER", ""}, {"LIBGL_ALWAYS_SOFTWARE", "0"}, {"GALLIUM_DRIVER", "iris"}}),
         {"dri/card0", "dri/renderD129", "dri/renderD128"},
         {none, false, true, false, std::nullopt},
         "dri/renderD128"},
        {with({{"GSK_RENDERER", "ngl"},
               {"LIBGL_ALWAYS_SOFTWARE", "true"},
               {"GALLIUM_DRIVER", none}}),
         {"nvidiactl"},
         {"ngl", true, false, true, std::nullopt},
         ""},
        {with({{"GSK_RENDERER", none},
               {"LIBGL_ALWAYS_SOFTWARE", none},
               {"GALLIUM_DRIVER", "LLVMpipe"}}),
         {"dri/card0"},
         {none, true, false, false, std::nullopt},
         ""},
        // Either of the web engine's variables set by the user, even to
        // keep its default, is the user's.
        {{{"GSK_RENDERER", none},
          {"LIBGL_ALWAYS_SOFTWARE", none},
          {"GALLIUM_DRIVER", none},
          {"WEBKIT_DISABLE_DMABUF_RENDERER", "0"},
          {"WEBKIT_WEB_RENDER_DEVICE_FILE", none}},
         {},
         {none, false, false, false, std::nullopt, "", true},
         ""},
        {{{"GSK_RENDERER", none},
          {"LIBGL_ALWAYS_SOFTWARE", none},
          {"GALLIUM_DRIVER", none},
          {"WEBKIT_DISABLE_DMABUF_RENDERER", none},
          {"WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/x"}},
         {},
         {none, false, false, false, std::nullopt, "", true},
         ""},
    };
    for (const auto& r : rows) {
        const auto dev = kova_test::fresh_folder("renderer-dev");
        for (const auto& device : r.devices) {
            std::filesystem::create_directories((dev / device).parent_path());
            std::ofstream(dev / device).put('\0');
        }
        auto env = r.env;
        env["GDK_BACKEND"] = "wayland";
        scoped_env scoped(env);
        renderer_facts want = r.want;
        if (!r.node.empty()) want.render_node_path = (dev / r.node).string();
        EXPECT_EQ(startup::read_renderer_facts(dev.string()), want) << testing::PrintToString(want);
    }
}

TEST(RendererChoice, GtkIsKeptFromPreparingOpenGlWhereCairoIsChosenUntilItHasStarted) {
    struct row {
        std::optional<std::string> user_renderer, user_debug;
        std::optional<std::string> debug_at_start, debug_after;
    };
    const std::optional<std::string> none;
    // Software GL asked for, so that cairo is chosen without a look at /dev
    // or an X server.
    const std::vector<row> rows{
        {none, none, "gl-disable", none},
        // The user's own debug flags stay as they are, and so does all of it
        // where the user chose the renderer.
        {none, "events", "events", "events"},
        {"gl", none, none, none},
        {"cairo", none, none, none},
    };
    for (const auto& r : rows) {
        scoped_env scoped({{"GSK_RENDERER", r.user_renderer},
                           {"GDK_DEBUG", r.user_debug},
                           {"WEBKIT_DISABLE_DMABUF_RENDERER", none},
                           {"WEBKIT_WEB_RENDER_DEVICE_FILE", none},
                           {"LIBGL_ALWAYS_SOFTWARE", "1"},
                           {"GDK_BACKEND", "wayland"}});
        auto read = [] {
            const char* v = std::getenv("GDK_DEBUG");
            return v ? std::optional<std::string>(v) : std::nullopt;
        };
        auto choice = startup::choose_renderer_for_this_process();
        const std::string label = r.user_renderer.value_or("-") + " " + r.user_debug.value_or("-");
        EXPECT_EQ(read(), r.debug_at_start) << label;
        startup::forget_gtk_debug_setting(choice);
        EXPECT_EQ(read(), r.debug_after) << label;
        // Taking it back twice does nothing more.
        startup::forget_gtk_debug_setting(choice);
        EXPECT_EQ(read(), r.debug_after) << label;
    }
}

TEST(RendererChoice, TheWebEngineIsNamedItsDeviceWhereCairoIsChosenSoItNeedsNoOpenGlHere) {
    struct row {
        std::optional<std::string> user_renderer;
        std::optional<std::string> user_shared_memory, user_device;
        std::optional<std::string> shared_memory, device;
    };
    const std::optional<std::string> none;
    // Software GL asked for, so that cairo is chosen without an X server;
    // the device folder of this machine decides the device named.
    const std::string node = startup::read_renderer_facts().render_node_path;
    const std::string device = node.empty() ? "/dev/null" : node;
    const std::vector<row> rows{
        {none, none, none, "1", device},
        // The user's renderer leaves the engine alone, and so does either of
        // its variables set by the user.
        {"gl", none, none, none, none},
        {"cairo", none, none, none, none},
        {none, "0", none, "0", none},
        {none, none, "/dev/dri/renderD130", none, "/dev/dri/renderD130"},
    };
    for (const auto& r : rows) {
        scoped_env scoped({{"GSK_RENDERER", r.user_renderer},
                           {"GDK_DEBUG", none},
                           {"WEBKIT_DISABLE_DMABUF_RENDERER", r.user_shared_memory},
                           {"WEBKIT_WEB_RENDER_DEVICE_FILE", r.user_device},
                           {"LIBGL_ALWAYS_SOFTWARE", "1"},
                           {"GDK_BACKEND", "wayland"}});
        auto read = [](const char* name) {
            const char* v = std::getenv(name);
            return v ? std::optional<std::string>(v) : std::nullopt;
        };
        auto choice = startup::choose_renderer_for_this_process();
        const std::string label = r.user_renderer.value_or("-") + " " +
                                  r.user_shared_memory.value_or("-") + " " +
                                  r.user_device.value_or("-");
        EXPECT_EQ(read("WEBKIT_DISABLE_DMABUF_RENDERER"), r.shared_memory) << label;
        EXPECT_EQ(read("WEBKIT_WEB_RENDER_DEVICE_FILE"), r.device) << label;
        // Taking GTK's setting back leaves the engine's: it reads them only
        // when it first needs them.
        startup::forget_gtk_debug_setting(choice);
        EXPECT_EQ(read("WEBKIT_DISABLE_DMABUF_RENDERER"), r.shared_memory) << label;
        EXPECT_EQ(read("WEBKIT_WEB_RENDER_DEVICE_FILE"), r.device) << label;
    }
}

TEST(RendererChoice, TheDeviceNamedToTheWebEngineIsTheFirstRenderNodeOrNone) {
    renderer_facts facts{std::nullopt, true, false, false, std::nullopt};
    EXPECT_EQ(startup::choose_renderer(facts).web_render_device, "/dev/null");
    facts.render_node = true;
    facts.render_node_path = "/dev/dri/renderD128";
    EXPECT_EQ(startup::choose_renderer(facts).web_render_device, "/dev/dri/renderD128");
    // Where GTK keeps OpenGL, the engine does too.
    facts.software_gl_forced = false;
    facts.x_direct_rendering = true;
    EXPECT_EQ(startup::choose_renderer(facts).web_render_device, "");
    facts.software_gl_forced = true;
    facts.user_web_engine_setting = true;
    EXPECT_EQ(startup::choose_renderer(facts).web_render_device, "");
}

}  // namespace
