/*
 * Starts a dbus-daemon for one test and plays the notification area on it, so that an item can
 * register, be read and be clicked. PrivateSessionBus::start yields the address that
 * NotifierWatcher::start connects to. From then on two threads use one connection: the Impl thread
 * runs a main loop that answers incoming calls, while the test's thread makes blocking calls to
 * the item. The list of registered items crosses between them under a mutex, and a condition
 * variable wakes waitForItem. Reading a menu builds on reading a property, and clicking builds on
 * both.
 */
#include "desktop/notifier_watcher.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/linux/child_process.hpp"

namespace mervik::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Consumes the error: it is freed here, so a caller must not touch its pointer afterwards. A null
// error still gives a message.
std::string errorText(GError* error, const std::string& what) {
  std::string text = what + ": " + (error ? error->message : "unknown error");
  if (error) g_error_free(error);
  return text;
}

}  // namespace

Result<std::unique_ptr<PrivateSessionBus>> PrivateSessionBus::start() {
  if (::access(kDbusDaemon, X_OK) != 0) return fail("dbus-daemon is not installed");
  std::unique_ptr<PrivateSessionBus> bus(new PrivateSessionBus());
  // mkdtemp writes the final name over the six X characters, so this has to be a writable array
  // and not a pointer to a literal.
  char pattern[] = "/tmp/mervik-bus-XXXXXX";
  if (!::mkdtemp(pattern)) return fail("cannot make a folder for the bus");
  // Stored at once, so that each failing return below removes the folder through the destructor.
  bus->folder_ = pattern;
  const fs::path config = bus->folder_ / "session.conf";
  {
    // The inner block closes the stream, which puts the whole configuration on disk before the
    // daemon is started with it.
    std::ofstream out(config);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:dir="
        << bus->folder_.string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  }
  bus->launcher_ = linuxProcessLauncher();
  // With unix:dir the daemon picks the socket's name itself, so its address is known only from
  // what it prints on descriptor 1. Because of --nofork the launched child stays the daemon
  // itself.
  auto daemon = bus->launcher_->start(ChildCommand{
      kDbusDaemon, {"--config-file=" + config.string(), "--nofork", "--nopidfile", "--print-address=1"}, {}});
  if (!daemon) return fail("cannot start dbus-daemon: " + daemon.error().text());
  bus->daemon_ = std::move(*daemon);
  auto address = bus->daemon_->readLine(Context::background(), 15s);
  if (!address || address->empty()) return fail("dbus-daemon did not print its address");
  bus->address_ = *address;
  return bus;
}

PrivateSessionBus::~PrivateSessionBus() {
  // The daemon goes before its folder, which holds its socket and configuration. The error_code
  // overload keeps a failed removal from throwing out of the destructor.
  daemon_.reset();
  std::error_code ec;
  if (!folder_.empty()) fs::remove_all(folder_, ec);
}

struct NotifierWatcher::Impl {
  GDBusConnection* bus = nullptr;
  // A context of its own keeps the callbacks off the test's thread. It is declared before the
  // loop, whose initialiser uses it.
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::thread thread;
  guint registration = 0;

  // Guards items, which the loop's thread fills and the test's thread reads.
  std::mutex mu;
  std::condition_variable registered;
  std::vector<RegisteredItem> items;

  // Also cleans up after a start() that failed halfway, hence the checks. The thread is joined
  // before the object is unregistered and the connection released, because its callbacks use this
  // Impl.
  ~Impl() {
    g_main_loop_quit(loop);
    if (thread.joinable()) thread.join();
    if (registration) g_dbus_connection_unregister_object(bus, registration);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  static void onCall(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto& self = *static_cast<Impl*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* service = nullptr;
      // The "&s" format borrows the string from parameters without copying it; RegisteredItem then
      // makes its own copy, which outlives the call.
      g_variant_get(parameters, "(&s)", &service);
      // An item names either its object path (on the caller's connection) or a bus name.
      RegisteredItem item = service[0] == '/' ? RegisteredItem{sender, service}
                                              : RegisteredItem{service, "/StatusNotifierItem"};
      {
        std::lock_guard lock(self.mu);
        // Duplicates are kept: an item that registers twice appears twice.
        self.items.push_back(item);
      }
      self.registered.notify_all();
      // The signal carries name and path run together: ":1.5" with "/StatusNotifierItem" is sent
      // as ":1.5/StatusNotifierItem". The null destination makes it a broadcast, and the floating
      // variant is consumed by the call.
      g_dbus_connection_emit_signal(connection, nullptr, kWatcherPath, kWatcherName, "StatusNotifierItemRegistered",
                                    g_variant_new("(s)", (item.service + item.path).c_str()), nullptr);
    }
    // The invocation needs exactly one answer, and this call takes it over. A host registration
    // gets the same empty reply and is not recorded.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* onGet(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                         gpointer data) {
    auto& self = *static_cast<Impl*>(data);
    // A host is reported from the start, so an item that asks first finds somewhere to be shown.
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    // Only RegisteredStatusNotifierItems gets this far, since GDBus itself refuses properties that
    // the interface description does not list.
    GVariantBuilder names;
    g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
    std::lock_guard lock(self.mu);
    for (const auto& item : self.items) g_variant_builder_add(&names, "s", (item.service + item.path).c_str());
    return g_variant_builder_end(&names);
  }

  // Blocks the calling thread for up to 10 seconds. The path is separate from the item because its
  // menu lives at another object path of the same service. Floating args are consumed; the caller
  // owns the reply and must unref it. A reply of another type than replyType becomes an error,
  // while null accepts whatever comes.
  Result<GVariant*> call(const RegisteredItem& item, const char* path, const char* interface, const char* method,
                         GVariant* args, const char* replyType) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, item.service.c_str(), path, interface, method, args,
                                                  replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (!reply) return fail(errorText(error, std::string(interface) + "." + method));
    return reply;
  }
};

Result<std::unique_ptr<NotifierWatcher>> NotifierWatcher::start(const std::string& address) {
  auto impl = std::make_unique<Impl>();
  GError* error = nullptr;
  impl->bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!impl->bus) return fail(errorText(error, "cannot connect to the test bus"));
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, &error);
  if (!node) return fail(errorText(error, "watcher interface"));
  static const GDBusInterfaceVTable vtable{&Impl::onCall, &Impl::onGet, nullptr, {}};
  // Calls are served in the context that is the thread's default at registration.
  g_main_context_push_thread_default(impl->context);
  // The callbacks receive this raw pointer. It stays valid when impl is moved into the
  // NotifierWatcher below, as moving a unique_ptr does not move the object.
  impl->registration =
      g_dbus_connection_register_object(impl->bus, kWatcherPath, node->interfaces[0], &vtable, impl.get(), nullptr, &error);
  g_main_context_pop_thread_default(impl->context);
  g_dbus_node_info_unref(node);
  if (!impl->registration) return fail(errorText(error, "cannot serve the watcher"));
  impl->thread = std::thread([loop = impl->loop, context = impl->context] {
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
  });
  // The name is requested last, with the object registered and its thread started, because an item
  // may call as soon as it sees the name appear.
  GVariant* owned = g_dbus_connection_call_sync(impl->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", kWatcherName, 4u /* do not queue */),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (!owned) return fail(errorText(error, "cannot own the watcher's name"));
  guint32 result = 0;
  g_variant_get(owned, "(u)", &result);
  g_variant_unref(owned);
  // 1 means this connection became the owner. As queueing is refused, a name held by someone else
  // gives 3 at once instead of a place in the queue.
  if (result != 1) return fail("the watcher's name is taken on the test bus");
  return std::unique_ptr<NotifierWatcher>(new NotifierWatcher(std::move(impl)));
}

Result<void> NotifierWatcher::releaseName() {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(impl_->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", kWatcherName),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (!reply) return fail(errorText(error, "cannot release the watcher's name"));
  g_variant_unref(reply);
  return {};
}

NotifierWatcher::NotifierWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
NotifierWatcher::~NotifierWatcher() = default;

std::optional<RegisteredItem> NotifierWatcher::waitForItem(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  // The predicate is tested before sleeping, so an item that registered earlier is returned at
  // once. Later calls give the same first item again, since nothing is taken off the list.
  if (!impl_->registered.wait_for(lock, timeout, [&] { return !impl_->items.empty(); })) return std::nullopt;
  return impl_->items.front();
}

Result<std::string> NotifierWatcher::itemProperty(const RegisteredItem& item, const std::string& name) {
  auto reply = impl_->call(item, item.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), "(v)");
  if (!reply) return fail(reply.error());
  GVariant* value = nullptr;
  g_variant_get(*reply, "(v)", &value);
  std::string text;
  // "Menu" is an object path rather than a plain string, so both types are accepted. A property of
  // another type yields empty text, not an error.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    text = g_variant_get_string(value, nullptr);
  }
  g_variant_unref(value);
  g_variant_unref(*reply);
  return text;
}

Result<std::vector<MenuEntry>> NotifierWatcher::menu(const RegisteredItem& item) {
  auto path = itemProperty(item, "Menu");
  if (!path) return fail(path.error());
  const char* noProperties[] = {nullptr};
  // Asks for the layout from the root (0) at unlimited depth (-1); the empty name list requests
  // all properties.
  auto reply = impl_->call(item, path->c_str(), "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii^as)", 0, -1, noProperties), "(u(ia{sv}av))");
  if (!reply) return fail(reply.error());
  guint32 revision = 0;
  gint32 rootId = 0;
  GVariant* rootProperties = nullptr;
  GVariant* children = nullptr;
  g_variant_get(*reply, "(u(i@a{sv}@av))", &revision, &rootId, &rootProperties, &children);
  std::vector<MenuEntry> entries;
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  // Each child is a variant wrapped in a variant, so it is unwrapped before its fields are read.
  // Both steps return references that the loop has to drop.
  while (GVariant* child = g_variant_iter_next_value(&iter)) {
    GVariant* layout = g_variant_get_variant(child);
    gint32 id = 0;
    GVariant* properties = nullptr;
    GVariant* grandChildren = nullptr;
    g_variant_get(layout, "(i@a{sv}@av)", &id, &properties, &grandChildren);
    MenuEntry entry{id, ""};
    const gchar* label = nullptr;
    // The label is borrowed from properties and must be copied before the unref below. An entry
    // without one, such as a separator, stays in the result with an empty label.
    if (g_variant_lookup(properties, "label", "&s", &label) && label) entry.label = label;
    entries.push_back(entry);
    g_variant_unref(properties);
    g_variant_unref(grandChildren);
    g_variant_unref(layout);
    g_variant_unref(child);
  }
  g_variant_unref(rootProperties);
  g_variant_unref(children);
  g_variant_unref(*reply);
  return entries;
}

// Fetches the menu anew on each click, so the id belongs to the current layout. The label must
// match exactly, and the first match wins.
Result<void> NotifierWatcher::click(const RegisteredItem& item, const std::string& label, bool awaitReply) {
  auto entries = menu(item);
  if (!entries) return fail(entries.error());
  for (const auto& entry : *entries) {
    if (entry.label != label) continue;
    auto path = itemProperty(item, "Menu");
    if (!path) return fail(path.error());
    GVariant* event = g_variant_new("(isvu)", entry.id, "clicked", g_variant_new_int32(0), 0u);
    if (!awaitReply) {
      // Without a callback the call goes out marked as wanting no reply.
      g_dbus_connection_call(impl_->bus, item.service.c_str(), path->c_str(), "com.canonical.dbusmenu", "Event", event,
                             nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
      // The call above only queues the message. Flushing waits until it has been written out, so
      // the click has left before the test goes on.
      GError* error = nullptr;
      if (!g_dbus_connection_flush_sync(impl_->bus, nullptr, &error)) return fail(errorText(error, "flush"));
      return {};
    }
    auto reply = impl_->call(item, path->c_str(), "com.canonical.dbusmenu", "Event", event, nullptr);
    if (!reply) return fail(reply.error());
    g_variant_unref(*reply);
    return {};
  }
  return fail("the menu has no entry \"" + label + "\"");
}

}  // namespace mervik::test
