/*
 * Shows the app's pages in a GTK window and carries commands and events between them and the
 * program. A command starts in the page's `invoke`, crosses as a DOM event into a separate script
 * world, and arrives in `receive`, which checks it and hands it on with a CommandReply; the answer
 * is queued to the main loop and travels the same way back to settle the page's promise. Events go
 * one way, as script run in the page. GTK and WebKit hold plain pointers to the window's Impl, so
 * its destructor has to detach them all. The toolkit and the URI scheme must be ready before a
 * view is made.
 */
#include <JavaScriptCore/JavaScript.h>
#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <mutex>
#include <set>
#include <span>

#include "lumaro/base/json.h"
#include "lumaro/platform/web_view.h"

namespace lumaro::platform::web_view {
namespace {

// The channel script, the handler registration and the signal name in `create` all use this name
// and have to agree.
constexpr const char* MESSAGE_HANDLER = "lumaro";
// Under this key the view carries a pointer to its Impl, which is how a scheme request finds its
// window.
constexpr const char* WINDOW_KEY = "lumaro-web-view";
// The property of `window` that the core script defines and `emit` calls.
constexpr std::string_view DELIVER = "__LUMARO_SHELL_EVENT__";
// The core script sends these two names and `receive` compares against them, so both sides have to
// come from the same constants.
constexpr std::string_view LISTEN = "plugin:event|listen";
constexpr std::string_view UNLISTEN = "plugin:event|unlisten";
// The script world of the channel to the shell, and the page events that carry its traffic.
constexpr const char* CHANNEL_WORLD = "lumaro-shell";
// Script worlds do not share their variables but do share the document, so DOM events are the
// bridge between the page and the channel.
constexpr std::string_view REQUEST_EVENT = "lumaro-shell-request";
constexpr std::string_view REPLY_EVENT = "lumaro-shell-reply";

// Gives a quoted JSON string, which also serves as a JavaScript literal in the scripts built
// below.
std::string json_string(std::string_view text) {
  std::string out;
  if (!base::append_json_string(out, text)) {
    // Not UTF-8: keep the valid part readable rather than dropping the text.
    std::string cleaned;
    for (const unsigned char c : text) cleaned.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    // Starts over, so that nothing the failed attempt may have written stays in front.
    out.clear();
    (void)base::append_json_string(out, cleaned);
  }
  return out;
}

// Replaces each name in `s` by its value, in the order given.
std::string fill_in(std::string s, std::span<const std::pair<std::string_view, std::string>> names) {
  // Names are replaced as plain text wherever they occur, also inside values put in earlier. A
  // value must therefore not contain a name that comes later in the list.
  for (const auto& [name, value] : names) {
    for (std::size_t at = 0; (at = s.find(name, at)) != std::string::npos;) {
      s.replace(at, name.size(), value);
      // Goes on behind the inserted value, so a value that contains its own name does not loop for
      // ever.
      at += value.size();
    }
  }
  return s;
}

// The channel to the shell, in a script world of its own in every frame, so that no page script
// reaches the message handler. It forwards the requests of its frame's page (a JSON text in a
// REQUEST event) with the frame's own origin ("null" in a sandbox; the page cannot change what
// this world reads), and hands
// each answer back in a REPLY event.
std::string channel_script() {
  // Built once, since it depends on constants only. The request's id never goes to the shell: the
  // closure around each post keeps it and puts it on the answer. A failed post is wrapped as
  // {"error": ...}, the same form the shell uses, so the page has one kind of answer to unpack.
  static const std::string s = fill_in(R"js((function () {
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers[CHANNEL];
  if (!handler || typeof handler.postMessage !== "function") return;
  var post = handler.postMessage.bind(handler);
  function reply(id, text) {
    document.dispatchEvent(new CustomEvent(REPLY, { detail: JSON.stringify({ id: id, text: text }) }));
  }
  document.addEventListener(REQUEST, function (event) {
    if (typeof event.detail !== "string") return;
    var request;
    try { request = JSON.parse(event.detail); } catch (error) { return; }
    if (!request || typeof request !== "object") return;
    var message = JSON.stringify({ origin: self.origin, cmd: request.cmd, args: request.args });
    post(message).then(function (text) { reply(request.id, text); },
                       function (error) { reply(request.id, JSON.stringify({ error: String(error) })); });
  });
})();)js", std::initializer_list<std::pair<std::string_view, std::string>>{
      {"CHANNEL", json_string(MESSAGE_HANDLER)}, {"REQUEST", json_string(REQUEST_EVENT)},
      {"REPLY", json_string(REPLY_EVENT)}});
  return s;
}

// The global API and the event entry point. Runs before any page script and only on the app's
// origin in the top frame (WebKit's allow lists take no custom schemes, so the script checks the
// origin itself); it keeps its own references to what it uses, so that a page replacing them
// cannot redirect its calls.
std::string core_script(const WebViewOptions& options) {
  // Values go in as quoted literals, so with the defaults the first test reads location.protocol
  // !== "lumaro" + ":". In the script, `invoke` files its resolver under a fresh id before it
  // sends the request, and the reply with that id settles it; unknown ids are ignored. `listen`
  // stores the handler only once the shell has answered with a listener id. The function it
  // returns removes the handler locally before telling the shell, so delivery stops at once and a
  // second call does nothing.
  const std::pair<std::string_view, std::string> names[] = {
      {"SCHEME", json_string(options.scheme)},    {"HOST", json_string(options.host)},
      {"REQUEST", json_string(REQUEST_EVENT)},    {"REPLY", json_string(REPLY_EVENT)},
      {"UNLISTEN", json_string(UNLISTEN)},        {"LISTEN", json_string(LISTEN)},
      {"DELIVER", json_string(DELIVER)},          {"GLOBAL", json_string(options.global_name)},
  };
  // UNLISTEN goes before LISTEN, which it contains.
  return fill_in(R"js((function () {
  if (location.protocol !== SCHEME + ":" || location.host !== HOST) return;
  var doc = document;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var Custom = CustomEvent;
  var parse = JSON.parse;
  var stringify = JSON.stringify;
  var pending = new Map();
  var nextRequest = 1;
  var listeners = new Map();
  doc.addEventListener(REPLY, function (event) {
    if (typeof event.detail !== "string") return;
    var reply = parse(event.detail);
    var settle = pending.get(reply.id);
    if (!settle) return;
    pending.delete(reply.id);
    settle(reply.text);
  });
  function invoke(command, args) {
    var id = nextRequest++;
    var request;
    try {
      request = stringify({ id: id, cmd: String(command), args: args === undefined || args === null ? {} : args });
    } catch (error) {
      return Promise.reject(String(error));
    }
    return new Promise(function (resolve) {
      pending.set(id, resolve);
      dispatch.call(doc, new Custom(REQUEST, { detail: request }));
    }).then(function (text) {
      var answer = parse(text);
      if (Object.prototype.hasOwnProperty.call(answer, "error")) throw answer.error;
      return answer.ok;
    });
  }
  function listen(event, handler) {
    return invoke(LISTEN, { event: String(event) }).then(function (id) {
      listeners.set(id, { event: String(event), handler: handler });
      return function () {
        if (!listeners.delete(id)) return;
        invoke(UNLISTEN, { event: String(event), eventId: id }).catch(function () {});
      };
    });
  }
  Object.defineProperty(window, DELIVER, { value: function (event, payloadText) {
    var payload;
    try { payload = parse(payloadText); } catch (error) { console.error("bad event payload", error); return; }
    listeners.forEach(function (entry, id) {
      if (entry.event !== event) return;
      try { entry.handler({ event: event, id: id, payload: payload }); } catch (error) { console.error(error); }
    });
  } });
  Object.defineProperty(window, GLOBAL, { enumerable: true, value: {
    core: Object.freeze({ invoke: invoke }),
    event: Object.freeze({ listen: listen })
  } });
})();)js", names);
}

// Carries a std::function through GLib's untyped data pointer.
struct Posted {
  std::function<void()> fn;
};

// Takes ownership of the posted function and frees it after this one run; G_SOURCE_REMOVE keeps
// the loop from calling again with the freed pointer.
gboolean run_posted(gpointer data) {
  std::unique_ptr<Posted> posted(static_cast<Posted*>(data));
  posted->fn();
  return G_SOURCE_REMOVE;
}

// One context for the whole process, so the scheme and the languages set on it hold for all
// windows. Being ephemeral, it keeps no website data on disk.
WebKitWebContext* shared_context() {
  static WebKitWebContext* context = webkit_web_context_new_ephemeral();
  return context;
}

}  // namespace

void post_to_main_loop(std::function<void()> fn) {
  // All posts share one priority, and GLib runs sources of equal priority in the order they were
  // added; the order of replies and events rests on that. Even a call from the main thread is
  // queued and does not run inside the caller.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new Posted{std::move(fn)}, nullptr);
}

std::expected<void, WebViewError> init_web_view_toolkit() {
  // Tried once; a failure is remembered, and later calls report it without trying again.
  static const bool ok = gtk_init_check(nullptr, nullptr);
  if (!ok) return std::unexpected(WebViewError{"cannot open the display for the window"});
  return {};
}

// ---- replies ----------------------------------------------------------------------------------

struct CommandReply::State {
  WebKitScriptMessageReply* reply = nullptr;  // one reference, released on the main thread
  JSCContext* context = nullptr;              // one reference, likewise
  // Swapped atomically in `answer`, so when two threads answer at once exactly one of them goes on
  // to use the pointers above.
  std::atomic<bool> answered{false};
};

CommandReply::CommandReply(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The moved-from reply is left without state, so its destructor rejects nothing.
CommandReply::CommandReply(CommandReply&&) noexcept = default;
CommandReply& CommandReply::operator=(CommandReply&& other) noexcept {
  if (this != &other) {
    // The call held so far would otherwise lose its state with no answer. If it was answered
    // already, this does nothing.
    if (state_) reject("the command gave no answer");
    state_ = std::move(other.state_);
  }
  return *this;
}
CommandReply::~CommandReply() {
  if (state_) reject("the command gave no answer");
}

void CommandReply::resolve(std::string json) {
  // The text is pasted into the envelope unquoted, so it has to be valid JSON by itself, or the
  // page could not parse the whole. "[1,2]" becomes {"ok":[1,2]}.
  if (!base::parse_json(json)) {
    reject("the command gave an answer that is not JSON");
    return;
  }
  answer("{\"ok\":" + json + "}");
}

void CommandReply::reject(std::string text) { answer("{\"error\":" + json_string(text) + "}"); }

void CommandReply::answer(std::string envelope) {
  // The first test covers a moved-from reply, the second a repeated answer.
  if (!state_ || state_->answered.exchange(true)) return;
  // Both references pass to the queued function, which releases them after use on the main thread.
  // They travel as plain pointers because a std::function must be copyable.
  WebKitScriptMessageReply* reply = std::exchange(state_->reply, nullptr);
  JSCContext* context = std::exchange(state_->context, nullptr);
  post_to_main_loop([reply, context, envelope = std::move(envelope)] {
    JSCValue* value = jsc_value_new_string(context, envelope.c_str());
    // Failures too are returned as an ordinary value; the page tells them apart by the "error"
    // key.
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  });
}

// ---- the window -------------------------------------------------------------------------------

struct WebViewWindow::Impl {
  WebViewOptions options;
  // Created last in `create`, so it is null when that fails early.
  GtkWidget* window = nullptr;
  // Held by the window as its child and without a reference of its own here, so it is usable only
  // while the window exists.
  WebKitWebView* view = nullptr;
  // One reference, released last in the destructor.
  WebKitUserContentManager* content = nullptr;
  // Listener ids count up and are not reused within a window.
  std::uint64_t next_listener = 1;

  // Handlers go first, because destroying the window can still emit signals that would reach a
  // half-destroyed object. Clearing the key makes a late scheme request find no window instead of
  // a stale pointer. The null checks matter when `create` gives up before the view and window
  // exist.
  ~Impl() {
    if (content) g_signal_handlers_disconnect_by_data(content, this);
    if (view) {
      g_signal_handlers_disconnect_by_data(view, this);
      g_object_set_data(G_OBJECT(view), WINDOW_KEY, nullptr);
    }
    if (window) {
      g_signal_handlers_disconnect_by_data(window, this);
      gtk_widget_destroy(window);
    }
    if (content) g_object_unref(content);
  }

  std::string app_origin() const { return options.scheme + "://" + options.host; }

  bool is_app_uri(std::string_view uri) const {
    const std::string prefix = app_origin();
    if (!uri.starts_with(prefix)) return false;
    return uri.size() == prefix.size() || std::string_view("/?#").find(uri[prefix.size()]) != std::string_view::npos;
  }

  std::string app_uri(std::string_view path) const {
    std::string uri = options.scheme + "://" + options.host;
    if (!path.starts_with('/')) uri += '/';
    return uri + std::string(path);
  }

  void serve(WebKitURISchemeRequest* request) {
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    // A request stays open until it is finished, so this refusal has to complete it with an error
    // too.
    if (!is_app_uri(uri) || !options.serve) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not an address of the app");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    std::string path = uri.substr(options.scheme.size() + 3 + options.host.size());
    if (path.empty() || path.front() != '/') path.insert(0, "/");
    WebAnswer answer = options.serve(path);
    const gsize size = answer.body.size();
    // Copies the body, because WebKit may read the stream after `answer` is gone.
    GBytes* bytes = g_bytes_new(answer.body.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    // The response takes over the header list, so it is not freed here.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  void receive(JSCValue* value, WebKitScriptMessageReply* raw_reply) {
    // Takes its own references, because the answer may come long after the signal handler has
    // returned. The reply object exists before any check, so each early return below can reject
    // through it.
    auto state = std::make_unique<CommandReply::State>();
    state->reply = webkit_script_message_reply_ref(raw_reply);
    state->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    CommandReply reply(std::move(state));

    // {"origin": the sending frame's origin, "cmd": name, "args": {...}} as JSON text; arguments
    // are always a record.
    WebOrigin origin = WebOrigin::other;
    // Both stay empty unless the message holds a usable value, and that is what the test below
    // looks for.
    std::string name;
    std::string args;
    if (jsc_value_is_string(value)) {
      char* text = jsc_value_to_string(value);
      auto message = base::parse_json(text);
      g_free(text);
      if (message && message->is_object()) {
        if (const auto* o = message->find("origin"); o && o->is_string() && *o->as_string() == app_origin())
          origin = WebOrigin::app;
        if (const auto* cmd = message->find("cmd"); cmd && cmd->is_string()) name = *cmd->as_string();
        // An empty record is written as "{}", so empty text can only mean that the arguments were
        // absent or not an object.
        if (const auto* a = message->find("args"); a && a->is_object()) args = a->compact();
      }
    }
    if (name.empty() || args.empty()) {
      reply.reject("the command message is not readable");
      return;
    }
    // Comes before `admit`, so that callback is asked about the app's own frames only. A sandboxed
    // frame sends "null" as its origin and ends here.
    if (origin != WebOrigin::app) {
      reply.reject("Command " + name + " not allowed by ACL");
      return;
    }
    // Without this callback, any command from the app's origin passes.
    if (options.admit) {
      if (auto refusal = options.admit(name, options.window_label, origin)) {
        reply.reject(std::move(*refusal));
        return;
      }
    }
    // Placed after `admit`, so subscribing to events can be refused like other commands.
    if (name == LISTEN) {
      // No record of the listener is kept here. The page matches events by name and uses this
      // number as the key of its own table.
      reply.resolve(std::to_string(next_listener++));
      return;
    }
    if (name == UNLISTEN) {
      // There is nothing to remove on this side; the core script has already dropped the handler.
      reply.resolve("null");
      return;
    }
    if (!options.dispatch) {
      reply.reject("Command " + name + " not found");
      return;
    }
    // From here the callee owns the reply and may answer it later, from another thread if need be;
    // letting it go unanswered rejects the call.
    options.dispatch(WebCommand{std::move(name), std::move(args), options.window_label}, std::move(reply));
  }

  bool decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    // False leaves the decision to WebKit; decisions of other kinds, such as those about
    // responses, are not touched.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return false;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string target = uri ? uri : "";
    // Only a navigation inside the app's origin goes ahead. A request for a new window is refused
    // even for the app's own address, and an absent address counts as foreign.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(target)) return false;
    webkit_policy_decision_ignore(decision);
    if (options.navigation_refused) options.navigation_refused(target);
    return true;
  }
};

namespace {

// The handler belongs to the context that all windows share, so the window is looked up through
// the view that sent the request.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  auto* impl = view ? static_cast<WebViewWindow::Impl*>(g_object_get_data(G_OBJECT(view), WINDOW_KEY)) : nullptr;
  // Also the way out for a view whose Impl has been destroyed, since the destructor clears the
  // key.
  if (!impl) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no window for this request");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  impl->serve(request);
}

void register_scheme(const std::string& scheme) {
  static std::set<std::string> registered;
  // A scheme is registered on the shared context once, however many windows use it.
  if (!registered.insert(scheme).second) return;
  WebKitWebContext* context = shared_context();
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_scheme_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Has WebKit treat pages of the scheme as a secure context, and the next call puts cross-origin
  // requests to it under the CORS rules.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  static_cast<WebViewWindow::Impl*>(data)->receive(value, reply);
  // Marks the message as handled; the answer follows later through the reference that `receive`
  // took.
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  return static_cast<WebViewWindow::Impl*>(data)->decide(decision, type) ? TRUE : FALSE;
}

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* impl = static_cast<WebViewWindow::Impl*>(data);
  gtk_widget_hide(widget);
  if (impl->options.close_requested) impl->options.close_requested();
  // TRUE stops GTK from destroying the window, which Impl still points to; a hidden window can be
  // shown again.
  return TRUE;
}

}  // namespace

WebViewWindow::WebViewWindow(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebViewWindow::~WebViewWindow() = default;

std::expected<std::unique_ptr<WebViewWindow>, WebViewError> WebViewWindow::create(WebViewOptions options) {
  if (auto ready = init_web_view_toolkit(); !ready) return std::unexpected(ready.error());
  register_scheme(options.scheme);
  if (!options.languages.empty()) {
    std::vector<const gchar*> languages;
    for (const auto& language : options.languages) languages.push_back(language.c_str());
    // WebKit reads the list up to this null entry.
    languages.push_back(nullptr);
    webkit_web_context_set_preferred_languages(shared_context(), languages.data());
  }
  auto impl = std::make_shared<Impl>();
  // From here on, read the options through `impl`; the parameter has been moved from.
  impl->options = std::move(options);

  impl->content = webkit_user_content_manager_new();
  // The core script comes first, so the extra scripts can already use the global API.
  std::vector<std::string> scripts{core_script(impl->options)};
  scripts.insert(scripts.end(), impl->options.extra_scripts.begin(), impl->options.extra_scripts.end());
  // Goes into all frames, whereas the API scripts below go into the top frame only. It has to be
  // listening from document start: a request sent with no channel there is lost, and its promise
  // stays pending.
  WebKitUserScript* channel =
      webkit_user_script_new_for_world(channel_script().c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, CHANNEL_WORLD, nullptr, nullptr);
  webkit_user_content_manager_add_script(impl->content, channel);
  webkit_user_script_unref(channel);
  for (const auto& source : scripts) {
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(impl->content, script);
    webkit_user_script_unref(script);
  }
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(impl->content, MESSAGE_HANDLER,
                                                                              CHANNEL_WORLD))
    return std::unexpected(WebViewError{"cannot register the command channel of the page"});
  // The raw pointer stays valid when the shared_ptr is moved into the window object, because the
  // Impl itself does not move.
  g_signal_connect(impl->content, (std::string("script-message-with-reply-received::") + MESSAGE_HANDLER).c_str(),
                   G_CALLBACK(on_message), impl.get());

  // Context and content manager can be set only while the view is being constructed.
  impl->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shared_context(),
                                            "user-content-manager", impl->content, nullptr));
  // Has to be in place before the first load, or the scheme handler would find no window and
  // answer with an error.
  g_object_set_data(G_OBJECT(impl->view), WINDOW_KEY, impl.get());
  g_signal_connect(impl->view, "decide-policy", G_CALLBACK(on_decide_policy), impl.get());
  WebKitSettings* settings = webkit_web_view_get_settings(impl->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  impl->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(impl->window), impl->options.title.c_str());
  const auto& o = impl->options;
  // The widening comes before the multiplication, which 32 bits might not hold. A 32 x 32 icon
  // needs 32 * 32 * 4 = 4096 bytes; with any other size the toolkit's icon stays, and the pixbuf
  // never reads past the pixels.
  if (o.icon_width > 0 && o.icon_height > 0 && o.icon_rgba.size() == std::size_t{o.icon_width} * o.icon_height * 4) {
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(o.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               static_cast<int>(o.icon_width), static_cast<int>(o.icon_height),
                                               static_cast<int>(o.icon_width * 4), nullptr, nullptr);
    GdkPixbuf* owned = gdk_pixbuf_copy(icon);  // the window may keep it longer than the options
    g_object_unref(icon);
    gtk_window_set_icon(GTK_WINDOW(impl->window), owned);
    g_object_unref(owned);
  }
  gtk_window_set_default_size(GTK_WINDOW(impl->window), impl->options.width, impl->options.height);
  if (impl->options.min_width > 0 || impl->options.min_height > 0) {
    // Set on the view and not on the window, so the minimum applies to the page area without the
    // window's frame.
    gtk_widget_set_size_request(GTK_WIDGET(impl->view), impl->options.min_width, impl->options.min_height);
  }
  // The container takes over the view's floating reference, so the view lives as long as the
  // window.
  gtk_container_add(GTK_CONTAINER(impl->window), GTK_WIDGET(impl->view));
  g_signal_connect(impl->window, "delete-event", G_CALLBACK(on_delete), impl.get());
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<WebViewWindow>(new WebViewWindow(std::move(impl)));
}

void WebViewWindow::load(std::string_view path) { webkit_web_view_load_uri(impl_->view, impl_->app_uri(path).c_str()); }

void WebViewWindow::show() {
  // Also shows the view inside, which nothing has made visible before.
  gtk_widget_show_all(impl_->window);
  gtk_window_present(GTK_WINDOW(impl_->window));
}

void WebViewWindow::hide() { gtk_widget_hide(impl_->window); }

void WebViewWindow::unminimize() { gtk_window_deiconify(GTK_WINDOW(impl_->window)); }

void WebViewWindow::focus() { gtk_window_present(GTK_WINDOW(impl_->window)); }

bool WebViewWindow::visible() const { return gtk_widget_get_visible(impl_->window); }

std::string WebViewWindow::uri() const {
  const char* uri = webkit_web_view_get_uri(impl_->view);
  // WebKit gives null before anything is loaded.
  return uri ? uri : "";
}

void WebViewWindow::emit(std::string event, std::string payload_json) {
  // A queued event must not keep the window alive; if the Impl is gone when the event's turn
  // comes, the event is dropped.
  std::weak_ptr<Impl> weak = impl_;
  post_to_main_loop([weak, event = std::move(event), payload = std::move(payload_json)] {
    const auto impl = weak.lock();
    if (!impl) return;
    static const std::string deliver = "window[" + json_string(DELIVER) + "]";
    // The payload goes in as a quoted string that the page parses, so its text cannot become
    // script, and bad JSON ends as a message in the page's console. The leading test skips pages
    // on which the core script defined nothing. For event "saved" with payload 1 the call ends in
    // ("saved", "1").
    const std::string script =
        deliver + " && " + deliver + "(" + json_string(event) + ", " + json_string(payload) + ");";
    webkit_web_view_evaluate_javascript(impl->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

namespace {

// Holds what an asynchronous call needs until it finishes. Only one of the two callbacks is set,
// depending on which method made it; the finishing function takes ownership and frees it.
struct Pending {
  std::function<void(std::expected<std::string, std::string>)> evaluated;
  std::function<void(std::optional<std::string>)> saved;
  std::string png_path;
};

void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    // A script that throws ends up here as well, with the exception's message as the text.
    std::string text = error ? error->message : "the script failed";
    if (error) g_error_free(error);
    pending->evaluated(std::unexpected(std::move(text)));
    return;
  }
  // JSON has no form for undefined, so a body that returns nothing reports "null", as does a value
  // that cannot be converted.
  std::string json = "null";
  if (!jsc_value_is_undefined(value)) {
    if (char* text = jsc_value_to_json(value, 0)) {
      json = text;
      g_free(text);
    }
  }
  g_object_unref(value);
  pending->evaluated(std::move(json));
}

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!surface) {
    std::string text = error ? error->message : "no snapshot";
    if (error) g_error_free(error);
    pending->saved(std::move(text));
    return;
  }
  // Runs on the main thread, so the window does not react while the file is written.
  const cairo_status_t status = cairo_surface_write_to_png(surface, pending->png_path.c_str());
  cairo_surface_destroy(surface);
  pending->saved(status == CAIRO_STATUS_SUCCESS ? std::nullopt
                                                : std::optional<std::string>(cairo_status_to_string(status)));
}

}  // namespace

void WebViewWindow::evaluate(std::string body, std::function<void(std::expected<std::string, std::string>)> done) {
  // The body may use await, and its result has to be returned: "return {a: 1};" gives {"a":1}.
  // `done` is called from the main loop after this method has returned.
  webkit_web_view_call_async_javascript_function(impl_->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                 on_evaluated, new Pending{std::move(done), {}, {}});
}

void WebViewWindow::snapshot(std::string png_path, std::function<void(std::optional<std::string>)> done) {
  webkit_web_view_get_snapshot(impl_->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               on_snapshot, new Pending{{}, std::move(done), std::move(png_path)});
}

}  // namespace lumaro::platform::web_view
