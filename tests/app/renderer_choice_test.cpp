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
        << (f.x_direct_rendering ? (*f.x_direct_rendering ? "yes" : "no") : "-") << "}";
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
    };
    const std::optional<std::string> none;
    // Wayland, so that no X server is asked.
    const std::vector<row> rows{
        {{{"GSK_RENDERER", none}, {"LIBGL_ALWAYS_SOFTWARE", none}, {"GALLIUM_DRIVER", none}},
         {},
         {none, false, false, false, std::nullopt}},
        {{{"GSK_RENDERER", ""}, {"LIBGL_ALWAYS_SOFTWARE", "0"}, {"GALLIUM_DRIVER", "iris"}},
         {"dri/card0", "dri/renderD128"},
         {none, false, true, false, std::nullopt}},
        {{{"GSK_RENDERER", "ngl"}, {"LIBGL_ALWAYS_SOFTWARE", "true"}, {"GALLIUM_DRIVER", none}},
         {"nvidiactl"},
         {"ngl", true, false, true, std::nullopt}},
        {{{"GSK_RENDERER", none}, {"LIBGL_ALWAYS_SOFTWARE", none}, {"GALLIUM_DRIVER", "LLVMpipe"}},
         {"dri/card0"},
         {none, true, false, false, std::nullopt}},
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
        EXPECT_EQ(startup::read_renderer_facts(dev.string()), r.want)
            << testing::PrintToString(r.want);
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

}  // namespace
