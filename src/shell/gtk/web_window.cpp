// A window with its web view, in the window program: the pages are served from the compiled-in
// resources on the kestrum:// scheme, every other origin and every navigation
// away from it is refused, and the page reaches the shell through one script
// message handler with replies.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include "shell/gtk/internal.hpp"
#include "shell/gtk/window_channel.hpp"

namespace vqt::shell::gtk {
namespace {

constexpr const char* MESSAGE_HANDLER = "kestrum";
constexpr guint HEAP_TRIM_DELAY_S = 2;

// Where the page's bridge comes from: injected before any script of the page.
std::string bridge_script() {
    std::string path = std::string(SHELL_RESOURCE_ROOT) + "/bridge.js";
    GBytes* bytes = g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!bytes) return {};
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string text(data, size);
    g_bytes_unref(bytes);
    return text;
}

bool has_origin(const char* uri) {
    return uri && std::string_view(uri).starts_with(UI_ORIGIN);
}

const char* mime_type_for(std::string_view path) {
    struct Entry {
        std::string_view ext;
        const char* type;
    };
    static constexpr Entry table[] = {
        {".html", "text/html"},      {".js", "text/javascript"},   {".mjs", "text/javascript"},
        {".css", "text/css"},        {".svg", "image/svg+xml"},    {".png", "image/png"},
        {".ico", "image/x-icon"},    {".json", "application/json"}, {".woff2", "font/woff2"},
        {".woff", "font/woff"},      {".ttf", "font/ttf"},
    };
    for (const auto& e : table)
        if (path.ends_with(e.ext)) return e.type;
    return "application/octet-stream";
}

// The resource path of a page URI, or nothing when the URI is not one of ours
// or its path leaves the ui/ folder.
std::optional<std::string> resource_path_for(const char* uri) {
    if (!has_origin(uri)) return std::nullopt;
    std::string_view path(uri + UI_ORIGIN.size());
    if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
    if (path.empty()) path = "index.html";
    gchar* unescaped = g_uri_unescape_string(std::string(path).c_str(), nullptr);
    if (!unescaped) return std::nullopt;
    std::string clean(unescaped);
    g_free(unescaped);
    // No empty, "." or ".." segments.
    std::string_view rest = clean;
    while (true) {
        auto slash = rest.find('/');
        auto segment = rest.substr(0, slash);
        if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
        if (slash == std::string_view::npos) break;
        rest = rest.substr(slash + 1);
    }
    return std::string(UI_RESOURCE_ROOT) + "/" + clean;
}

void serve_ui_request(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto path = resource_path_for(uri);
    GBytes* bytes = path ? g_resources_lookup_data(path->c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr) : nullptr;
    if (!bytes) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri ? uri : "");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    const char* mime = mime_type_for(*path);
    webkit_uri_scheme_response_set_content_type(response, mime);
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // With headers of its own the response takes its type from them: without
    // this one a style sheet is refused under "nosniff".
    soup_message_headers_append(headers, "Content-Type", mime);
    // Nothing outside the compiled-in pages may load.
    soup_message_headers_append(headers, "Content-Security-Policy",
                                "default-src kestrum:; img-src kestrum: data:; style-src kestrum: 'unsafe-inline'; "
                                "font-src kestrum: data:; connect-src 'none'; object-src 'none'; frame-src 'none'; "
                                "base-uri 'none'; form-action 'none'");
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// The web context of the views, with the ui scheme: made with the first view
// and dropped with the last, so that no process of the web engine (the
// network process included) runs while no window has a page. Main thread only.
struct ContextSlot {
    WebKitWebContext* context = nullptr;
    int users = 0;
};

ContextSlot& context_slot() {
    static ContextSlot slot;
    return slot;
}

WebKitWebContext* acquire_context() {
    ContextSlot& slot = context_slot();
    if (!slot.context) {
        // The pages are compiled in and keep no state of their own: nothing
        // of the web view is stored on disk.
        WebKitWebContext* ctx = webkit_web_context_new_ephemeral();
        webkit_web_context_set_sandbox_enabled(ctx, TRUE);
        webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        webkit_web_context_register_uri_scheme(ctx, std::string(UI_SCHEME).c_str(), serve_ui_request, nullptr,
                                               nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
        webkit_security_manager_register_uri_scheme_as_secure(security, std::string(UI_SCHEME).c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(UI_SCHEME).c_str());
        slot.context = ctx;
    }
    ++slot.users;
    return slot.context;
}

void release_context() {
    ContextSlot& slot = context_slot();
    if (slot.users == 0 || --slot.users > 0) return;
    g_object_unref(slot.context);
    slot.context = nullptr;
}

// Hands the heap that a released page's engine freed back to the system.
gboolean trim_heap(gpointer) {
    malloc_trim(0);
    return G_SOURCE_REMOVE;
}

// Answers one page command from any thread; the answer goes to the page on
// the main loop.
class ScriptReplySink final : public CommandReply::Sink {
public:
    ScriptReplySink(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
    ~ScriptReplySink() override {
        if (reply_) {
            // Never answered (cannot happen through CommandReply); release on the main loop.
            post_to_main([reply = reply_, context = context_]() {
                webkit_script_message_reply_return_error_message(reply, "the command ended without an answer");
                webkit_script_message_reply_unref(reply);
                g_object_unref(context);
            });
        }
    }
    void deliver(std::expected<nlohmann::ordered_json, std::string> answer) override {
        std::string text;
        bool ok = answer.has_value();
        if (ok) {
            try {
                text = answer->dump(-1, ' ', true);
            } catch (const nlohmann::json::exception& e) {
                ok = false;
                text = std::string("the answer cannot be sent: ") + e.what();
            }
        } else {
            text = std::move(answer.error());
        }
        post_to_main([reply = reply_, context = context_, ok, text = std::move(text)]() {
            if (ok) {
                JSCValue* value = jsc_value_new_string(context, text.c_str());
                webkit_script_message_reply_return_value(reply, value);
                g_object_unref(value);
            } else {
                webkit_script_message_reply_return_error_message(reply, text.c_str());
            }
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
        reply_ = nullptr;
        context_ = nullptr;
    }

private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
};

#ifdef VQT_TEST_HOOKS
// Test builds only: with KESTRUM_TEST_PAGE_SAMPLES set to a file, every time
// the window is mapped the page's shown text is read every SAMPLE_EVERY_MS for
// SAMPLE_FOR_MS, the first reading requested at the mapping itself, and
// appended to that file as JSON lines: {"mapped": n} at the mapping, then
// {"map": n, "text": ...} per reading. Tests read from it what the user saw
// from the moment the window appeared.
class PageSampler {
public:
    static std::unique_ptr<PageSampler> from_environment() {
        const char* path = std::getenv("KESTRUM_TEST_PAGE_SAMPLES");
        if (!path || !*path) return nullptr;
        return std::unique_ptr<PageSampler>(new PageSampler(path));
    }
    ~PageSampler() {
        if (source_ != 0) g_source_remove(source_);
        g_cancellable_cancel(cancel_);
        g_object_unref(cancel_);
    }
    // The window was mapped; `view` (may be null) shows its page.
    void mapped(WebKitWebView* view) {
        ++maps_;
        write(nlohmann::ordered_json{{"mapped", maps_}});
        view_ = view;
        ticks_ = 0;
        if (source_ == 0) source_ = g_timeout_add(SAMPLE_EVERY_MS, &PageSampler::on_tick, this);
        sample();
    }
    void view_gone() { view_ = nullptr; }

private:
    static constexpr guint SAMPLE_EVERY_MS = 20;
    static constexpr guint SAMPLE_FOR_MS = 2000;
    struct Reading {
        PageSampler* self;
        int map;
    };
    explicit PageSampler(std::string path) : path_(std::move(path)), cancel_(g_cancellable_new()) {}
    static gboolean on_tick(gpointer data) {
        auto* self = static_cast<PageSampler*>(data);
        if (++self->ticks_ * SAMPLE_EVERY_MS >= SAMPLE_FOR_MS) {
            self->source_ = 0;
            return G_SOURCE_REMOVE;
        }
        self->sample();
        return G_SOURCE_CONTINUE;
    }
    void sample() {
        if (!view_) return;
        static constexpr std::string_view READ = "return document.body ? document.body.innerText : '';";
        webkit_web_view_call_async_javascript_function(view_, READ.data(), static_cast<gssize>(READ.size()), nullptr,
                                                       nullptr, nullptr, cancel_, &PageSampler::on_read,
                                                       new Reading{this, maps_});
    }
    static void on_read(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Reading> reading(static_cast<Reading*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
            const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
            g_error_free(error);
            if (cancelled) return;  // the sampler is gone
            reading->self->write(nlohmann::ordered_json{{"map", reading->map}, {"error", true}});
            return;
        }
        gchar* text = jsc_value_to_string(value);
        reading->self->write(nlohmann::ordered_json{{"map", reading->map}, {"text", text ? text : ""}});
        g_free(text);
        g_object_unref(value);
    }
    void write(const nlohmann::ordered_json& line) {
        if (FILE* f = std::fopen(path_.c_str(), "a")) {
            std::fputs((line.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + "\n").c_str(), f);
            std::fclose(f);
        }
    }

    std::string path_;
    GCancellable* cancel_;
    WebKitWebView* view_ = nullptr;
    guint source_ = 0;
    guint ticks_ = 0;
    int maps_ = 0;
};
#endif

}  // namespace

struct WebWindow::Impl {
    WindowHooks hooks;
    std::string script;    // the page bridge, injected into every view
    std::string page_uri;  // the page every view loads
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;  // none while the window has no page
    gulong destroy_handler = 0;
    guint release_source = 0;  // the pending release of the view, or 0
#ifdef VQT_TEST_HOOKS
    std::unique_ptr<PageSampler> sampler = PageSampler::from_environment();
#endif

    // Whether the window may be mapped: a new page first shows the state the
    // application replays for it (WINDOW_STATE_DEADLINE).
    bool page_ready = true;       // false from a view's creation until its page shows the state
    bool map_wanted = false;      // asked to show while the page was not ready
    bool present_wanted = false;  // ... and to be presented
    guint state_deadline = 0;     // the deadline of that wait, or 0
    GCancellable* page_check = nullptr;  // the look at the page after the state came, or null

    std::expected<void, std::string> create_view();
    void release_view(bool trim = true);
    void cancel_release();
    void schedule_release();
    void map(bool present);
    void reveal();
    void stop_waiting();

    static gboolean on_release_due(gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->release_source = 0;
        // A window shown meanwhile cancels the release; this is a last check.
        if (self->window && !gtk_widget_get_visible(self->window)) self->release_view();
        return G_SOURCE_REMOVE;
    }

#ifdef VQT_TEST_HOOKS
    static gboolean on_map_event(GtkWidget*, GdkEvent*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        mark_window_step("map-event");
        if (self->sampler) self->sampler->mapped(self->view);
        return FALSE;
    }
#endif

    static gboolean on_state_deadline(gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->state_deadline = 0;
        if (!self->page_ready) {
            std::fprintf(stderr,
                         "kestrum-window: the page did not show the application's state in time; the window is "
                         "shown as it is\n");
            self->reveal();
        }
        return G_SOURCE_REMOVE;
    }

    static void on_page_checked(GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) g_object_unref(value);
        if (error) {
            const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
            g_error_free(error);
            // Cancelled: the view or the whole window is gone, and `data` with it.
            if (cancelled) return;
        }
        // The page has handled what came before (a script error in the look
        // itself does not change that).
        auto* self = static_cast<Impl*>(data);
        g_clear_object(&self->page_check);
        mark_window_step("state-shown");
        self->reveal();
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        bool allow = self->hooks.close_requested ? self->hooks.close_requested() : true;
        return allow ? FALSE : TRUE;
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->cancel_release();
        self->stop_waiting();
        self->window = nullptr;
        if (self->view) {
            g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(self->view), self);
            self->view = nullptr;
#ifdef VQT_TEST_HOOKS
            if (self->sampler) self->sampler->view_gone();
#endif
            if (self->hooks.view_changed) self->hooks.view_changed(false);
            release_context();
        }
        if (self->hooks.destroyed) self->hooks.destroyed();
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer) {
        switch (type) {
            case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
                auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
                WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
                WebKitURIRequest* request = webkit_navigation_action_get_request(action);
                if (has_origin(webkit_uri_request_get_uri(request)))
                    webkit_policy_decision_use(decision);
                else
                    webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
                webkit_policy_decision_ignore(decision);
                return TRUE;
            case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
                auto* resp = WEBKIT_RESPONSE_POLICY_DECISION(decision);
                WebKitURIRequest* request = webkit_response_policy_decision_get_request(resp);
                if (has_origin(webkit_uri_request_get_uri(request)))
                    webkit_policy_decision_use(decision);
                else
                    webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            default:
                webkit_policy_decision_ignore(decision);
                return TRUE;
        }
    }

    static gboolean on_message(WebKitUserContentManager* content, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // Only the current view's page is heard: a released view's is gone.
        if (!self->view || webkit_web_view_get_user_content_manager(self->view) != content ||
            !has_origin(webkit_web_view_get_uri(self->view))) {
            webkit_script_message_reply_return_error_message(reply, "messages are accepted only from the app's pages");
            return TRUE;
        }
        // Bounded in depth like the channel's messages: it is copied and
        // written out on its way to the application.
        nlohmann::ordered_json message;
        if (jsc_value_is_string(value)) {
            gchar* text = jsc_value_to_string(value);
            if (auto parsed = parse_message(text ? text : "")) message = std::move(*parsed);
            g_free(text);
        }
        if (!message.is_object() || !message.contains("kind") || !message["kind"].is_string()) {
            webkit_script_message_reply_return_error_message(reply, "malformed message");
            return TRUE;
        }
        const std::string kind = message["kind"].get<std::string>();
        if (kind == "invoke") {
            if (!message.contains("cmd") || !message["cmd"].is_string()) {
                webkit_script_message_reply_return_error_message(reply, "malformed command: no name");
                return TRUE;
            }
            nlohmann::ordered_json args = message.contains("args") && !message["args"].is_null()
                                              ? message["args"]
                                              : nlohmann::ordered_json::object();
            if (!args.is_object()) {
                webkit_script_message_reply_return_error_message(reply, "malformed command: arguments are not an object");
                return TRUE;
            }
            CommandReply answer(std::make_unique<ScriptReplySink>(reply, jsc_value_get_context(value)));
            if (self->hooks.command)
                self->hooks.command(message["cmd"].get<std::string>(), args, std::move(answer));
            return TRUE;
        }
        if (kind == "emit") {
            if (!message.contains("event") || !message["event"].is_string()) {
                webkit_script_message_reply_return_error_message(reply, "malformed event: no name");
                return TRUE;
            }
            nlohmann::ordered_json payload = message.contains("payload") ? message["payload"] : nlohmann::ordered_json();
            // Answer first: the page's promise does not wait for the handler.
            JSCValue* done = jsc_value_new_null(jsc_value_get_context(value));
            webkit_script_message_reply_return_value(reply, done);
            g_object_unref(done);
            if (self->hooks.page_event) self->hooks.page_event(message["event"].get<std::string>(), payload);
            return TRUE;
        }
        webkit_script_message_reply_return_error_message(reply, "malformed message: unknown kind");
        return TRUE;
    }
};

std::expected<void, std::string> WebWindow::Impl::create_view() {
    if (view) return {};
    if (!window) return std::unexpected(std::string("the window is gone"));
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, MESSAGE_HANDLER, nullptr)) {
        g_object_unref(content);
        return std::unexpected(std::string("cannot register the page's message handler"));
    }
    g_signal_connect(content, "script-message-with-reply-received::kestrum", G_CALLBACK(Impl::on_message), this);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    // The page is a small status panel: drawn by the CPU, it needs no GPU
    // stack (tens of MB in each process of the engine and in this one).
    if (!web_view_policy().keep_alive)
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    GtkWidget* widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", acquire_context(),
                                                "user-content-manager", content, "settings", settings, nullptr));
    g_object_unref(content);
    g_object_unref(settings);
    view = WEBKIT_WEB_VIEW(widget);
    g_signal_connect(widget, "decide-policy", G_CALLBACK(Impl::on_decide_policy), this);
    gtk_container_add(GTK_CONTAINER(window), widget);
    webkit_web_view_load_uri(view, page_uri.c_str());
    gtk_widget_show(widget);
    // A new page: the window waits for it to show the application's state.
    stop_waiting();
    page_ready = false;
    if (hooks.view_changed) hooks.view_changed(true);
    return {};
}

// Maps the window, or, while its page has not shown the application's state,
// has it mapped once the page has (or at the deadline).
void WebWindow::Impl::map(bool present) {
    if (!window) return;
    if (page_ready) {
        if (present)
            gtk_window_present(GTK_WINDOW(window));
        else
            gtk_widget_show(window);
        return;
    }
    map_wanted = true;
    present_wanted = present_wanted || present;
    if (state_deadline == 0) {
        auto deadline = std::clamp<long long>(web_view_policy().state_deadline.count(), 0, G_MAXUINT);
        state_deadline = g_timeout_add(static_cast<guint>(deadline), &Impl::on_state_deadline, this);
    }
}

// The page is ready (or its time is up): the window is mapped if it was asked to.
void WebWindow::Impl::reveal() {
    const bool wanted = map_wanted;
    const bool present = present_wanted;
    stop_waiting();
    page_ready = true;
    if (wanted) map(present);
}

void WebWindow::Impl::stop_waiting() {
    map_wanted = false;
    present_wanted = false;
    if (state_deadline != 0) g_source_remove(state_deadline);
    state_deadline = 0;
    if (page_check) {
        g_cancellable_cancel(page_check);
        g_clear_object(&page_check);
    }
}

// Destroys the view: its page closes and the engine ends the page's web
// process. Command answers still owed to that page go nowhere (each holds its
// own reference to the reply), and events go nowhere until a view exists again.
void WebWindow::Impl::release_view(bool trim) {
    cancel_release();
    stop_waiting();
    if (!view) return;
    GtkWidget* widget = GTK_WIDGET(view);
    // The engine may keep the content manager a while: it must not call back.
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view), this);
    view = nullptr;
#ifdef VQT_TEST_HOOKS
    if (sampler) sampler->view_gone();
#endif
    if (hooks.view_changed) hooks.view_changed(false);
    gtk_widget_destroy(widget);
    release_context();
    // The engine frees part of what the page held a moment later.
    if (trim) g_timeout_add_seconds(HEAP_TRIM_DELAY_S, trim_heap, nullptr);
}

void WebWindow::Impl::cancel_release() {
    if (release_source != 0) {
        g_source_remove(release_source);
        release_source = 0;
    }
}

void WebWindow::Impl::schedule_release() {
    const WebViewPolicy& policy = web_view_policy();
    if (!view || policy.keep_alive || release_source != 0) return;
    auto delay = policy.release_delay.count();
    release_source = g_timeout_add(static_cast<guint>(std::clamp<decltype(delay)>(delay, 0, G_MAXUINT)),
                                   &Impl::on_release_due, this);
}

WebWindow::WebWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebWindow::~WebWindow() {
    // The view first, so that the web context goes with the last one.
    impl_->release_view(false);
    if (impl_->window) {
        g_signal_handler_disconnect(impl_->window, impl_->destroy_handler);
        gtk_widget_destroy(impl_->window);
    }
}

std::expected<std::unique_ptr<WebWindow>, std::string> WebWindow::create(GtkApplication* app, const WindowSpec& spec,
                                                                         WindowHooks hooks) {
    std::string script = bridge_script();
    if (script.empty()) return std::unexpected(std::string("the page bridge is missing from the resources"));

    auto impl = std::make_unique<Impl>();
    impl->hooks = std::move(hooks);
    impl->script = std::move(script);
    impl->page_uri = std::string(UI_ORIGIN) + spec.page;
    Impl* raw = impl.get();

    GtkWidget* window = app ? gtk_application_window_new(app) : gtk_window_new(GTK_WINDOW_TOPLEVEL);
    raw->window = window;
    gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
    GdkGeometry geometry{};
    geometry.min_width = spec.min_width;
    geometry.min_height = spec.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    g_signal_connect(window, "delete-event", G_CALLBACK(Impl::on_delete), raw);
    raw->destroy_handler = g_signal_connect(window, "destroy", G_CALLBACK(Impl::on_destroy), raw);
#ifdef VQT_TEST_HOOKS
    g_signal_connect(window, "map-event", G_CALLBACK(Impl::on_map_event), raw);
#endif
    auto result = std::unique_ptr<WebWindow>(new WebWindow(std::move(impl)));

    // A window created hidden gets its view when it is first shown.
    if (spec.visible || web_view_policy().keep_alive) {
        if (auto created = raw->create_view(); !created) return std::unexpected(created.error());
    }
    // The window exists on the display, unmapped; shown, it is mapped once
    // its page shows the application's state.
    gtk_widget_realize(window);
    if (spec.visible) raw->map(false);
    return result;
}

void WebWindow::show() {
    if (!impl_->window) return;
    impl_->cancel_release();
    // Without a view the window would show empty; a view that cannot be made
    // leaves it so (the page's parts are compiled in, so this does not happen
    // in a sound build).
    (void)impl_->create_view();
    impl_->map(false);
}

void WebWindow::hide() {
    if (!impl_->window) return;
    // No longer asked to show: the page goes on getting its state, and the
    // next show waits for it again.
    Impl& impl = *impl_;
    impl.map_wanted = false;
    impl.present_wanted = false;
    if (impl.state_deadline != 0) g_source_remove(impl.state_deadline);
    impl.state_deadline = 0;
    gtk_widget_hide(impl_->window);
    impl_->schedule_release();
}

void WebWindow::unminimize() {
    if (impl_->window) gtk_window_deiconify(GTK_WINDOW(impl_->window));
}

void WebWindow::focus() {
    if (!impl_->window) return;
    // Presenting a hidden window shows it: give it its page first.
    if (!gtk_widget_get_visible(impl_->window)) {
        impl_->cancel_release();
        (void)impl_->create_view();
    }
    impl_->map(true);
}

void WebWindow::state_delivered() {
    Impl& impl = *impl_;
    if (!impl.view || impl.page_ready || impl.page_check) return;
    // Runs in the page after every event handed to it before (the engine runs
    // these calls in order), so its answer means that the page has handled
    // them. It lays the page out and gives its fonts a moment, so that the
    // first picture after the mapping is the finished page.
    static constexpr std::string_view SETTLE =
        "void document.documentElement.offsetHeight;"
        "await Promise.race([document.fonts.ready, new Promise((resolve) => setTimeout(resolve, 300))]);"
        "return true;";
    impl.page_check = g_cancellable_new();
    webkit_web_view_call_async_javascript_function(impl.view, SETTLE.data(), static_cast<gssize>(SETTLE.size()),
                                                   nullptr, nullptr, nullptr, impl.page_check, &Impl::on_page_checked,
                                                   &impl);
}

bool WebWindow::has_view() const { return impl_->view != nullptr; }

void WebWindow::deliver_event(const std::string& event, const std::string& payload_json) {
    if (!impl_->view) return;
    // A fixed function body; the event and its payload are its arguments.
    static constexpr std::string_view DISPATCH =
        "if (window.__KESTRUM_DISPATCH__) window.__KESTRUM_DISPATCH__(event, JSON.parse(payload));";
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&arguments, "{sv}", "event", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&arguments, "{sv}", "payload", g_variant_new_string(payload_json.c_str()));
    webkit_web_view_call_async_javascript_function(impl_->view, DISPATCH.data(), static_cast<gssize>(DISPATCH.size()),
                                                   g_variant_builder_end(&arguments), nullptr, nullptr, nullptr,
                                                   nullptr, nullptr);
}

}  // namespace vqt::shell::gtk
