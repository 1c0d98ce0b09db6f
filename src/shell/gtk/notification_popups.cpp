/*
 * Mirrors the cards of a NotificationStack as GTK windows and turns clicks back into stack
 * changes. Showing and dismissing alter the stack first and then run layout(), which matches
 * windows to cards by id, drops the stale ones, builds the missing ones and updates the others.
 * Painting and clicking fetch the notice from the stack again, so a Card keeps only its window,
 * geometry and paint state. A button release ends in clicked(), which may delete the very Card it
 * was given.
 */
#include "shell/gtk/notification_popups.hpp"

#include <algorithm>

#include "shell/gtk/popup_painter.hpp"

namespace mervik::shell {

namespace {

// Lengths are GTK's logical pixels: GDK applies the monitor's scale itself.
constexpr int kDpi = 96;

}  // namespace

// The window side of one shown card. Signal handlers hold its raw address, so it lives on the
// heap, where that address survives growth of windows_. Deleting it destroys the window.
struct NotificationPopups::Card {
  NotificationPopups& owner;
  std::uint64_t id = 0;
  GtkWidget* window = nullptr;
  // Revision of the notice that layout() applied last; a different value in the stack means new
  // content to title and paint.
  std::uint64_t revision = 0;
  CardLook look;
  bool call = false;
  // False until the first layout() pass has shown the window; later passes raise it instead.
  bool placed = false;
  PopupRect rect;

  Card(NotificationPopups& o, std::uint64_t i) : owner(o), id(i) {}
  ~Card() {
    if (window) gtk_widget_destroy(window);
  }

  // Searches by id each time, because a card's index shifts as others come and go. Null once the
  // stack has dropped the card; the pointer holds only until the stack changes.
  const ShownCard* shown() const {
    auto index = owner.stack_.indexOf(id);
    return index ? &owner.stack_.cards()[*index] : nullptr;
  }

  void reshape() {
    // The rounded corners are cut from the window itself: without a compositor there is no
    // transparency to paint them with.
    cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A1, look.width, look.height);
    cairo_t* cr = cairo_create(mask);
    cardOutline(cr, look.width, look.height, kDpi);
    cairo_set_line_width(cr, 1);
    // The stroke reaches half a pixel past the path, so the mask also takes in edge pixels that
    // the fill alone would miss.
    cairo_fill_preserve(cr);
    cairo_stroke(cr);
    cairo_destroy(cr);
    cairo_region_t* region = gdk_cairo_region_create_from_surface(mask);
    gtk_widget_shape_combine_region(window, region);
    cairo_region_destroy(region);
    cairo_surface_destroy(mask);
  }
};

namespace {

using Card = NotificationPopups::Card;

// TRUE stops GTK's own drawing from following. A card already gone from the stack paints nothing.
gboolean onDraw(GtkWidget*, cairo_t* cr, gpointer data) {
  auto& card = *static_cast<Card*>(data);
  if (const ShownCard* shown = card.shown()) paintCard(cr, shown->notice, card.look);
  return TRUE;
}

PressedButton buttonAt(const Card& card, int x, int y) {
  if (!card.call) return PressedButton::None;
  if (acceptButtonRect(card.look.width, kDpi).contains(x, y)) return PressedButton::Accept;
  if (declineButtonRect(card.look.width, kDpi).contains(x, y)) return PressedButton::Decline;
  return PressedButton::None;
}

void setPressed(Card& card, PressedButton pressed) {
  if (card.look.pressed == pressed) return;
  card.look.pressed = pressed;
  gtk_widget_queue_draw(card.window);
}

gboolean onPress(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto& card = *static_cast<Card*>(data);
  // GDK adds double and triple press events on fast clicks; only the plain left press marks a
  // button.
  if (event->button == 1 && event->type == GDK_BUTTON_PRESS) {
    setPressed(card, buttonAt(card, static_cast<int>(event->x), static_cast<int>(event->y)));
  }
  return TRUE;
}

gboolean onLeave(GtkWidget*, GdkEventCrossing*, gpointer data) {
  setPressed(*static_cast<Card*>(data), PressedButton::None);
  return FALSE;
}

gboolean onTooltip(GtkWidget*, gint x, gint y, gboolean keyboard, GtkTooltip* tooltip, gpointer data) {
  // A tooltip asked for by keyboard has no pointer position to test against the buttons.
  if (keyboard) return FALSE;
  switch (buttonAt(*static_cast<Card*>(data), x, y)) {
    case PressedButton::Accept:
      gtk_tooltip_set_text(tooltip, "Принять");
      return TRUE;
    case PressedButton::Decline:
      gtk_tooltip_set_text(tooltip, "Отклонить");
      return TRUE;
    case PressedButton::None:
      return FALSE;
  }
  return FALSE;
}

}  // namespace

// Reaches the owner from the signal handler below without exposing `clicked`.
struct PopupClick {
  static gboolean onRelease(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto& card = *static_cast<Card*>(data);
    if (event->button != 1) return TRUE;
    card.look.pressed = PressedButton::None;
    // The handler may destroy this very window; GTK keeps it alive until the emission ends.
    card.owner.clicked(card, static_cast<int>(event->x), static_cast<int>(event->y));
    // The card may be deleted by now, so nothing may read it after clicked() returns.
    return TRUE;
  }
};

NotificationPopups::NotificationPopups(GtkWindow* main, std::function<void()> restoreMain)
    : main_(main), restoreMain_(std::move(restoreMain)) {
  GdkScreen* screen = gtk_window_get_screen(main_);
  // The handler holds a bare pointer to this object, so its id is kept for the destructor to
  // disconnect.
  monitorsHandler_ = g_signal_connect_swapped(
      screen, "monitors-changed", G_CALLBACK(+[](gpointer self) { static_cast<NotificationPopups*>(self)->layout(); }),
      this);
}

NotificationPopups::~NotificationPopups() {
  // Needs the main window still alive, since the screen is reached through it.
  if (monitorsHandler_) g_signal_handler_disconnect(gtk_window_get_screen(main_), monitorsHandler_);
  clear();
}

// Tries the main window's monitor, then the primary, then the first one. The window has no
// GdkWindow before it is realised, and X11 may have no primary. With no monitor the result is an
// empty rectangle, from which layoutCards() gets width 0.
PopupRect NotificationPopups::workArea() const {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(main_));
  GdkMonitor* monitor = nullptr;
  if (GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(main_))) monitor = gdk_display_get_monitor_at_window(display, w);
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return {};
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return {area.x, area.y, area.width, area.height};
}

void NotificationPopups::show(ActivityNotification notice) {
  stack_.show(std::move(notice));
  layout();
}

void NotificationPopups::dismissCalls(const std::vector<std::string>& callKeys) {
  stack_.dismissCalls(callKeys);
  layout();
}

void NotificationPopups::clear() {
  stack_.clear();
  // Bottom first, as the stack shrinks on screen.
  while (!windows_.empty()) windows_.pop_back();
}

void NotificationPopups::layout() {
  const auto& cards = stack_.cards();
  // Stale windows go first, so that what remains in windows_ belongs to a card still shown.
  std::erase_if(windows_, [&](const std::unique_ptr<Card>& w) { return !stack_.indexOf(w->id); });
  std::vector<bool> calls;
  for (const auto& c : cards) calls.push_back(c.notice.isCall());
  const auto rects = layoutCards(calls, workArea(), kDpi);
  // Bottom to top, so the stack grows upwards on screen.
  for (std::size_t i = cards.size(); i-- > 0;) {
    const ShownCard& shown = cards[i];
    // Matching by id lets a notice replaced in place keep its window.
    auto it = std::find_if(windows_.begin(), windows_.end(), [&](const auto& w) { return w->id == shown.id; });
    Card* card = it == windows_.end() ? nullptr : it->get();
    if (!card) {
      auto made = std::make_unique<Card>(*this, shown.id);
      GtkWidget* window = gtk_window_new(GTK_WINDOW_POPUP);
      made->window = window;
      gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_NOTIFICATION);
      gtk_window_set_accept_focus(GTK_WINDOW(window), FALSE);
      gtk_window_set_focus_on_map(GTK_WINDOW(window), FALSE);
      gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
      gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
      gtk_window_set_skip_pager_hint(GTK_WINDOW(window), TRUE);
      gtk_widget_set_app_paintable(window, TRUE);
      gtk_widget_set_has_tooltip(window, TRUE);
      gtk_widget_add_events(window, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_LEAVE_NOTIFY_MASK);
      g_signal_connect(window, "draw", G_CALLBACK(onDraw), made.get());
      g_signal_connect(window, "button-press-event", G_CALLBACK(onPress), made.get());
      g_signal_connect(window, "button-release-event", G_CALLBACK(PopupClick::onRelease), made.get());
      g_signal_connect(window, "leave-notify-event", G_CALLBACK(onLeave), made.get());
      g_signal_connect(window, "query-tooltip", G_CALLBACK(onTooltip), made.get());
      card = made.get();
      windows_.push_back(std::move(made));
    }
    const PopupRect& r = rects[i];
    // Only the bottom card carries the total, and with it the footer; 0 means no footer. When a
    // new card arrives below, the old bottom card gets 0 here and is redrawn.
    const int total = i + 1 == cards.size() ? stack_.total() : 0;
    const bool resized = r.width != card->look.width || r.height != card->look.height;
    const bool changed = resized || card->revision != shown.revision || card->look.total != total;
    // Must run before the revision is stored below, or the title would never follow a new notice.
    if (card->revision != shown.revision) gtk_window_set_title(GTK_WINDOW(card->window), cardWindowTitle(shown.notice).c_str());
    card->revision = shown.revision;
    card->call = shown.notice.isCall();
    card->look.width = r.width;
    card->look.height = r.height;
    card->look.total = total;
    // The request first: it is the window's minimum, and a card that loses its footer shrinks.
    gtk_widget_set_size_request(card->window, std::max(1, r.width), std::max(1, r.height));
    gtk_window_resize(GTK_WINDOW(card->window), std::max(1, r.width), std::max(1, r.height));
    // Skips the move when the rectangle is the one set last time.
    if (!card->placed || !(r == card->rect)) gtk_window_move(GTK_WINDOW(card->window), r.x, r.y);
    card->rect = r;
    // Runs before the first show, so the window appears with its corners already cut. An empty
    // card has no outline to cut.
    if (resized && r.width > 0 && r.height > 0) card->reshape();
    if (!card->placed) {
      gtk_widget_show(card->window);
      card->placed = true;
    } else {
      // Popups are override-redirect: windows mapped since would otherwise cover them.
      if (GdkWindow* w = gtk_widget_get_window(card->window)) gdk_window_raise(w);
      if (changed) gtk_widget_queue_draw(card->window);
    }
  }
}

// Acts on a left release at x, y within the card. Each branch that removes the card updates the
// stack, then calls layout(), and only then runs the notice's callbacks, so those find the screen
// up to date.
void NotificationPopups::clicked(Card& card, int x, int y) {
  const ShownCard* shown = card.shown();
  if (!shown) return;
  const std::uint64_t id = card.id;
  // A copy, because dismissId() drops the stack's notice while its callbacks are still to be run.
  const ActivityNotification notice = shown->notice;
  switch (hitCard(notice.isCall(), card.look.total >= 1, card.look.width, x, y, kDpi)) {
    case CardHit::Accept:
    case CardHit::Decline: {
      if (!notice.respond) return;
      // Read before layout(), which deletes the card.
      const bool accept = buttonAt(card, x, y) == PressedButton::Accept;
      stack_.dismissId(id);
      layout();
      if (accept && restoreMain_) restoreMain_();
      notice.respond(accept);
      return;
    }
    // Drops the waiting notices too, not just the cards on screen.
    case CardHit::Footer:
      clear();
      return;
    case CardHit::Body:
      // Without openChat the card stays and the click only restores the main window.
      if (notice.openChat) {
        stack_.dismissId(id);
        layout();
        notice.openChat();
      }
      if (restoreMain_) restoreMain_();
      return;
    // Closing a call card only hides it: respond is not called, so the call is neither accepted
    // nor declined.
    case CardHit::Close:
      stack_.dismissId(id);
      layout();
      return;
  }
}

}  // namespace mervik::shell
