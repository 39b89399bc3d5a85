/*
 * Runs the desktop program: a GTK window with a web view whose page comes from embedded files, and
 * the commands that page can call. run starts the application, and its startup signal builds the
 * web context, script handler, view and window in that order. A page message passes the gate, then
 * dispatch sends it to plugin_command or the program's command hook, and a Reply carries the
 * answer back as a JSON envelope. Requests for page files go through serve. Work for the GTK
 * thread is handed over with post, as request_exit and notify do.
 */
#include "desktop/webview/host.h"

#include <glib/gstdio.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <memory>

namespace reelkit::webview {

namespace fs = std::filesystem;

namespace {

// Carries a std::function through GLib's gpointer argument; post allocates it and run_posted frees
// it.
struct Posted {
  std::function<void()> task;
};

gboolean run_posted(gpointer data) {
  std::unique_ptr<Posted> p(static_cast<Posted*>(data));
  p->task();
  // The source must run once only, because the task's box is freed when this function returns.
  return G_SOURCE_REMOVE;
}

// Answers a scheme request from memory. The GLib stream does not copy the bytes, so body moves
// into a heap string that is tied to the stream as object data and deleted with it; the stream's
// own destroy callback is therefore empty. headers may be null; otherwise the response takes
// ownership and the caller must not free them.
void finish_with(WebKitURISchemeRequest* request, int status, const char* reason, std::string body,
                 const std::string& type, SoupMessageHeaders* headers) {
  auto* held = new std::string(std::move(body));
  GInputStream* stream = g_memory_input_stream_new_from_data(held->data(), static_cast<gssize>(held->size()),
                                                             [](gpointer) {});
  g_object_set_data_full(G_OBJECT(stream), "rk-body", held, [](gpointer p) { delete static_cast<std::string*>(p); });
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(held->size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  if (headers) webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// A missing key and a value of another type both give the fallback, so {"title": 5} does not read
// as "5".
std::string text_of(const json& args, const char* key, const std::string& fallback = "") {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Tauri-style plug-in calls carry their settings either as {options: {...}} or flat.
json options_of(const json& args) {
  if (args.is_object()) {
    auto it = args.find("options");
    if (it != args.end() && it->is_object()) return *it;
    return args;
  }
  return json::object();
}

std::optional<std::string> decode_data_url_png(const std::string& url) {
  auto comma = url.find(',');
  // In "data:image/png;base64,AAAA" the marker stands before the first comma and the part after it
  // is decoded. A missing marker gives npos, which is greater than the comma's position, so one
  // comparison refuses both a missing and a misplaced marker. The image type itself is not
  // checked.
  if (url.rfind("data:", 0) != 0 || comma == std::string::npos || url.find(";base64") > comma) return std::nullopt;
  gsize len = 0;
  guchar* raw = g_base64_decode(url.c_str() + comma + 1, &len);
  std::string out(reinterpret_cast<char*>(raw), len);
  g_free(raw);
  return out;
}

// Returns a reference that the caller must release, or null when the bytes do not decode. The
// loader owns the picture, so an extra reference is taken before the loader goes.
GdkPixbuf* pixbuf_from_bytes(const std::string& bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf) g_object_ref(pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

// Kept as object data on the window, so that the drag-data-get handler can read the URIs after the
// start_drag command has returned.
struct DragState {
  std::vector<std::string> uris;
};

}  // namespace

Host::Host(HostConfig config, Platform platform) : config_(std::move(config)), platform_(std::move(platform)) {}

Host::~Host() {
  if (app_) g_object_unref(app_);
  // Set only when startup made its own context; WebKit's shared default context is not owned here.
  if (own_context_) g_object_unref(own_context_);
  if (!icon_file_.empty()) {
    std::error_code ec;
    fs::remove(icon_file_, ec);
  }
}

// Blocks until the application ends and returns the exit code. 101 marks a failed start, either no
// application object or an error from the setup hook; otherwise a nonzero GLib status comes before
// the code given to request_exit.
int Host::run(int argc, char** argv, HostHooks hooks) {
  hooks_ = std::move(hooks);
  for (int i = 0; i < argc; ++i) args_.emplace_back(argv[i]);
  // With this flag, a second launch under the same identifier sends its arguments to the running
  // instance, where the command-line signal fires.
  app_ = gtk_application_new(config_.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  if (!app_) return 101;
  g_signal_connect(app_, "startup", G_CALLBACK(+[](GtkApplication* app, gpointer self) {
                     static_cast<Host*>(self)->startup(app);
                   }),
                   this);
  g_signal_connect(app_, "command-line", G_CALLBACK(+[](GApplication*, GApplicationCommandLine* line, gpointer self) {
                     auto* host = static_cast<Host*>(self);
                     // The first launch's own command line arrives here too; it is already in
                     // args_, so only a remote one goes to the hook.
                     if (!g_application_command_line_get_is_remote(line)) return 0;
                     int n = 0;
                     gchar** argv = g_application_command_line_get_arguments(line, &n);
                     std::vector<std::string> later(argv, argv + n);
                     g_strfreev(argv);
                     const gchar* cwd = g_application_command_line_get_cwd(line);
                     if (host->hooks_.second_instance) host->hooks_.second_instance(later, cwd ? cwd : "");
                     return 0;
                   }),
                   this);
  if (hooks_.prepare) hooks_.prepare(app_);
  int status = g_application_run(G_APPLICATION(app_), argc, argv);
  // startup runs inside g_application_run and has no return value, so it leaves its error text in
  // this field.
  if (startup_error_) {
    std::cerr << *startup_error_ << "\n";
    return 101;
  }
  if (status != 0) return status;
  return exit_code_.load();
}

void Host::write_icon_file() {
  if (config_.icon_png.empty()) return;
  const gchar* runtime = g_get_user_runtime_dir();
  // The process id keeps two processes from sharing a folder: identifier app and process 412 give
  // app-412/tray-icon.png.
  fs::path folder = fs::path(runtime ? runtime : g_get_tmp_dir()) / (config_.identifier + "-" + std::to_string(getpid()));
  std::error_code ec;
  fs::create_directories(folder, ec);
  fs::path file = folder / "tray-icon.png";
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(config_.icon_png.data(), static_cast<std::streamsize>(config_.icon_png.size()));
  // The path stays empty when the stream is in error, and the destructor reads an empty path as
  // nothing to remove.
  if (out) icon_file_ = file;
}

// Builds the web view and window when GLib starts the first instance. The scheme, page script and
// message handler are set up before the page loads, so that the first document can be served and
// finds its interface.
void Host::startup(GtkApplication* app) {
  started_ = true;
  // The hold keeps the main loop alive without depending on a window; g_application_quit ends the
  // loop in spite of it.
  g_application_hold(G_APPLICATION(app));
  write_icon_file();

  WebKitWebContext* context = webkit_web_context_get_default();
  if (!config_.profile_folder.empty()) {
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", (config_.profile_folder / "data").c_str(), "base-cache-directory",
        (config_.profile_folder / "cache").c_str(), nullptr);
    context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    own_context_ = context;
  }
  webkit_web_context_register_uri_scheme(
      context, config_.scheme.c_str(),
      +[](WebKitURISchemeRequest* request, gpointer self) { static_cast<Host*>(self)->serve(request); }, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, config_.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, config_.scheme.c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Injected at document start, before the page's own scripts run, and only in the top frame, so
  // subframes do not get the interface.
  WebKitUserScript* script =
      webkit_user_script_new(bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "rkipc", nullptr);
  // The detail after the colons must equal the handler name registered above, or the signal does
  // not arrive.
  g_signal_connect(content, "script-message-with-reply-received::rkipc",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self) -> gboolean {
                     auto* host = static_cast<Host*>(self);
                     JSCContext* js = jsc_value_get_context(value);
                     // The answer can come after this handler has returned, for example when a
                     // dialog closes, so the JavaScript context and the reply are referenced here.
                     // The callback below releases both, so it must run once per message.
                     g_object_ref(js);
                     webkit_script_message_reply_ref(reply);
                     Reply answer([js, reply](bool ok, const json& v) {
                       json envelope = ok ? json{{"ok", true}, {"value", v}} : json{{"ok", false}, {"error", v}};
                       // File names and error texts may hold invalid UTF-8. With replace such
                       // bytes become the replacement character, where the default mode would
                       // throw.
                       std::string text = envelope.dump(-1, ' ', false, json::error_handler_t::replace);
                       JSCValue* result = jsc_value_new_string(js, text.c_str());
                       webkit_script_message_reply_return_value(reply, result);
                       g_object_unref(result);
                       webkit_script_message_reply_unref(reply);
                       g_object_unref(js);
                     });
                     std::string name;
                     json args = json::object();
                     if (jsc_value_is_string(value)) {
                       gchar* raw = jsc_value_to_string(value);
                       // Parsing without exceptions turns bad JSON into a discarded value, which
                       // is not an object, so name stays empty and the message is refused below.
                       json message = json::parse(raw, nullptr, false);
                       g_free(raw);
                       if (message.is_object()) {
                         name = text_of(message, "cmd");
                         if (message.contains("args")) args = message["args"];
                       }
                     }
                     if (name.empty()) {
                       answer.fail("malformed command message");
                       return TRUE;
                     }
                     // local_content is read for each call, so a view that has moved to a foreign
                     // page loses its commands.
                     if (auto refused = host->config_.gate->decide(name, host->config_.window.label, host->local_content())) {
                       answer.fail(*refused);
                       return TRUE;
                     }
                     // Replies of asynchronous commands (dialogs) are kept alive by the command.
                     auto shared = std::make_shared<Reply>(std::move(answer));
                     host->dispatch(name, args, *shared);
                     // TRUE tells WebKit that the reply is taken care of, even if it is sent
                     // later.
                     return TRUE;
                   }),
                   this);

  // The context and the content manager are construct-only properties and cannot be set on the
  // view afterwards.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  GdkRGBA background{};
  if (!config_.window.background.empty() && gdk_rgba_parse(&background, config_.window.background.c_str()))
    webkit_web_view_set_background_color(view_, &background);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_application_add_window(app, window_);
  gtk_window_set_title(window_, config_.window.title.c_str());
  gtk_window_set_default_size(window_, config_.window.width, config_.window.height);
  GdkGeometry hints{};
  hints.min_width = config_.window.min_width;
  hints.min_height = config_.window.min_height;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (!config_.icon_png.empty()) {
    if (GdkPixbuf* icon = pixbuf_from_bytes(config_.icon_png)) {
      gtk_window_set_icon(window_, icon);
      g_object_unref(icon);
    }
  }
  // Closing only hides: the program lives on in the tray.
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                     gtk_widget_hide(w);
                     // TRUE stops the default handler, which would destroy the window and the view
                     // in it.
                     return TRUE;
                   }),
                   nullptr);
  // Files dropped on the window are the host's: left to the web view, a dropped file would
  // replace the page with itself. Drops of text within the page still reach it.
  g_signal_connect(view_, "drag-drop",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) -> gboolean {
                     for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
                       gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(t->data));
                       bool files = g_strcmp0(name, "text/uri-list") == 0;
                       g_free(name);
                       if (files) {
                         // Success and delete are both FALSE, telling the source that nothing was
                         // taken; TRUE then keeps the web view's own handler from seeing the drop.
                         gtk_drag_finish(context, FALSE, FALSE, time);
                         return TRUE;
                       }
                     }
                     return FALSE;
                   }),
                   nullptr);
  // The web view's own menu on a right-click is a browser's (Back, Forward, Stop, Reload):
  // Reload throws the panel away with the user's place in it. Only editing is offered, and
  // only where there is something to edit or copy: a text field or a selection.
  g_signal_connect(view_, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                                  gpointer) -> gboolean {
                     // TRUE means no menu is shown, here and at the end when filtering leaves no
                     // item.
                     if (!webkit_hit_test_result_context_is_editable(hit) &&
                         !webkit_hit_test_result_context_is_selection(hit))
                       return TRUE;
                     // Collected first and removed afterwards, because removing an item changes
                     // the list being walked.
                     std::vector<WebKitContextMenuItem*> others;
                     for (GList* i = webkit_context_menu_get_items(menu); i; i = i->next) {
                       auto* item = WEBKIT_CONTEXT_MENU_ITEM(i->data);
                       switch (webkit_context_menu_item_get_stock_action(item)) {
                         case WEBKIT_CONTEXT_MENU_ACTION_CUT:
                         case WEBKIT_CONTEXT_MENU_ACTION_COPY:
                         case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
                         case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
                         case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
                         case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
                           break;
                         default:
                           others.push_back(item);
                       }
                     }
                     for (WebKitContextMenuItem* item : others) webkit_context_menu_remove(menu, item);
                     return webkit_context_menu_get_n_items(menu) == 0;
                   }),
                   nullptr);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // local_content and serve test for the same scheme and host, so the three must be changed
  // together.
  std::string start = config_.scheme + "://localhost/" + config_.start_page;
  webkit_web_view_load_uri(view_, start.c_str());
  gtk_widget_show(GTK_WIDGET(view_));
  if (config_.window.visible) gtk_window_present(window_);

  // The window and view exist by now, so the hook can use them. An error is kept for run to print,
  // and the quit makes run return.
  if (hooks_.setup) {
    if (auto error = hooks_.setup()) {
      startup_error_ = *error;
      g_application_quit(G_APPLICATION(app));
    }
  }
}

bool Host::local_content() const {
  if (!view_) return false;
  const gchar* uri = webkit_web_view_get_uri(view_);
  // The trailing slash matters: without it, a longer host name that merely begins with localhost
  // would match too.
  std::string own = config_.scheme + "://localhost/";
  return uri && std::string(uri).rfind(own, 0) == 0;
}

void Host::serve(WebKitURISchemeRequest* request) {
  const gchar* uri = webkit_uri_scheme_request_get_uri(request);
  std::string own = config_.scheme + "://localhost/";
  const gchar* raw_path = webkit_uri_scheme_request_get_path(request);
  // An empty path and "/" both lead to the start page. The asset table's paths carry the leading
  // slash, so one is put before the configured name.
  std::string path = raw_path && *raw_path ? raw_path : "/";
  if (path == "/") path = "/" + config_.start_page;
  // A request for another host under the scheme is treated like an unknown path and gets the 404.
  const Asset* asset = (uri && std::string(uri).rfind(own, 0) == 0 && config_.assets) ? config_.assets->find(path) : nullptr;
  if (!asset) {
    finish_with(request, 404, "Not Found", "not found", "text/plain", nullptr);
    return;
  }
  auto body = decompress(*asset);
  if (!body) {
    finish_with(request, 500, "Internal Server Error", "damaged page file", "text/plain", nullptr);
    return;
  }
  std::string type = content_type_for(path);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Only HTML answers carry the policy; the browser applies a document's policy to what that
  // document loads.
  if (type == "text/html") soup_message_headers_append(headers, "Content-Security-Policy", config_.content_policy.c_str());
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  finish_with(request, 200, "OK", std::move(*body), type, headers);
}

// Showing undoes a hide and deiconifying undoes a minimize; presenting then raises the window and
// asks for focus.
void Host::show_main_window() {
  if (!window_) return;
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_deiconify(window_);
  gtk_window_present(window_);
}

void Host::hide_main_window() {
  if (window_) gtk_widget_hide(GTK_WIDGET(window_));
}

// Runs the task on the thread of the default main context. A caller on the thread that owns that
// context has it run at once, before post returns; from another thread, while the main loop runs,
// it is queued. A caller must therefore not hold a lock that the task takes.
void Host::post(std::function<void()> task) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted, new Posted{std::move(task)}, nullptr);
}

void Host::request_exit(int code) {
  // Stored before the quit is posted, so that run finds the code once the main loop has ended.
  exit_code_ = code;
  post([this] {
    if (window_) gtk_widget_hide(GTK_WIDGET(window_));
    if (app_) g_application_quit(G_APPLICATION(app_));
  });
}

void Host::notify(const std::string& title, const std::string& body) {
  // The strings are captured by value because the task can run after the caller's own are gone.
  // The message box is the fallback when the notifier returns false, and it does not block.
  post([this, title, body] {
    if (platform_.notifier->notify(title, body) || !window_) return;
    show_main_window();
    GtkWidget* box = gtk_message_dialog_new(window_, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                                            GTK_BUTTONS_CLOSE, "%s", title.c_str());
    if (!body.empty()) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box), "%s", body.c_str());
    gtk_window_set_title(GTK_WINDOW(box), config_.product_name.c_str());
    g_signal_connect(box, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(box);
  });
}

// A page call waits until its reply is answered, so a command that nobody takes is failed here. A
// handler returns true when it has taken the command, even if it failed it or will answer later.
void Host::dispatch(const std::string& name, const json& args, Reply& reply) {
  if (name.rfind("plugin:", 0) == 0) {
    if (!plugin_command(name, args, reply)) reply.fail("Command " + name + " not found");
    return;
  }
  if (!hooks_.commands || !hooks_.commands(name, args, reply)) reply.fail("Command " + name + " not found");
}

// Returns true once a command is taken. In the form "return reply.ok(x), true" the comma operator
// answers first and then returns true. GTK is called directly, without post, so this must run on
// the main thread, as it does from the script message signal.
bool Host::plugin_command(const std::string& name, const json& args, Reply& reply) {
  if (name == "plugin:app|name") return reply.ok(config_.product_name), true;
  if (name == "plugin:app|version") return reply.ok(config_.version), true;
  if (name == "plugin:app|identifier") return reply.ok(config_.identifier), true;
  if (name == "plugin:window|title") return reply.ok(config_.window.title), true;
  if (name == "plugin:window|is_visible") return reply.ok(window_ && gtk_widget_get_visible(GTK_WIDGET(window_))), true;
  if (name == "plugin:window|is_maximized") return reply.ok(window_ && gtk_window_is_maximized(window_)), true;
  if (name == "plugin:window|is_focused") return reply.ok(window_ && gtk_window_is_active(window_)), true;
  if (name == "plugin:window|internal_toggle_maximize") {
    if (window_) gtk_window_is_maximized(window_) ? gtk_window_unmaximize(window_) : gtk_window_maximize(window_);
    return reply.ok(nullptr), true;
  }
  if (name == "plugin:notification|is_permission_granted") return reply.ok(true), true;
  if (name == "plugin:notification|request_permission" || name == "plugin:notification|permission_state")
    return reply.ok("granted"), true;
  if (name == "plugin:notification|notify") {
    json o = options_of(args);
    platform_.notifier->notify(text_of(o, "title"), text_of(o, "body"));
    return reply.ok(nullptr), true;
  }
  if (name == "plugin:event|listen" || name == "plugin:event|unlisten" || name == "plugin:event|emit" ||
      name == "plugin:event|emit_to") {
    // Ids count up for the life of the process, 1, 2, 3, so they do not start again when the page
    // reloads; the other event calls answer null.
    static int next_listener = 1;
    return reply.ok(name == "plugin:event|listen" ? json(next_listener++) : json(nullptr)), true;
  }
  if (name == "plugin:dialog|open" || name == "plugin:dialog|save") {
    json o = options_of(args);
    bool save = name == "plugin:dialog|save";
    bool directory = o.value("directory", false) == true;
    bool multiple = o.value("multiple", false) == true;
    std::string title = text_of(o, "title", save ? "Save" : directory ? "Choose a folder" : "Choose files");
    GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(title.c_str(), window_, action, save ? "_Save" : "_Open", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, multiple && !save);
    if (o.contains("filters") && o["filters"].is_array()) {
      for (const auto& f : o["filters"]) {
        if (!f.is_object()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, text_of(f, "name").c_str());
        if (f.contains("extensions") && f["extensions"].is_array())
          for (const auto& e : f["extensions"])
            if (e.is_string()) {
              std::string ext = e.get<std::string>();
              std::string pattern = "*.";
              for (char c : ext) {
                // A case-blind pattern: [mM][pP]4.
                if (g_ascii_isalpha(c))
                  pattern += std::string("[") + g_ascii_tolower(c) + g_ascii_toupper(c) + "]";
                else
                  pattern += c;
              }
              gtk_file_filter_add_pattern(filter, pattern.c_str());
            }
        // The chooser takes over the filter's floating reference, so there is no unref here.
        gtk_file_chooser_add_filter(chooser, filter);
      }
    }
    struct Pending {
      std::shared_ptr<Reply> reply;
      bool multiple;
    };
    // The reply is moved out because the answer comes after this function has returned; the
    // caller's object must not be used to answer afterwards. The response handler deletes this
    // box.
    auto* pending = new Pending{std::make_shared<Reply>(std::move(reply)), multiple && !save};
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                       std::unique_ptr<Pending> p(static_cast<Pending*>(data));
                       // Cancelling leaves the answer null, sent as a success and not as an error.
                       // On acceptance, a multiple choice gives a list even for one file, ["/a"],
                       // while a single choice gives "/a".
                       json answer = nullptr;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                         json list = json::array();
                         for (GSList* it = files; it; it = it->next) {
                           list.push_back(static_cast<char*>(it->data));
                           g_free(it->data);
                         }
                         g_slist_free(files);
                         if (p->multiple)
                           answer = list;
                         else if (!list.empty())
                           answer = list[0];
                       }
                       p->reply->ok(answer);
                       // GTK keeps no reference of its own to a native dialog, so the one from its
                       // creation is held until this point.
                       g_object_unref(d);
                     }),
                     pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    return true;
  }
  if (name == "plugin:dialog|message") {
    std::string message = text_of(args, "message");
    std::string buttons = text_of(args, "buttons", "Ok");
    // A buttons text other than these two gives a single OK button.
    GtkButtonsType type = buttons == "YesNo" ? GTK_BUTTONS_YES_NO : buttons == "OkCancel" ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK;
    GtkWidget* dialog = gtk_message_dialog_new(window_, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, type, "%s", message.c_str());
    std::string title = text_of(args, "title");
    if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    auto* pending = new std::shared_ptr<Reply>(std::make_shared<Reply>(std::move(reply)));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                       // OK and Yes answer true; No, Cancel and closing the dialog answer false.
                       std::unique_ptr<std::shared_ptr<Reply>> p(static_cast<std::shared_ptr<Reply>*>(data));
                       (*p)->ok(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
                       gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     pending);
    gtk_widget_show(dialog);
    return true;
  }
  if (name == "plugin:drag|start_drag") {
    std::vector<std::string> uris;
    if (args.contains("item") && args["item"].is_array())
      for (const auto& p : args["item"])
        if (p.is_string()) {
          // A relative path has no file URI and gives null, so that item is skipped; g_free
          // accepts null.
          gchar* uri = g_filename_to_uri(p.get<std::string>().c_str(), nullptr, nullptr);
          if (uri) uris.emplace_back(uri);
          g_free(uri);
        }
    if (uris.empty() || !window_) return reply.fail("nothing to drag"), true;
    auto* state = static_cast<DragState*>(g_object_get_data(G_OBJECT(window_), "rk-drag"));
    // The state and its handler are made once per window and reused: connecting on every drag
    // would run the handler several times for one request.
    if (!state) {
      state = new DragState;
      g_object_set_data_full(G_OBJECT(window_), "rk-drag", state, [](gpointer p) { delete static_cast<DragState*>(p); });
      g_signal_connect(window_, "drag-data-get",
                       G_CALLBACK(+[](GtkWidget* w, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
                         auto* s = static_cast<DragState*>(g_object_get_data(G_OBJECT(w), "rk-drag"));
                         std::vector<gchar*> list;
                         for (auto& u : s->uris) list.push_back(u.data());
                         // GTK reads the array up to a null pointer. The strings still belong to
                         // the state and are not freed here.
                         list.push_back(nullptr);
                         gtk_selection_data_set_uris(data, list.data());
                       }),
                       nullptr);
    }
    // Set before the drag begins, because the handler reads the URIs later, when a drop target
    // asks for them.
    state->uris = uris;
    GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_uri_targets(targets, 0);
    // This can be null, since a script message is not itself an input event. The coordinates -1,
    // -1 let GTK take the start position from the event or the pointer, and 1 is the left button.
    GdkEvent* event = gtk_get_current_event();
    GdkDragContext* drag =
        gtk_drag_begin_with_coordinates(GTK_WIDGET(window_), targets, GDK_ACTION_COPY, 1, event, -1, -1);
    if (event) gdk_event_free(event);
    gtk_target_list_unref(targets);
    if (!drag) return reply.fail("the drag could not start"), true;
    // The drag picture comes as "icon" or "image": a PNG data URL.
    std::string picture = text_of(args, "icon", text_of(args, "image"));
    if (!picture.empty()) {
      // A picture that does not decode leaves GTK's default drag icon, and the drag still counts
      // as started.
      if (auto png = decode_data_url_png(picture)) {
        if (GdkPixbuf* icon = pixbuf_from_bytes(*png)) {
          gtk_drag_set_icon_pixbuf(drag, icon, 0, 0);
          g_object_unref(icon);
        }
      }
    }
    return reply.ok(nullptr), true;
  }
  // Catches a plug-in command that passed the gate but matched nothing above, and gives it its own
  // error text; the final false is reached only by names without the prefix.
  if (name.rfind("plugin:", 0) == 0) return reply.fail("Command " + name + " is not available in this desktop shell"), true;
  return false;
}

}  // namespace reelkit::webview
