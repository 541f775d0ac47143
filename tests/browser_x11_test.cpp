// Browser tabs in the real GTK window under a virtual X server: the program itself, asked to
// print its address, with a child WebKitGTK view laid over its window. A tab loads a page from
// a loopback server of the test, the element picker answers the picked element's block,
// window.open arrives as an "open" message, the page's own script cannot reach the
// program's command channel, and a screenshot of the picker's highlight is kept in
// tests/artifacts/browser-picker.png.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <thread>

#include "support/program.h"
#include "support/virtual_display.h"
#include "support/window_program.h"
#include "support/ws_client.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// The pages the tab shows. The picked paragraph has no id, so its selector walks up.
constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Picker page 标题</title>
<style>
body { margin: 0; font: 16px sans-serif; background: #f8fafc; }
section { position: absolute; left: 40px; top: 60px; width: 300px; }
p.lead { margin: 0; height: 48px; line-height: 48px; color: rgb(10, 20, 30); background: #fde68a; }
#opener { position: absolute; left: 40px; top: 200px; width: 220px; height: 48px; }
</style></head>
<body>
<section class="card wide extra"><p class="lead" data-x="1" onclick="fetch('/report?clicked=lead')">Pick
   me   <b>now</b></p></section>
<button id="opener" onclick="window.open('/popup?x=1')">Open a window</button>
<a id="blank" href="/popup?b=1" target="_blank" style="position:absolute;left:40px;top:280px;font-size:24px">A new window</a>
<script>
const q = new URLSearchParams(location.search);
const P = q.get('port'), T = q.get('token') || '';
function ws(name, url) {
  return new Promise((r) => {
    let done = false;
    const fin = (v) => { if (!done) { done = true; r(name + '=' + v); } };
    try {
      const s = new WebSocket(url);
      s.onopen = () => { fin('open'); s.close(); };
      s.onerror = () => fin('error');
      s.onclose = () => fin('closed');
    } catch (e) { fin('throw'); }
    setTimeout(() => fin('timeout'), 8000);
  });
}
async function get(name, url) {
  try { const res = await fetch(url); await res.text(); return name + '=read-' + res.status; }
  catch (e) { return name + '=blocked'; }
}
Promise.all([
  ws('ws_plain', 'ws://127.0.0.1:' + P + '/ipc'),
  ws('ws_token', 'ws://127.0.0.1:' + P + '/ipc?token=' + T),
  get('fetch_ipc', 'http://127.0.0.1:' + P + '/ipc?token=' + T),
  get('fetch_page', 'http://127.0.0.1:' + P + '/'),
]).then((a) => fetch('/report?' + a.join('&')));
</script></body></html>)HTML";

// A loopback HTTP server of the test: serves the page and records every request target.
// Its state is shared with the threads that answer, which may outlive the object while the
// window process still holds a connection.
class PageServer {
 public:
  PageServer() : state_(std::make_shared<State>()) {
    state_->acceptor.open(asio::ip::tcp::v4());
    state_->acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
    state_->acceptor.listen();
    port_ = state_->acceptor.local_endpoint().port();
    thread_ = std::thread([state = state_] { serve(state); });
  }
  ~PageServer() {
    state_->stopping = true;
    // A connection of our own wakes the blocking accept.
    boost::system::error_code ec;
    asio::ip::tcp::socket wake(state_->io);
    wake.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
    thread_.join();
  }
  unsigned short port() const { return port_; }
  std::vector<std::string> targets() {
    std::lock_guard lock(state_->mu);
    return state_->targets;
  }
  // The first recorded target that starts with `prefix`, waiting up to `limit`.
  std::optional<std::string> wait_for(const std::string& prefix, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    do {
      for (auto& t : targets()) {
        if (t.starts_with(prefix)) return t;
      }
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
  }

 private:
  struct State {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor{io};
    std::atomic<bool> stopping{false};
    std::mutex mu;
    std::vector<std::string> targets;
  };

  static void serve(std::shared_ptr<State> state) {
    for (;;) {
      auto socket = std::make_shared<asio::ip::tcp::socket>(state->io);
      boost::system::error_code ec;
      state->acceptor.accept(*socket, ec);
      if (ec || state->stopping) return;
      std::thread([state, socket] { answer(state, *socket); }).detach();
    }
  }
  static void answer(const std::shared_ptr<State>& state, asio::ip::tcp::socket& socket) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      http::read(socket, buffer, req, ec);
      if (ec) return;
      std::string target(req.target());
      {
        std::lock_guard lock(state->mu);
        state->targets.push_back(target);
      }
      http::response<http::string_body> res{http::status::ok, req.version()};
      res.set(http::field::content_type, "text/html; charset=utf-8");
      if (target.starts_with("/download")) {
        // What a hostile page offers: a script to save, named for where it would do harm.
        res.set(http::field::content_type, "application/octet-stream");
        res.set(http::field::content_disposition, "attachment; filename=\"evil-download.sh\"");
        res.body() = "#!/bin/sh\necho pwned\n";
      } else if (target.starts_with("/page")) res.body() = kPage;
      else if (target.starts_with("/second")) res.body() = "<!doctype html><title>Second</title><h1 id=section>Second</h1>";
      else res.body() = "<!doctype html><title>ok</title>ok";
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(socket, res, ec);
      if (ec || !res.keep_alive()) return;
    }
  }

  std::shared_ptr<State> state_;
  unsigned short port_ = 0;
  std::thread thread_;
};

// Pulls the tab until a message satisfies `want`; the messages seen go to `seen`.
std::optional<Json> pull_until(WsClient& ws, const std::string& tab,
                               const std::function<bool(const Json&)>& want,
                               std::vector<std::string>& seen,
                               std::chrono::milliseconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    Json answer = ws.call("browser_pull", {{"tabId", tab}});
    if (answer.contains("ok") && answer["ok"].is_string()) {
      std::string text = answer["ok"].get<std::string>();
      if (seen.empty() || seen.back() != text) seen.push_back(text);
      Json msg = Json::parse(text, nullptr, false);
      if (!msg.is_discarded() && want(msg)) return msg;
    } else if (answer.contains("ok") && answer["ok"].is_null()) {
      if (seen.empty() || seen.back() != "null") seen.push_back("null");
    } else if (answer.contains("err")) {
      seen.push_back("err: " + answer["err"].dump());
    }
    std::this_thread::sleep_for(150ms);
  }
  return std::nullopt;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (auto& s : v) out += s + "\n";
  return out;
}

TEST(BrowserX11, TabLoadsPicksOpensAndCannotReachTheCommandChannel) {
  if (!VirtualDisplay::available() || capture("command -v xdotool").empty())
    GTEST_SKIP() << "Xvfb or xdotool is missing";
  VirtualDisplay xvfb;
  const std::string display = xvfb.name();
  ASSERT_FALSE(display.empty()) << "Xvfb did not start";
  TempDir root;
  // The program itself with its window on the private display; it prints its address, page
  // secret included, because the test asks it to.
  WindowProgram window(root.path(), xvfb, {.read_address = true});
  ASSERT_TRUE(window.address_printed());
  const unsigned short port = window.port();
  const std::string token = window.token();

  PageServer pages;
  WsClient ws(port, window_options(window));

  // Addresses a tab must never load are refused before any view is made.
  for (std::string bad : {"file:///etc/passwd", "javascript:alert(1)", "data:text/html,x", "127.0.0.1:8080"}) {
    Json r = ws.call("plugin:webview|create_webview", {{"options", {{"label", "browser-bad"}, {"url", bad}}}});
    EXPECT_TRUE(r.value("err", "").starts_with("bad url: ")) << bad << " " << r.dump();
  }

  // The tab, laid over the window at (100, 80). The window may still be on its way.
  const std::string tab = "t1";
  const std::string page_url = "http://127.0.0.1:" + std::to_string(pages.port()) + "/page.html?port=" +
                               std::to_string(port) + "&token=" + token;
  const Json created = open_tab(ws, page_url);
  ASSERT_TRUE(created.contains("ok")) << created.dump();
  EXPECT_EQ(ws.call("browser_navigate", {{"tabId", tab}, {"url", "file:///etc/passwd"}}).value("err", ""),
            "bad url: scheme file: is not opened in a tab (only http, https and about:blank)");

  // The page loads and reports itself once the script is in.
  std::vector<std::string> seen;
  ASSERT_TRUE(pages.wait_for("/page.html", 60s)) << "the tab did not ask for the page";
  auto nav = pull_until(ws, tab, [&](const Json& m) {
    if (m.value("t", "") == "nav" && m.contains("title") && m["title"] == "Picker page 标题") return true;
    ws.call("browser_inject", {{"tabId", tab}});
    return false;
  }, seen);
  ASSERT_TRUE(nav) << joined(seen);
  EXPECT_EQ((*nav)["url"], page_url);

  // The page's script tried the program's port: no secret, then the secret from a wrong
  // origin. Neither socket opened and neither answer could be read.
  auto report = pages.wait_for("/report?ws_plain", 60s);
  ASSERT_TRUE(report) << joined(pages.targets());
  EXPECT_EQ(*report, "/report?ws_plain=error&ws_token=error&fetch_ipc=blocked&fetch_page=blocked");
  // The same two requests, as the page's engine sent them, are refused by the server.
  for (auto [name, with_token] : {std::pair{"no secret", false}, std::pair{"wrong origin", true}}) {
    SCOPED_TRACE(name);
    WsClient::Options o;
    o.query_token = with_token ? token : "";
    o.origin = "http://127.0.0.1:" + std::to_string(pages.port());
    try {
      WsClient refused(port, o);
      ADD_FAILURE() << "the upgrade was accepted";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(with_token ? "403" : "401"), std::string::npos) << e.what();
    }
  }

  // Select mode, then the pointer over the paragraph: the highlight shows.
  const std::string x = "DISPLAY=" + display + " xdotool ";
  const std::string id = window.window_id();
  ASSERT_FALSE(id.empty()) << "no window named TarnWheel; " << window.diagnosis();
  ASSERT_TRUE(ws.call("browser_set_select_mode", {{"tabId", tab}, {"on", true}}).contains("ok"));
  // The paragraph's box in the page is (40, 60) to (340, 108); the view starts at (100, 80).
  // The pointer moves over it again until the picker, once it is in, draws its highlight.
  fs::path artifacts = fs::path(TW_SOURCE_DIR) / "tests" / "artifacts";
  fs::create_directories(artifacts);
  fs::path shot = artifacts / "browser-picker.png";
  std::string border;
  wait_until(
      [&] {
        capture(x + "mousemove --window " + id + " 300 175 2>/dev/null");
        capture(x + "mousemove --window " + id + " 290 165 2>/dev/null");
        // The overlay's top border, half-way along the paragraph.
        border = screenshot(display, shot, "%[pixel:p{290,141}]");
        return border.find("59,130,246") != std::string::npos;
      },
      kWindowLimit, 300ms);
  EXPECT_NE(border.find("59,130,246"), std::string::npos) << "no highlight in " << shot << ": " << border;

  // The click picks: one "el" message, the page never saw the click.
  capture(x + "click 1 2>/dev/null");
  auto el = pull_until(ws, tab, [](const Json& m) { return m.value("t", "") == "el"; }, seen);
  ASSERT_TRUE(el) << joined(seen);
  const Json& payload = (*el)["payload"];
  EXPECT_EQ(payload["tag"], "p");
  EXPECT_EQ(payload["text"], "Pick me now");
  EXPECT_EQ(payload["title"], "Picker page 标题");
  EXPECT_EQ(payload["url"], page_url);
  const std::string block = payload["block"];
  for (std::string want : {"URL: " + page_url + "\n", std::string("Title: Picker page 标题\n"), std::string("Tag: p\n"),
                           std::string("Accessible name: Pick me now\n"),
                           std::string("Selector: html > body > section.card.wide > p.lead\n"),
                           std::string("XPath: /html[1]/body[1]/section[1]/p[1]\n"),
                           std::string("Attributes: class=\"lead\" data-x=\"1\" onclick=\"fetch('/report?clicked=lead')\"\n"),
                           std::string("Color: rgb(10, 20, 30)\n"), std::string("Rect: x=40, y=60, width=300, height=48\n"),
                           std::string("Text:\n```\nPick me now\n```\n"),
                           std::string("HTML excerpt:\n```html\n<p class=\"lead\" data-x=\"1\">Pick me <b>now</b></p>\n```")}) {
    EXPECT_NE(block.find(want), std::string::npos) << "missing: " << want << "\nin:\n" << block;
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(pages.wait_for("/report?clicked", 10ms)) << "the pick reached the page";
  // Select mode ended with the pick: the next click is the page's own.
  capture(x + "click 1 2>/dev/null");
  EXPECT_TRUE(pages.wait_for("/report?clicked=lead", 60s)) << joined(pages.targets());

  // window.open from the page arrives as an "open" message; no window opens.
  capture(x + "mousemove --window " + id + " 240 304 click 1 2>/dev/null");
  auto open = pull_until(ws, tab, [](const Json& m) { return m.value("t", "") == "open"; }, seen);
  ASSERT_TRUE(open) << joined(seen);
  EXPECT_EQ((*open)["url"], "http://127.0.0.1:" + std::to_string(pages.port()) + "/popup?x=1");
  EXPECT_FALSE(pages.wait_for("/popup", 500ms));
  // The message is taken: the page's address is its own again.
  auto back = pull_until(
      ws, tab, [](const Json& m) { return m.value("t", "") == "nav"; }, seen);
  ASSERT_TRUE(back) << joined(seen);
  EXPECT_EQ((*back)["url"], page_url);

  // A link to a new window is the front end's to open; the tab stays.
  capture(x + "mousemove --window " + id + " 160 372 click 1 2>/dev/null");
  auto blank = pull_until(ws, tab, [](const Json& m) { return m.value("t", "") == "open"; }, seen);
  ASSERT_TRUE(blank) << joined(seen);
  EXPECT_EQ((*blank)["url"], "http://127.0.0.1:" + std::to_string(pages.port()) + "/popup?b=1");
  EXPECT_FALSE(pages.wait_for("/popup", 500ms));

  // A page that routes by its fragment gets that fragment back once the message is taken.
  ASSERT_TRUE(ws.call("browser_navigate", {{"tabId", tab}, {"url", page_url + "#/a"}}).contains("ok"));
  ASSERT_TRUE(pull_until(ws, tab, [&](const Json& m) { return m.value("url", "") == page_url + "#/a"; }, seen)) << joined(seen);
  capture(x + "mousemove --window " + id + " 240 304 click 1 2>/dev/null");
  ASSERT_TRUE(pull_until(ws, tab, [](const Json& m) { return m.value("t", "") == "open"; }, seen)) << joined(seen);
  auto routed = pull_until(
      ws, tab, [](const Json& m) { return m.value("t", "") == "nav"; }, seen);
  ASSERT_TRUE(routed) << joined(seen);
  EXPECT_EQ((*routed)["url"], page_url + "#/a");

  // Hidden, the tab's area shows the window again; placed, the page is back where it was put.
  auto pixel_at = [&](int px, int py) {
    return screenshot(display, root.path() / "place.png",
                      "%[pixel:p{" + std::to_string(px) + "," + std::to_string(py) + "}]");
  };
  auto wait_pixel = [&](int px, int py, bool page) {
    std::string got;
    wait_until(
        [&] {
          got = pixel_at(px, py);
          return (got.find("248,250,252") != std::string::npos) == page;
        },
        kWindowLimit);
    return got;
  };
  ASSERT_TRUE(ws.call("browser_set_visible", {{"tabId", tab}, {"visible", false}, {"x", 0}, {"y", 0}, {"width", 0}, {"height", 0}}).contains("ok"));
  EXPECT_EQ(wait_pixel(700, 500, false).find("248,250,252"), std::string::npos);
  ASSERT_TRUE(ws.call("browser_set_visible", {{"tabId", tab}, {"visible", true}, {"x", 400}, {"y", 300}, {"width", 600}, {"height", 400}}).contains("ok"));
  EXPECT_NE(wait_pixel(990, 690, true).find("248,250,252"), std::string::npos);
  EXPECT_EQ(pixel_at(300, 200).find("248,250,252"), std::string::npos);

  // A page with an anchor of its own: the pull answers its full address.
  const std::string second = "http://127.0.0.1:" + std::to_string(pages.port()) + "/second.html#section";
  ASSERT_TRUE(ws.call("browser_navigate", {{"tabId", tab}, {"url", second}}).contains("ok"));
  auto anchored = pull_until(ws, tab, [&](const Json& m) { return m.value("url", "") == second; }, seen);
  ASSERT_TRUE(anchored) << joined(seen);
  EXPECT_FALSE(anchored->contains("title"));

  // A download the page starts is refused: nothing is saved anywhere under the home.
  const std::string download = "http://127.0.0.1:" + std::to_string(pages.port()) + "/download";
  ASSERT_TRUE(ws.call("browser_navigate", {{"tabId", tab}, {"url", download}}).contains("ok"));
  ASSERT_TRUE(pages.wait_for("/download", 60s)) << joined(pages.targets());
  std::this_thread::sleep_for(3s);
  std::vector<std::string> saved;
  for (auto it = fs::recursive_directory_iterator(root.path());
       it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename().string().find("evil-download") != std::string::npos) saved.push_back(it->path().string());
  }
  EXPECT_TRUE(saved.empty()) << joined(saved);

  EXPECT_EQ(ws.call("browser_close", {{"tabId", tab}})["ok"], nullptr);
  EXPECT_EQ(ws.call("browser_close", {{"tabId", tab}})["ok"], nullptr);
  EXPECT_EQ(ws.call("browser_back", {{"tabId", tab}})["err"], "no webview for tab t1");
  EXPECT_EQ(ws.call("browser_pull", {{"tabId", tab}})["ok"], nullptr);
}

}  // namespace
}  // namespace tw::testing
