// kvviewer: a desktop container of the viewer control in a GTK 3 window.
// See kUsage (kvviewer --help) for the options, the script calls, the keys
// and the environment.
//
// The GTK thread is the control's one thread: it pumps the platform's
// messages whenever they arrive and redraws when the control's surface
// changes. The state line, the status line and the title are printed to
// standard output as well ("state: ...", "status: ...", "title: ...")
// whenever they change.
#include <gtk/gtk.h>
#include <glib-unix.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/File.h"
#include "platform/Path.h"
#include "platform/Text.h"
#include "platform/Tick.h"
#include "platform/Window.h"
#include "tools/kvviewer/ViewState.h"
#include "viewer/host/ControlHost.h"

namespace {

const char kUsage[] =
    "usage: kvviewer [--progid ID] [--size WxH] [--script CALLS]\n"
    "                [--screenshot FILE.png --shot-after-paints N] [--exit-after MS]\n"
    "                [--commands]\n"
    "  A window around the viewer control: the picture, the relay and the station\n"
    "  to connect to, the head and lens buttons, a state line and a status line.\n"
    "  --progid ID        ProgID of the control (default VEXILO.VexiloCtrl.1),\n"
    "                     created through the registry (register it with kvregsvr)\n"
    "  --size WxH         start size of the picture (default 384x288); the window\n"
    "                     may be made smaller or larger\n"
    "  --script CALLS     calls to run at start, as a page script would, e.g.\n"
    "                     'setServerIP(\"127.0.0.2\"); setServerPort(\"9908\");\n"
    "                      setMonitorIP(\"127.0.0.3\"); connect(\"IRZ\")'\n"
    "                     strings in double quotes, integers bare, ';' between calls\n"
    "  --screenshot FILE  save the picture area as PNG after the control has painted\n"
    "  --shot-after-paints N  N more times than when the script ended, then quit\n"
    "  --exit-after MS    quit after MS milliseconds (exit code 3 if a screenshot\n"
    "                     was asked for and not taken)\n"
    "  --commands         read commands from standard input, one a line, for\n"
    "                     automated runs: 'set relay|station|kind TEXT',\n"
    "                     'press connect|METHOD', 'key KEYNAME', 'save PATH' (the\n"
    "                     next snapshot's file, without the dialog), 'resize W H',\n"
    "                     'shot FILE.png' (the whole window; answered on standard\n"
    "                     output with the picture's and the state line's areas),\n"
    "                     'quit'\n"
    "  --help             this text\n"
    "\n"
    "Script calls (the control's methods):\n"
    "  setServerIP(\"A.B.C.D\")  setServerPort(\"PORT\")    the relay\n"
    "  setMonitorIP(\"A.B.C.D\") setMonitorPort(\"PORT\")   the station\n"
    "  connect(\"IR\"|\"IRZ\"|\"CCD\"|\"CCDZ\")  ocxVideoStop()  VexiloTest()\n"
    "  startOp()  stopOP()  opLeft()  opRight()  opTop()  opDown()\n"
    "  opCCDNear()  opCCDFar()  opIRNear()  opIRFar()  opAuto()\n"
    "  photoCCD()  photoIR()  getErrorText()  TaskUpdate(\"A.B.C.D\", TYPE)\n"
    "\n"
    "Keys (outside the address fields): arrows steer the head as the arrow\n"
    "buttons do, + and - focus far and near.\n"
    "\n"
    "Environment:\n"
    "  DISPLAY                 the X display\n"
    "  KV_REGISTRY_ROOT        folder of the registry that names the control's\n"
    "                          module (default $XDG_CONFIG_HOME/kvstation/registry,\n"
    "                          else ~/.config/kvstation/registry)\n"
    "  KV_APP_FOLDER           application folder of the service: logs, Data/\n"
    "  KV_LOG_STDERR           the service's log also on standard error\n"
    "  KV_OVERLAY_FONT         font file of the control's overlay texts\n"
    "  KV_VEXILO_TEST_RELAY, KV_VEXILO_TEST_STATION  addresses of VexiloTest()\n";

struct App {
  vexhost::ControlHost host;
  kvviewer::ViewState view;
  GtkWidget* window = nullptr;
  GtkWidget* area = nullptr;
  GtkWidget* state = nullptr;
  GtkWidget* status = nullptr;
  GtkWidget* relay = nullptr;
  GtkWidget* station = nullptr;
  GtkWidget* kind = nullptr;
  std::map<std::string, GtkWidget*> buttons;  // by method name, and "connect"
  // What the container has asked of the control.
  std::wstring relayIp, stationIp, kindText = L"IR";
  int relayPort = 9908, stationPort = 9905;
  std::string shownState, shownStatus;
  uint64_t lastPaint = 0;
  unsigned ticks = 0;
  // The snapshot's file as the dialog chose it, and what was there before.
  std::string snapPath, snapNext;
  bool snapExisted = false;
  struct stat snapBefore {};
  struct PendingShot {
    GtkWidget* widget = nullptr;
    std::string file;
    std::function<void(bool)> done;
  } shot;
  std::string commandLine;
  std::string screenshot;
  // While negative, no screenshot is taken, even if a file was named.
  long shotAfterPaints = -1;
  uint64_t shotBase = 0;
  bool shotTaken = false;
  int exitCode = 0;
};

App* g_app = nullptr;

uint64_t NowMs() { return plat::MonotonicMicros() / 1000; }

void Print(const char* what, const std::string& text) {
  std::printf("%s: %s\n", what, text.c_str());
  std::fflush(stdout);
}

void SetStatus(const std::string& text) {
  if (text == g_app->shownStatus) return;
  g_app->shownStatus = text;
  gtk_label_set_text(GTK_LABEL(g_app->status), text.c_str());
  Print("status", text);
}

void UpdateState() {
  const std::string text = g_app->view.Text(NowMs());
  if (text == g_app->shownState) return;
  g_app->shownState = text;
  gtk_label_set_text(GTK_LABEL(g_app->state), text.c_str());
  Print("state", text);
}

std::string Address(const std::wstring& ip, int port) {
  return ip.empty() ? std::string("?") : plat::WideToUtf8(ip) + ":" + std::to_string(port);
}

void UpdateTitle() {
  std::string title = "kvviewer - not connected";
  if (!g_app->relayIp.empty() || !g_app->stationIp.empty())
    title = "kvviewer - relay " + Address(g_app->relayIp, g_app->relayPort) + ", station " +
            Address(g_app->stationIp, g_app->stationPort) + ", " + plat::WideToUtf8(g_app->kindText);
  gtk_window_set_title(GTK_WINDOW(g_app->window), title.c_str());
  Print("title", title);
}

const char* HresultName(HRESULT hr) {
  switch (hr) {
    case E_NOTIMPL: return "E_NOTIMPL";
    case E_NOINTERFACE: return "E_NOINTERFACE";
    case E_POINTER: return "E_POINTER";
    case E_FAIL: return "E_FAIL";
    case E_UNEXPECTED: return "E_UNEXPECTED";
    case E_OUTOFMEMORY: return "E_OUTOFMEMORY";
    case E_INVALIDARG: return "E_INVALIDARG";
    case DISP_E_MEMBERNOTFOUND: return "DISP_E_MEMBERNOTFOUND";
    case DISP_E_TYPEMISMATCH: return "DISP_E_TYPEMISMATCH";
    case DISP_E_UNKNOWNNAME: return "DISP_E_UNKNOWNNAME";
    case DISP_E_BADPARAMCOUNT: return "DISP_E_BADPARAMCOUNT";
    case CLASS_E_CLASSNOTAVAILABLE: return "CLASS_E_CLASSNOTAVAILABLE";
    case REGDB_E_CLASSNOTREG: return "REGDB_E_CLASSNOTREG";
    case CO_E_CLASSSTRING: return "CO_E_CLASSSTRING";
    case CO_E_DLLNOTFOUND: return "CO_E_DLLNOTFOUND";
    case CO_E_ERRORINDLL: return "CO_E_ERRORINDLL";
    default: return "unknown";
  }
}

std::string HresultText(HRESULT hr) {
  return plat::Format("0x%08X (%s)", static_cast<unsigned>(hr), HresultName(hr));
}

// What a button or a key does, in the container's words.
struct Action {
  const char* method;
  const char* label;
  const char* done;  // said when the control accepted the call
};
const Action kActions[] = {
    {"startOp", "Manual", "manual control on"},
    {"stopOP", "End manual", "manual control off"},
    {"opLeft", "◀", "pan left sent"},
    {"opTop", "▲", "tilt up sent"},
    {"opDown", "▼", "tilt down sent"},
    {"opRight", "▶", "pan right sent"},
    {"opCCDNear", "CCD near", "focus near sent"},
    {"opCCDFar", "CCD far", "focus far sent"},
    {"opIRNear", "IR near", "focus near sent"},
    {"opIRFar", "IR far", "focus far sent"},
    {"opAuto", "Auto focus", "auto focus sent"},
    {"photoCCD", "Snapshot", nullptr},
    {"ocxVideoStop", "Stop video", "video stopped"},
};

const Action* FindAction(const std::string& method) {
  for (const Action& a : kActions)
    if (method == a.method) return &a;
  return nullptr;
}

// The control's methods that always succeed; the others succeed with 1.
bool Accepted(const std::wstring& name, const vexhost::CallResult& r) {
  if (name == L"ocxVideoStop" || name == L"VexiloTest" || name == L"getErrorText") return true;
  return r.value == 1;
}

// Every call of the container goes through here, so the state line and the
// title follow what was asked.
vexhost::CallResult Invoke(const std::wstring& name, const std::vector<vexhost::Arg>& args) {
  App& a = *g_app;
  vexhost::CallResult r = a.host.Call(name, args);
  if (FAILED(r.hr)) return r;
  const std::wstring arg = !args.empty() && args[0].isString ? args[0].text : L"";
  if (r.value == 1) {
    if (name == L"setServerIP") a.relayIp = arg;
    if (name == L"setMonitorIP") a.stationIp = arg;
    if (name == L"setServerPort") a.relayPort = std::wcstol(arg.c_str(), nullptr, 10);
    if (name == L"setMonitorPort") a.stationPort = std::wcstol(arg.c_str(), nullptr, 10);
  }
  if (name == L"connect") {
    std::wstring k = arg;
    for (auto& c : k) c = std::towupper(c);
    if (k == L"IR" || k == L"IRZ") a.kindText = L"IR";
    if (k == L"CCD" || k == L"CCDZ") a.kindText = L"CCD";
    a.view.Painted(a.host.PaintCount(), NowMs());
    a.view.Connected(a.relayIp, a.relayPort, a.stationIp, a.stationPort, r.value, NowMs());
    UpdateTitle();
  }
  if (name == L"ocxVideoStop") a.view.Stopped();
  UpdateState();
  return r;
}

bool WrittenSince(const std::string& path, bool existed, const struct stat& before) {
  struct stat now {};
  if (::stat(path.c_str(), &now) != 0 || now.st_size == 0) return false;
  return !existed || now.st_mtim.tv_sec != before.st_mtim.tv_sec || now.st_mtim.tv_nsec != before.st_mtim.tv_nsec ||
         now.st_size != before.st_size || now.st_ino != before.st_ino;
}

void RunAction(const Action& act) {
  App& a = *g_app;
  const std::wstring name = plat::Utf8ToWide(act.method);
  a.snapPath.clear();
  vexhost::CallResult r = Invoke(name, {});
  if (FAILED(r.hr)) {
    SetStatus(std::string(act.method) + ": dispatch failed, " + HresultText(r.hr));
    return;
  }
  if (!Accepted(name, r)) {
    const std::string why = plat::WideToUtf8(a.host.Call(L"getErrorText", {}).text);
    if (name == L"photoCCD")
      SetStatus("snapshot cancelled");
    else
      SetStatus(std::string(act.method) + " refused: " + (why.empty() ? "result " + std::to_string(r.value) : why));
    return;
  }
  if (name != L"photoCCD") {
    SetStatus(act.done);
    return;
  }
  if (WrittenSince(a.snapPath, a.snapExisted, a.snapBefore))
    SetStatus("snapshot saved to " + a.snapPath);
  else
    SetStatus("snapshot: nothing was written to " + a.snapPath +
              " (no picture yet, or a file type the snapshot cannot write: .qiv, .jpg, .bmp, .png, .gif)");
}

// "A.B.C.D" or "A.B.C.D:PORT" into the control's two setters.
bool SetAddress(const char* what, GtkWidget* entry, const wchar_t* ipMethod, const wchar_t* portMethod) {
  const std::string text = gtk_entry_get_text(GTK_ENTRY(entry));
  const size_t colon = text.rfind(':');
  const std::string ip = colon == std::string::npos ? text : text.substr(0, colon);
  const std::string port = colon == std::string::npos ? "" : text.substr(colon + 1);
  if (Invoke(ipMethod, {vexhost::Arg(plat::Utf8ToWide(ip))}).value != 1 ||
      (!port.empty() && Invoke(portMethod, {vexhost::Arg(plat::Utf8ToWide(port))}).value != 1)) {
    SetStatus(std::string("the ") + what + " \"" + text + "\" is not an address A.B.C.D or A.B.C.D:PORT");
    return false;
  }
  return true;
}

// The connect button: the fields into the control, a connection that exists
// stopped first (the control connects only while it has none), then connect.
void ConnectFromFields() {
  App& a = *g_app;
  if (!SetAddress("relay", a.relay, L"setServerIP", L"setServerPort") ||
      !SetAddress("station", a.station, L"setMonitorIP", L"setMonitorPort"))
    return;
  if (a.view.connected()) Invoke(L"ocxVideoStop", {});
  // The connect blocks this thread until the relay answers or refuses.
  const std::string connecting = "connecting to the relay " + Address(a.relayIp, a.relayPort) + "...";
  gtk_label_set_text(GTK_LABEL(a.state), connecting.c_str());
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  gchar* kind = gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(a.kind));
  const std::wstring k = plat::Utf8ToWide(kind ? kind : "IR");
  g_free(kind);
  vexhost::CallResult r = Invoke(L"connect", {vexhost::Arg(k)});
  if (FAILED(r.hr))
    SetStatus("connect: dispatch failed, " + HresultText(r.hr));
  else if (r.value == 1)
    SetStatus("connected to the relay " + Address(a.relayIp, a.relayPort) + ", asked for the station " +
              Address(a.stationIp, a.stationPort));
  else
    SetStatus("connect refused: " + plat::WideToUtf8(a.host.Call(L"getErrorText", {}).text));
  gtk_widget_grab_focus(a.area);
}

void FillFields() {
  App& a = *g_app;
  if (!a.relayIp.empty()) gtk_entry_set_text(GTK_ENTRY(a.relay), Address(a.relayIp, a.relayPort).c_str());
  if (!a.stationIp.empty()) gtk_entry_set_text(GTK_ENTRY(a.station), Address(a.stationIp, a.stationPort).c_str());
  gtk_combo_box_set_active(GTK_COMBO_BOX(a.kind), a.kindText == L"CCD" ? 1 : 0);
}

// Arrows and + / - do what the buttons do, except in a text field.
gboolean OnKey(GtkWidget*, GdkEventKey* ev, gpointer) {
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(g_app->window));
  if (focus && GTK_IS_EDITABLE(focus)) return FALSE;
  if (ev->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK)) return FALSE;
  const char* method = nullptr;
  switch (ev->keyval) {
    case GDK_KEY_Left: case GDK_KEY_KP_Left: method = "opLeft"; break;
    case GDK_KEY_Right: case GDK_KEY_KP_Right: method = "opRight"; break;
    case GDK_KEY_Up: case GDK_KEY_KP_Up: method = "opTop"; break;
    case GDK_KEY_Down: case GDK_KEY_KP_Down: method = "opDown"; break;
    case GDK_KEY_plus: case GDK_KEY_KP_Add: case GDK_KEY_equal: method = "opIRFar"; break;
    case GDK_KEY_minus: case GDK_KEY_KP_Subtract: method = "opIRNear"; break;
    default: return FALSE;
  }
  RunAction(*FindAction(method));
  return TRUE;
}

// Paints a fresh copy of the control's surface at its own size, unscaled. When there is nothing to
// read yet, the area is left as it is. FALSE lets GTK go on with its other draw handlers.
gboolean OnDraw(GtkWidget*, cairo_t* cr, gpointer) {
  std::vector<uint8_t> px;
  int w = 0, h = 0;
  if (!g_app->host.ReadSurface(&px, &w, &h) || w <= 0 || h <= 0) return FALSE;
  // Bytes blue, green, red, unused: cairo's RGB24 on a little-endian machine.
  cairo_surface_t* s =
      cairo_image_surface_create_for_data(px.data(), CAIRO_FORMAT_RGB24, w, h, cairo_format_stride_for_width(CAIRO_FORMAT_RGB24, w));
  cairo_set_source_surface(cr, s, 0, 0);
  cairo_paint(cr);
  cairo_surface_destroy(s);
  return FALSE;
}

// GTK may allocate the same size again, so the control is resized only when its client area really
// differs.
void OnSizeAllocate(GtkWidget*, GdkRectangle* r, gpointer) {
  int w = 0, h = 0;
  plat::GetClientSize(g_app->host.window(), &w, &h);
  if (r->width != w || r->height != h) g_app->host.Resize(r->width, r->height);
}

// Reads `widget`'s window back from the X server.
GdkPixbuf* Grab(GtkWidget* widget) {
  gdk_display_sync(gdk_display_get_default());
  GdkWindow* gw = gtk_widget_get_window(widget);
  if (!gw) return nullptr;
  int w = gtk_widget_get_allocated_width(widget), h = gtk_widget_get_allocated_height(widget);
  if (widget == g_app->window) {
    w = gdk_window_get_width(gw);
    h = gdk_window_get_height(gw);
  }
  return gdk_pixbuf_get_from_window(gw, 0, 0, w, h);
}

bool SavePng(GdkPixbuf* pb, const std::string& file) {
  if (!pb) return false;
  GError* err = nullptr;
  bool ok = gdk_pixbuf_save(pb, file.c_str(), "png", &err, nullptr);
  if (err) {
    std::fprintf(stderr, "kvviewer: %s\n", err->message);
    g_error_free(err);
  }
  g_object_unref(pb);
  return ok;
}

bool SavePng(GdkPixbuf* pb, const std::string& file);

// A screenshot waits for the next paint of the whole window, so that it
// shows every change made before it was asked for.
void RequestShot(GtkWidget* widget, const std::string& file, std::function<void(bool)> done) {
  App& a = *g_app;
  a.shot = {widget, file, std::move(done)};
  gtk_widget_queue_draw(a.window);
}

void OnAfterPaint(GdkFrameClock*, gpointer) {
  App& a = *g_app;
  if (!a.shot.widget) return;
  App::PendingShot s = std::move(a.shot);
  a.shot = {};
  s.done(SavePng(Grab(s.widget), s.file));
}

std::string Area(GtkWidget* w) {
  int x = 0, y = 0;
  gtk_widget_translate_coordinates(w, g_app->window, 0, 0, &x, &y);
  return plat::Format("%d %d %d %d", x, y, gtk_widget_get_allocated_width(w), gtk_widget_get_allocated_height(w));
}

// Messages of the control's window arrived.
gboolean OnMessages(gint, GIOCondition, gpointer) {
  // Zero milliseconds handles what is waiting and returns, since blocking here would freeze the
  // GTK loop.
  g_app->host.Pump(0);
  return G_SOURCE_CONTINUE;
}

// Redraws when the control has painted, keeps the state line, and takes
// the screenshot when due.
gboolean OnTick(gpointer) {
  App& a = *g_app;
  a.host.Pump(0);
  const uint64_t paints = a.host.PaintCount();
  a.view.Painted(paints, NowMs());
  if (++a.ticks % 12 == 0) UpdateState();  // twice a second
  if (paints != a.lastPaint) {
    a.lastPaint = paints;
    gtk_widget_queue_draw(a.area);
  }
  if (!a.screenshot.empty() && !a.shotTaken && a.shotAfterPaints >= 0 &&
      paints >= a.shotBase + static_cast<uint64_t>(a.shotAfterPaints)) {
    if (!a.shot.widget)
      RequestShot(a.area, a.screenshot, [](bool ok) {
        g_app->shotTaken = ok;
        if (ok) {
          g_app->exitCode = 0;
          gtk_main_quit();
        }
      });
  }
  return G_SOURCE_CONTINUE;
}

// Fires once. Code 3 is set only when a screenshot was asked for and is still outstanding.
gboolean OnExitTimer(gpointer) {
  if (!g_app->screenshot.empty() && !g_app->shotTaken) g_app->exitCode = 3;
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

void SendKey(const std::string& name) {
  const guint keyval = gdk_keyval_from_name(name.c_str());
  GdkEvent* ev = gdk_event_new(GDK_KEY_PRESS);
  ev->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(g_app->window)));
  ev->key.send_event = TRUE;
  ev->key.time = GDK_CURRENT_TIME;
  ev->key.keyval = keyval;
  gdk_event_set_device(ev, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
  gtk_main_do_event(ev);
  gdk_event_free(ev);
}

// One line of --commands.
void RunCommand(const std::string& line) {
  App& a = *g_app;
  const size_t sp = line.find(' ');
  const std::string verb = line.substr(0, sp);
  const std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
  if (verb == "set") {
    const size_t s2 = rest.find(' ');
    const std::string field = rest.substr(0, s2), value = s2 == std::string::npos ? "" : rest.substr(s2 + 1);
    if (field == "relay") gtk_entry_set_text(GTK_ENTRY(a.relay), value.c_str());
    if (field == "station") gtk_entry_set_text(GTK_ENTRY(a.station), value.c_str());
    if (field == "kind") gtk_combo_box_set_active(GTK_COMBO_BOX(a.kind), value == "CCD" ? 1 : 0);
  } else if (verb == "press") {
    auto it = a.buttons.find(rest);
    if (it != a.buttons.end()) gtk_button_clicked(GTK_BUTTON(it->second));
  } else if (verb == "key") {
    SendKey(rest);
  } else if (verb == "save") {
    a.snapNext = rest;
  } else if (verb == "resize") {
    int w = 0, h = 0;
    if (std::sscanf(rest.c_str(), "%d %d", &w, &h) == 2) gtk_window_resize(GTK_WINDOW(a.window), w, h);
  } else if (verb == "shot") {
    RequestShot(a.window, rest, [file = rest](bool ok) {
      std::printf("shot %s %s picture %s state %s\n", ok ? "saved" : "failed", file.c_str(), Area(g_app->area).c_str(),
                  Area(g_app->state).c_str());
      std::fflush(stdout);
    });
    return;
  } else if (verb == "quit") {
    gtk_main_quit();
  }
  std::printf("done %s\n", line.c_str());
  std::fflush(stdout);
}

gboolean OnCommands(gint fd, GIOCondition cond, gpointer) {
  char buf[4096];
  const ssize_t n = (cond & G_IO_IN) ? ::read(fd, buf, sizeof buf) : 0;
  if (n <= 0) return G_SOURCE_REMOVE;
  g_app->commandLine.append(buf, static_cast<size_t>(n));
  size_t nl;
  while ((nl = g_app->commandLine.find('\n')) != std::string::npos) {
    const std::string line = g_app->commandLine.substr(0, nl);
    g_app->commandLine.erase(0, nl + 1);
    if (!line.empty()) RunCommand(line);
  }
  return G_SOURCE_CONTINUE;
}

// Splits a filter's pattern list at semicolons and drops empty pieces: "*.bmp;;*.jpg" gives two
// patterns. At the last piece end equals list.size(), so start moves past it and the loop ends; an
// empty list gives no patterns.
std::vector<std::wstring> Patterns(const std::wstring& list) {
  std::vector<std::wstring> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(L';', start);
    if (end == std::wstring::npos) end = list.size();
    if (end > start) out.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

void NoteSnapshotFile(const std::string& path) {
  g_app->snapPath = path;
  g_app->snapExisted = ::stat(path.c_str(), &g_app->snapBefore) == 0;
}

// The system's save dialog, with the request's filters, overwrite
// confirmation after the default extension is added.
bool GtkSaveDialog(const plat::SaveFileRequest& req, std::wstring* path) {
  if (!g_app->snapNext.empty()) {
    const std::string chosen = vexhost::WithDefaultExtension(g_app->snapNext, req.defaultExtension);
    g_app->snapNext.clear();
    NoteSnapshotFile(chosen);
    *path = plat::Utf8ToWide(chosen);
    return true;
  }
  for (;;) {
    GtkWidget* dlg = gtk_file_chooser_dialog_new("Save snapshot", GTK_WINDOW(g_app->window),
                                                 GTK_FILE_CHOOSER_ACTION_SAVE,
                                                 "_Cancel", GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(dlg);
    int index = 1;
    for (const auto& f : req.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, plat::WideToUtf8(f.first).c_str());
      for (const std::wstring& p : Patterns(f.second)) gtk_file_filter_add_pattern(filter, plat::WideToUtf8(p).c_str());
      gtk_file_chooser_add_filter(fc, filter);
      if (index++ == req.filterIndex) gtk_file_chooser_set_filter(fc, filter);
    }
    if (!req.initialName.empty()) gtk_file_chooser_set_current_name(fc, plat::WideToUtf8(req.initialName).c_str());
    if (!req.initialFolder.empty())
      gtk_file_chooser_set_current_folder(fc, plat::WideToUtf8(req.initialFolder).c_str());
    std::string chosen;
    if (gtk_dialog_run(GTK_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
      if (char* f = gtk_file_chooser_get_filename(fc)) {
        chosen = f;
        g_free(f);
      }
    }
    gtk_widget_destroy(dlg);
    if (chosen.empty()) return false;
    chosen = vexhost::WithDefaultExtension(chosen, req.defaultExtension);
    if ((req.flags & plat::kOfnOverwritePrompt) && plat::FileExists(chosen)) {
      GtkWidget* q = gtk_message_dialog_new(GTK_WINDOW(g_app->window), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                            GTK_BUTTONS_YES_NO, "%s already exists.\nReplace it?", chosen.c_str());
      const int answer = gtk_dialog_run(GTK_DIALOG(q));
      gtk_widget_destroy(q);
      if (answer != GTK_RESPONSE_YES) continue;  // choose again
    }
    NoteSnapshotFile(chosen);
    *path = plat::Utf8ToWide(chosen);
    return true;
  }
}

GtkWidget* AddButton(GtkWidget* box, const Action& act) {
  GtkWidget* b = gtk_button_new_with_label(act.label);
  g_signal_connect(b, "clicked", G_CALLBACK(+[](GtkButton*, gpointer p) { RunAction(*static_cast<const Action*>(p)); }),
                   const_cast<Action*>(&act));
  gtk_box_pack_start(GTK_BOX(box), b, FALSE, FALSE, 0);
  g_app->buttons[act.method] = b;
  return b;
}

GtkWidget* Flow(GtkWidget* vbox) {
  GtkWidget* flow = gtk_flow_box_new();
  gtk_flow_box_set_selection_mode(GTK_FLOW_BOX(flow), GTK_SELECTION_NONE);
  gtk_flow_box_set_max_children_per_line(GTK_FLOW_BOX(flow), 8);
  gtk_flow_box_set_column_spacing(GTK_FLOW_BOX(flow), 4);
  gtk_flow_box_set_row_spacing(GTK_FLOW_BOX(flow), 0);
  gtk_box_pack_start(GTK_BOX(vbox), flow, FALSE, FALSE, 0);
  return flow;
}

// A group of widgets that the flow of controls keeps on one line.
GtkWidget* Group(GtkWidget* flow) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 2);
  gtk_container_add(GTK_CONTAINER(flow), box);
  return box;
}

GtkWidget* Label(const char* text) {
  GtkWidget* l = gtk_label_new(text);
  gtk_label_set_xalign(GTK_LABEL(l), 0.0f);
  gtk_label_set_line_wrap(GTK_LABEL(l), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(l), PANGO_WRAP_WORD_CHAR);
  return l;
}

void BuildWindow(int width, int height) {
  App& app = *g_app;
  app.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_signal_connect(app.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(app.window, "key-press-event", G_CALLBACK(OnKey), nullptr);
  GtkWidget* vbox = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  gtk_container_add(GTK_CONTAINER(app.window), vbox);
  app.area = gtk_drawing_area_new();
  gtk_widget_set_can_focus(app.area, TRUE);
  gtk_widget_add_events(app.area, GDK_BUTTON_PRESS_MASK);
  g_signal_connect(app.area, "button-press-event",
                   G_CALLBACK(+[](GtkWidget* w, GdkEventButton*, gpointer) -> gboolean {
                     gtk_widget_grab_focus(w);
                     return FALSE;
                   }),
                   nullptr);
  gtk_box_pack_start(GTK_BOX(vbox), app.area, TRUE, TRUE, 0);
  g_signal_connect(app.area, "draw", G_CALLBACK(OnDraw), nullptr);
  g_signal_connect(app.area, "size-allocate", G_CALLBACK(OnSizeAllocate), nullptr);

  // The controls flow onto more lines when the window is narrow.
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "button { padding: 2px 6px; min-height: 0; } entry { min-height: 0; }", -1,
                                  nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  GtkWidget* flow = Flow(vbox);
  GtkWidget* g = Group(flow);
  gtk_box_pack_start(GTK_BOX(g), gtk_label_new("Relay"), FALSE, FALSE, 0);
  app.relay = gtk_entry_new();
  gtk_entry_set_width_chars(GTK_ENTRY(app.relay), 13);
  gtk_entry_set_placeholder_text(GTK_ENTRY(app.relay), "A.B.C.D:9908");
  gtk_box_pack_start(GTK_BOX(g), app.relay, TRUE, TRUE, 0);
  g = Group(flow);
  gtk_box_pack_start(GTK_BOX(g), gtk_label_new("Station"), FALSE, FALSE, 0);
  app.station = gtk_entry_new();
  gtk_entry_set_width_chars(GTK_ENTRY(app.station), 13);
  gtk_entry_set_placeholder_text(GTK_ENTRY(app.station), "A.B.C.D:9905");
  gtk_box_pack_start(GTK_BOX(g), app.station, TRUE, TRUE, 0);
  g = Group(flow);
  app.kind = gtk_combo_box_text_new();
  gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(app.kind), "IR");
  gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(app.kind), "CCD");
  gtk_combo_box_set_active(GTK_COMBO_BOX(app.kind), 0);
  gtk_box_pack_start(GTK_BOX(g), app.kind, FALSE, FALSE, 0);
  GtkWidget* connect = gtk_button_new_with_label("Connect");
  g_signal_connect(connect, "clicked", G_CALLBACK(+[](GtkButton*, gpointer) { ConnectFromFields(); }), nullptr);
  gtk_box_pack_start(GTK_BOX(g), connect, FALSE, FALSE, 0);
  app.buttons["connect"] = connect;
  flow = Flow(vbox);
  for (auto [first, last] : {std::pair<int, int>{0, 2}, {2, 6}, {6, 8}, {8, 11}, {11, 13}}) {
    g = Group(flow);
    for (int i = first; i < last; ++i) AddButton(g, kActions[i]);
  }
  app.state = Label("");
  gtk_box_pack_start(GTK_BOX(vbox), app.state, FALSE, FALSE, 0);
  app.status = Label("");
  gtk_box_pack_start(GTK_BOX(vbox), app.status, FALSE, FALSE, 0);

  // A default size, not a minimum: the picture starts at width x height
  // and the window may shrink.
  gtk_widget_set_size_request(app.area, 32, 24);
  gtk_widget_show_all(vbox);
  int minimum = 0, natural = 0;
  gtk_widget_get_preferred_height_for_width(vbox, width, &minimum, &natural);
  int areaMin = 0, areaNat = 0;
  gtk_widget_get_preferred_height_for_width(app.area, width, &areaMin, &areaNat);
  gtk_window_set_default_size(GTK_WINDOW(app.window), width, natural - areaNat + height);
}

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

void OnNetNotify(int code, intptr_t, intptr_t) {
  // The service's threads: only the atomic flags of the state.
  if (code == 2032) g_app->view.LinkLost();     // NotifyLinkLost
  if (code == 2029) g_app->view.LinkRemade();   // NotifyReconnected
  if (code == 2030) g_app->view.LinkGaveUp();   // NotifyReconnectGaveUp
}

}  // namespace

int main(int argc, char** argv) {
  std::wstring progId = L"VEXILO.VexiloCtrl.1", script;
  int width = 384, height = 288;
  long exitAfter = -1;
  bool commands = false;
  App app;
  g_app = &app;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--progid" && hasValue)
      progId = plat::Utf8ToWide(argv[++i]);
    else if (a == "--size" && hasValue) {
      if (std::sscanf(argv[++i], "%dx%d", &width, &height) != 2 || width <= 0 || height <= 0 || width > 4096 ||
          height > 4096)
        return Usage();
    } else if (a == "--script" && hasValue)
      script = plat::Utf8ToWide(argv[++i]);
    else if (a == "--screenshot" && hasValue)
      app.screenshot = argv[++i];
    else if (a == "--shot-after-paints" && hasValue)
      app.shotAfterPaints = std::strtol(argv[++i], nullptr, 10);
    else if (a == "--exit-after" && hasValue)
      exitAfter = std::strtol(argv[++i], nullptr, 10);
    else if (a == "--commands")
      commands = true;
    else
      return Usage();
  }
  std::vector<vexhost::ScriptCall> calls;
  std::wstring error;
  if (!script.empty() && !vexhost::ParseScript(script, &calls, &error)) {
    std::fprintf(stderr, "kvviewer: script: %s\n", plat::WideToUtf8(error).c_str());
    return 2;
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "kvviewer: cannot open the display\n");
    return 1;
  }
  HRESULT hr = app.host.Create(progId);
  if (FAILED(hr)) {
    std::fprintf(stderr, "kvviewer: cannot create %s: %s (is it registered? see kvregsvr)\n",
                 plat::WideToUtf8(progId).c_str(), HresultText(hr).c_str());
    return 1;
  }
  vexhost::SetSaveDialog(GtkSaveDialog);
  BuildWindow(width, height);
  UpdateTitle();
  if (FAILED(hr = app.host.Activate(width, height))) {
    std::fprintf(stderr, "kvviewer: the control cannot be activated: %s\n", HresultText(hr).c_str());
    return 1;
  }
  app.host.SetNetNotify(OnNetNotify);
  g_unix_fd_add(plat::WindowMessageFd(), G_IO_IN, OnMessages, nullptr);
  g_timeout_add(40, OnTick, nullptr);
  gtk_widget_show_all(app.window);
  g_signal_connect(gdk_window_get_frame_clock(gtk_widget_get_window(app.window)), "after-paint",
                   G_CALLBACK(OnAfterPaint), nullptr);
  gtk_widget_grab_focus(app.area);
  UpdateState();

  for (const vexhost::ScriptCall& c : calls) {
    vexhost::CallResult r = Invoke(c.name, c.args);
    if (FAILED(r.hr)) {
      std::fprintf(stderr, "kvviewer: script: %s: dispatch failed, %s\n", plat::WideToUtf8(c.name).c_str(),
                   HresultText(r.hr).c_str());
      app.host.SetNetNotify(nullptr);
      return 1;
    }
    std::printf("%s -> %s\n", plat::WideToUtf8(c.name).c_str(),
                r.isString ? plat::WideToUtf8(r.text).c_str() : std::to_string(r.value).c_str());
    std::fflush(stdout);
    app.host.Pump(0);
  }
  FillFields();
  app.shotBase = app.host.PaintCount();
  if (commands) g_unix_fd_add(0, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), OnCommands, nullptr);
  if (exitAfter >= 0) g_timeout_add(static_cast<guint>(exitAfter), OnExitTimer, nullptr);
  gtk_main();
  app.host.SetNetNotify(nullptr);
  vexhost::SetSaveDialog(nullptr);
  app.host.Release();
  return app.exitCode;
}
