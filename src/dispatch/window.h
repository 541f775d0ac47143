// What the shell's window offers the command bodies: window requests, the clipboard,
// file dialogs and the child web views. A headless shell offers none of them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tw::dispatch {

// Child web views laid over the window (the in-app browser tabs), each found by its label.
// Every operation answers an error text, or nothing when it was carried out; scripts run
// in the page later, apart from the caller's thread.
class ChildWebViews {
 public:
  virtual ~ChildWebViews() = default;
  virtual bool exists(const std::string& label) = 0;
  // Makes a view labelled `label` at (x, y), width by height logical pixels of the window,
  // loading `url`, which the caller has checked. A label already in use is an error.
  virtual std::optional<std::string> create(const std::string& label, const std::string& url, double x, double y,
                                            double width, double height) = 0;
  virtual std::optional<std::string> eval(const std::string& label, const std::string& script) = 0;
  virtual std::optional<std::string> navigate(const std::string& label, const std::string& url) = 0;
  // The page's current address; nothing when there is no such view.
  virtual std::optional<std::string> url(const std::string& label) = 0;
  virtual std::optional<std::string> set_position(const std::string& label, double x, double y) = 0;
  // 0 by 0 hides the view.
  virtual std::optional<std::string> set_size(const std::string& label, double width, double height) = 0;
  virtual std::optional<std::string> open_devtools(const std::string& label) = 0;
  virtual std::optional<std::string> close(const std::string& label) = 0;
};

// Window requests the shell can carry out; a headless shell answers them with no-ops.
class WindowControl {
 public:
  virtual ~WindowControl() = default;
  virtual bool has_main_window() const = 0;
  virtual void raise_main_window() = 0;  // unminimize, show, focus; failures ignored
  virtual void minimize() {}
  virtual void toggle_maximize() {}
  virtual void close() {}
  virtual void start_dragging() {}
  virtual void request_attention(bool on) { (void)on; }
  // Whether the system clipboard offers a list of files (text/uri-list).
  virtual bool clipboard_has_files() { return false; }
  // The clipboard's file-list texts: "text/uri-list" and GNOME's "x-special/gnome-copied-files"
  // (a "copy" or "cut" line, then URIs), each absent when not offered. Nothing when this
  // window has no clipboard or its owner does not answer.
  struct ClipboardFileTexts {
    std::optional<std::string> uri_list;
    std::optional<std::string> gnome_copied;
  };
  virtual std::optional<ClipboardFileTexts> clipboard_file_texts() { return std::nullopt; }
  // Offers a file list in both forms (empty texts clear the clipboard). False when it cannot.
  virtual bool set_clipboard_file_texts(std::string uri_list, std::string gnome_copied) {
    (void)uri_list;
    (void)gnome_copied;
    return false;
  }

  struct DialogRequest {
    bool save = false;
    bool directory = false;
    bool multiple = false;
    std::string title;
    std::string default_path;
  };
  // Shows a native file dialog; `done` receives the chosen paths (empty when cancelled),
  // on any thread. False when this window cannot show one (the page then asks itself).
  virtual bool pick_paths(const DialogRequest& request,
                          std::function<void(std::vector<std::string>)> done) {
    (void)request;
    (void)done;
    return false;
  }
  // The window's child web views; none in headless mode.
  virtual ChildWebViews* child_web_views() { return nullptr; }
};

}  // namespace tw::dispatch
