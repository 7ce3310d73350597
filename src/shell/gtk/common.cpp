// Pieces of the GTK shell used by both the application and the window
// program: posting to the main loop, the compiled-in resources, the web view
// policy.

#include <cstdlib>
#include <string_view>

#include "shell/gtk/internal.hpp"

// Posted work is moved to the heap and attached to GLib's default main context as a one-shot idle
// source. Resource registration and the policy each sit behind a function-local static, set up on
// first use. Test overrides write into that same policy object, so they must run before windows
// read it.
extern "C" void kestrum_resources_register_resource(void);

namespace vqt::shell::gtk {
namespace {

gboolean run_posted(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

// GLib calls this when the source is destroyed, so the closure is freed even if it never ran.
void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void register_resources() {
    static bool done = [] {
        kestrum_resources_register_resource();
        return true;
    }();
    (void)done;
}

void post_to_main(std::function<void()> fn) {
    GSource* source = g_idle_source_new();
    // Idle sources start at a lower priority, where busier sources and redraws could hold posted
    // work back.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_posted, new std::function<void()>(std::move(fn)), delete_posted);
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

WebViewPolicy& web_view_policy() {
    static WebViewPolicy policy;
    return policy;
}

void apply_test_web_view_policy() {
#ifdef VQT_TEST_HOOKS
    if (const char* ms = std::getenv("KESTRUM_TEST_WEB_VIEW_RELEASE_MS"); ms && *ms) {
        char* end = nullptr;
        long long value = std::strtoll(ms, &end, 10);
        // The whole text must be a number: "250" is taken, while "250ms" stops at 'm' and leaves
        // the delay unchanged.
        if (end && *end == '\0' && value >= 0) web_view_policy().release_delay = std::chrono::milliseconds(value);
    }
    if (const char* ms = std::getenv("KESTRUM_TEST_WINDOW_STATE_MS"); ms && *ms) {
        char* end = nullptr;
        long long value = std::strtoll(ms, &end, 10);
        if (end && *end == '\0' && value >= 0 && value <= 3'600'000)
            web_view_policy().state_deadline = std::chrono::milliseconds(value);
    }
    if (const char* keep = std::getenv("KESTRUM_TEST_KEEP_WEB_VIEW"); keep && std::string_view(keep) == "1")
        web_view_policy().keep_alive = true;
#endif
}

}  // namespace vqt::shell::gtk
