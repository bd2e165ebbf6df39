// kvviewer: a desktop container of the viewer control in a GTK 3 window.
//
//   kvviewer [--progid ID] [--size WxH] [--script CALLS]
//            [--screenshot FILE.png --shot-after-paints N] [--exit-after MS]
//
// The control is created by its ProgID through the registry (register it
// first with kvregsvr). --script runs calls as a page script would, e.g.
//   'setServerIP("127.0.0.2"); setServerPort("9908"); setMonitorIP("127.0.0.3"); connect("IRZ")'
// The buttons call the pan-tilt and lens methods; the snapshot button opens
// GTK's save dialog. --screenshot grabs the window's picture area from the X
// server after the control has painted N more times than when the script
// ended, then quits; --exit-after quits after MS milliseconds (exit code 3
// if a screenshot was asked for and not taken).
//
// The GTK thread is the control's one thread: it pumps the platform's
// messages whenever they arrive and redraws when the control's surface
// changes.
#include <gtk/gtk.h>
#include <glib-unix.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/File.h"
#include "platform/Path.h"
#include "platform/Text.h"
#include "platform/Window.h"
#include "viewer/host/ControlHost.h"

namespace {

// State shared by the GTK callbacks, which reach it through g_app. It lives on main's stack, and
// gtk_main runs inside that scope.
struct App {
  vexhost::ControlHost host;
  GtkWidget* window = nullptr;
  GtkWidget* area = nullptr;
  GtkWidget* status = nullptr;
  // Paint count seen at the last tick; a different count is what makes OnTick ask for a redraw.
  uint64_t lastPaint = 0;
  std::string screenshot;
  // While negative, no screenshot is taken, even if a file was named.
  long shotAfterPaints = -1;
  uint64_t shotBase = 0;
  bool shotTaken = false;
  int exitCode = 0;
};

App* g_app = nullptr;

void SetStatus(const std::wstring& text) {
  if (g_app->status) gtk_label_set_text(GTK_LABEL(g_app->status), plat::WideToUtf8(text).c_str());
}

// Calls a control method, then asks getErrorText and appends its answer in brackets if there is
// one. A call of opLeft that returns 1 with no error text shows as "opLeft = 1".
void CallAndShow(const std::wstring& name, const std::vector<vexhost::Arg>& args = {}) {
  vexhost::CallResult r = g_app->host.Call(name, args);
  std::wstring text = name + L" = ";
  if (FAILED(r.hr))
    text += L"dispatch error";
  else
    text += r.isString ? r.text : std::to_wstring(r.value);
  std::wstring err = g_app->host.Call(L"getErrorText", {}).text;
  if (!err.empty()) text += L"   (" + err + L")";
  SetStatus(text);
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

// False leaves shotTaken unset, so OnTick tries again at its next run. That covers an area that
// has no GDK window yet as well as a file that cannot be written.
bool TakeScreenshot() {
  GdkWindow* gw = gtk_widget_get_window(g_app->area);
  if (!gw) return false;
  const int w = gtk_widget_get_allocated_width(g_app->area), h = gtk_widget_get_allocated_height(g_app->area);
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(gw, 0, 0, w, h);
  if (!pb) return false;
  GError* err = nullptr;
  bool ok = gdk_pixbuf_save(pb, g_app->screenshot.c_str(), "png", &err, nullptr);
  if (err) {
    std::fprintf(stderr, "kvviewer: %s\n", err->message);
    g_error_free(err);
  }
  g_object_unref(pb);
  return ok;
}

// Messages of the control's window arrived.
gboolean OnMessages(gint, GIOCondition, gpointer) {
  // Zero milliseconds handles what is waiting and returns, since blocking here would freeze the
  // GTK loop.
  g_app->host.Pump(0);
  return G_SOURCE_CONTINUE;
}

// Redraws when the control has painted, and takes the screenshot when due.
gboolean OnTick(gpointer) {
  // Pumping before the count is read lets paints caused by waiting messages count in this same
  // tick.
  g_app->host.Pump(0);
  const uint64_t paints = g_app->host.PaintCount();
  if (paints != g_app->lastPaint) {
    g_app->lastPaint = paints;
    gtk_widget_queue_draw(g_app->area);
  }
  // Due once the count reaches the base plus N: with a base of 12 and N of 3, at paint 15. The
  // test is "at least", because several paints can fall between two ticks.
  if (!g_app->screenshot.empty() && !g_app->shotTaken && g_app->shotAfterPaints >= 0 &&
      paints >= g_app->shotBase + static_cast<uint64_t>(g_app->shotAfterPaints)) {
    // Draw the newest picture first, then read it back from the X server.
    gtk_widget_queue_draw(g_app->area);
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    // Waits until the X server has worked through the drawing requests; otherwise the read could
    // still find the previous picture.
    gdk_display_sync(gdk_display_get_default());
    g_app->shotTaken = TakeScreenshot();
    if (g_app->shotTaken) {
      g_app->exitCode = 0;
      gtk_main_quit();
    }
  }
  return G_SOURCE_CONTINUE;
}

// Fires once. Code 3 is set only when a screenshot was asked for and is still outstanding.
gboolean OnExitTimer(gpointer) {
  if (!g_app->screenshot.empty() && !g_app->shotTaken) g_app->exitCode = 3;
  gtk_main_quit();
  return G_SOURCE_REMOVE;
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

// The system's save dialog, with the request's filters, overwrite
// confirmation after the default extension is added.
bool GtkSaveDialog(const plat::SaveFileRequest& req, std::wstring* path) {
  // Goes round again only when the user declines to replace an existing file. The dialog is
  // destroyed before that question, so each round builds a new one.
  for (;;) {
    GtkWidget* dlg = gtk_file_chooser_dialog_new("保存快照", GTK_WINDOW(g_app->window), GTK_FILE_CHOOSER_ACTION_SAVE,
                                                 "_Cancel", GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(dlg);
    // filterIndex counts from 1, so an index of 1 selects the first filter, and one outside the
    // list selects none here.
    int index = 1;
    for (const auto& f : req.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, plat::WideToUtf8(f.first).c_str());
      for (const std::wstring& p : Patterns(f.second)) gtk_file_filter_add_pattern(filter, plat::WideToUtf8(p).c_str());
      // The chooser takes over the new filter's floating reference, so nothing is released here.
      gtk_file_chooser_add_filter(fc, filter);
      if (index++ == req.filterIndex) gtk_file_chooser_set_filter(fc, filter);
    }
    if (!req.initialName.empty()) gtk_file_chooser_set_current_name(fc, plat::WideToUtf8(req.initialName).c_str());
    if (!req.initialFolder.empty())
      gtk_file_chooser_set_current_folder(fc, plat::WideToUtf8(req.initialFolder).c_str());
    std::string chosen;
    if (gtk_dialog_run(GTK_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
      // The name is allocated by GLib and has to go back through g_free. It can be null, in which
      // case chosen stays empty and the round ends like a cancel.
      if (char* f = gtk_file_chooser_get_filename(fc)) {
        chosen = f;
        g_free(f);
      }
    }
    gtk_widget_destroy(dlg);
    if (chosen.empty()) return false;
    // The extension goes on before the existence test, so the question concerns the name handed
    // back to the control. GTK's own overwrite check would look at the name as typed.
    chosen = vexhost::WithDefaultExtension(chosen, req.defaultExtension);
    if ((req.flags & plat::kOfnOverwritePrompt) && plat::FileExists(chosen)) {
      GtkWidget* q = gtk_message_dialog_new(GTK_WINDOW(g_app->window), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                            GTK_BUTTONS_YES_NO, "%s 已存在。\n要替换它吗？", chosen.c_str());
      const int answer = gtk_dialog_run(GTK_DIALOG(q));
      gtk_widget_destroy(q);
      if (answer != GTK_RESPONSE_YES) continue;  // choose again
    }
    *path = plat::Utf8ToWide(chosen);
    return true;
  }
}

// The method name travels as the signal's user data, a bare pointer, so it must outlive the
// button; the callers pass string literals. The plus sign turns the lambda into a plain function
// pointer, which G_CALLBACK can cast.
void AddButton(GtkWidget* box, const char* label, const wchar_t* method) {
  GtkWidget* b = gtk_button_new_with_label(label);
  g_signal_connect(b, "clicked", G_CALLBACK(+[](GtkButton*, gpointer m) {
                     CallAndShow(static_cast<const wchar_t*>(m));
                   }),
                   const_cast<wchar_t*>(method));
  gtk_box_pack_start(GTK_BOX(box), b, FALSE, FALSE, 0);
}

int Usage() {
  std::fprintf(stderr,
               "usage: kvviewer [--progid ID] [--size WxH] [--script CALLS]\n"
               "                [--screenshot FILE.png --shot-after-paints N] [--exit-after MS]\n");
  return 2;
}

}  // namespace

// The order matters: the control is created, then the widgets, then the control is activated, and
// only then are its messages watched and the script run. The GTK loop starts last, so a script
// error ends the program before it.
int main(int argc, char** argv) {
  std::wstring progId = L"VEXILO.VexiloCtrl.1", script;
  int width = 384, height = 288;
  long exitAfter = -1;
  App app;
  g_app = &app;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An option that needs a value but stands last matches no branch and ends in Usage.
    const bool hasValue = i + 1 < argc;
    if (a == "--progid" && hasValue)
      progId = plat::Utf8ToWide(argv[++i]);
    else if (a == "--size" && hasValue) {
      // Both numbers are required and each must lie between 1 and 4096.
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
    else
      return Usage();
  }
  // Comes after the loop above, which knows only this program's options, so GTK's own command line
  // options end in Usage.
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "kvviewer: cannot open the display\n");
    return 1;
  }
  HRESULT hr = app.host.Create(progId);
  if (FAILED(hr)) {
    std::fprintf(stderr, "kvviewer: cannot create %s: 0x%08X (is it registered? see kvregsvr)\n",
                 plat::WideToUtf8(progId).c_str(), static_cast<unsigned>(hr));
    return 1;
  }
  // From here on the control's save requests open GtkSaveDialog, which needs app.window as its
  // parent.
  vexhost::SetSaveDialog(GtkSaveDialog);

  app.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(app.window), "kvviewer - Vexilo");
  // Closing the window ends gtk_main, and the lines after it then release the control.
  g_signal_connect(app.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GtkWidget* vbox = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  gtk_container_add(GTK_CONTAINER(app.window), vbox);
  app.area = gtk_drawing_area_new();
  // A minimum rather than a fixed size: the area is packed to expand, and OnSizeAllocate passes
  // growth on to the control.
  gtk_widget_set_size_request(app.area, width, height);
  gtk_box_pack_start(GTK_BOX(vbox), app.area, TRUE, TRUE, 0);
  g_signal_connect(app.area, "draw", G_CALLBACK(OnDraw), nullptr);
  g_signal_connect(app.area, "size-allocate", G_CALLBACK(OnSizeAllocate), nullptr);

  GtkWidget* row1 = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 2);
  AddButton(row1, "手动", L"startOp");
  AddButton(row1, "结束手动", L"stopOP");
  AddButton(row1, "◀", L"opLeft");
  AddButton(row1, "▲", L"opTop");
  AddButton(row1, "▼", L"opDown");
  AddButton(row1, "▶", L"opRight");
  gtk_box_pack_start(GTK_BOX(vbox), row1, FALSE, FALSE, 0);
  GtkWidget* row2 = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 2);
  AddButton(row2, "CCD 近", L"opCCDNear");
  AddButton(row2, "CCD 远", L"opCCDFar");
  AddButton(row2, "IR 近", L"opIRNear");
  AddButton(row2, "IR 远", L"opIRFar");
  AddButton(row2, "自动调焦", L"opAuto");
  AddButton(row2, "拍照", L"photoCCD");
  AddButton(row2, "停止视频", L"ocxVideoStop");
  gtk_box_pack_start(GTK_BOX(vbox), row2, FALSE, FALSE, 0);
  app.status = gtk_label_new("");
  gtk_label_set_xalign(GTK_LABEL(app.status), 0.0f);
  gtk_box_pack_start(GTK_BOX(vbox), app.status, FALSE, FALSE, 0);

  // Must precede gtk_widget_show_all, since the first size allocation already asks for the size of
  // the control's window.
  if (FAILED(app.host.Activate(width, height))) {
    std::fprintf(stderr, "kvviewer: the control cannot be activated\n");
    return 1;
  }
  // The descriptor gives a prompt reaction to messages, while the 40 ms timer, about 25 runs a
  // second, looks for new paints and the screenshot.
  g_unix_fd_add(plat::WindowMessageFd(), G_IO_IN, OnMessages, nullptr);
  g_timeout_add(40, OnTick, nullptr);
  gtk_widget_show_all(app.window);

  if (!script.empty()) {
    std::wstring error;
    if (!app.host.RunScript(script, &error, [](const std::wstring& name, const vexhost::CallResult& r) {
          std::printf("%s -> %s\n", plat::WideToUtf8(name).c_str(),
                      r.isString ? plat::WideToUtf8(r.text).c_str() : std::to_string(r.value).c_str());
          // Flushed after each call, so a program reading through a pipe sees every result as it
          // comes.
          std::fflush(stdout);
        })) {
      std::fprintf(stderr, "kvviewer: script: %s\n", plat::WideToUtf8(error).c_str());
      return 1;
    }
  }
  // Taken after the script, so that paints during connecting do not count towards the screenshot.
  app.shotBase = app.host.PaintCount();
  // Zero is a valid delay that quits almost at once; a negative value means no timer.
  if (exitAfter >= 0) g_timeout_add(static_cast<guint>(exitAfter), OnExitTimer, nullptr);
  gtk_main();
  // The dialog hook goes first, as it uses g_app and the window, and the control must not call it
  // while being released.
  vexhost::SetSaveDialog(nullptr);
  app.host.Release();
  return app.exitCode;
}
