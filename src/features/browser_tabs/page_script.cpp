// The page-channel script evaluated in every browser tab. It runs in pages we do not
// control, so it swallows its own errors and keeps its one-time part behind a flag.
#include "features/browser_tabs/browser_tabs.h"

namespace tw::browser_tabs {

namespace {

constexpr std::string_view kScript = R"JS((function () {
  var W = window, D = document;
  function post(m) {
    try {
      var bytes = new TextEncoder().encode(JSON.stringify(m)), bin = '';
      for (var i = 0; i < bytes.length; i++) bin += String.fromCharCode(bytes[i]);
      if (location.hash.indexOf('__tw=') < 0) W.__tw_rh = location.hash;
      history.replaceState(history.state, '', location.pathname + location.search + '#__tw=' + btoa(bin));
    } catch (e) { /* a page that forbids changing its address loses this one message */ }
  }
  function pageUrl() {
    var u = location.href, i = u.indexOf('#__tw=');
    return i < 0 ? u : u.slice(0, i);
  }
  function reportNav() {
    if (location.hash.indexOf('__tw=') >= 0) return;
    if (location.hash) return;
    var sig = location.href + '\n' + D.title + '\n' + history.length;
    if (W.__tw_lastSig === sig) return;
    W.__tw_lastSig = sig;
    post({ t: 'nav', url: location.href, title: D.title, histLen: history.length });
  }
  reportNav();
  if (W.__tw_browser === true) return;

  W.addEventListener('load', reportNav);
  W.addEventListener('popstate', reportNav);
  var titleEl = D.querySelector('title');
  if (titleEl && W.MutationObserver) new MutationObserver(reportNav).observe(titleEl, { childList: true });

  var zoom = 1;
  W.addEventListener('wheel', function (e) {
    if (!e.ctrlKey) return;
    e.preventDefault();
    zoom = Math.round(Math.min(3, Math.max(0.3, zoom + (e.deltaY < 0 ? 0.1 : -0.1))) * 10) / 10;
    D.documentElement.style.zoom = String(zoom);
  }, { passive: false });

  function shortText(s, n) {
    s = String(s == null ? '' : s).replace(/\s+/g, ' ').trim();
    return s.length > n ? s.slice(0, n) + '\u2026' : s;
  }
  function tagOf(el) { return String(el.tagName || '').toLowerCase(); }
  function cssPath(el) {
    if (el.id) return tagOf(el) + '#' + el.id;
    var parts = [];
    for (var cur = el, depth = 0; cur && cur.nodeType === 1 && depth < 6; cur = cur.parentElement, depth++) {
      if (cur.id) { parts.unshift(tagOf(cur) + '#' + cur.id); break; }
      var part = tagOf(cur);
      if (typeof cur.className === 'string') {
        var names = cur.className.trim().split(/\s+/).filter(Boolean).slice(0, 2);
        if (names.length) part += '.' + names.join('.');
      }
      parts.unshift(part);
    }
    return parts.join(' > ');
  }
  function xPath(el) {
    var parts = [];
    for (var cur = el; cur && cur.nodeType === 1; cur = cur.parentElement) {
      var n = 1;
      for (var s = cur.previousElementSibling; s; s = s.previousElementSibling) if (s.tagName === cur.tagName) n++;
      parts.unshift(tagOf(cur) + '[' + n + ']');
    }
    return '/' + parts.join('/');
  }
  function cleanHtml(el) {
    var copy = el.cloneNode(true);
    copy.querySelectorAll('script,style,noscript').forEach(function (n) { n.remove(); });
    [copy].concat(Array.prototype.slice.call(copy.querySelectorAll('*'))).forEach(function (n) {
      Array.prototype.slice.call(n.attributes).forEach(function (a) { if (/^on/i.test(a.name)) n.removeAttribute(a.name); });
    });
    var html = String(copy.outerHTML).replace(/\s+/g, ' ');
    return html.length > 2000 ? html.slice(0, 2000) + ' <!-- truncated -->' : html;
  }
  // An attribute can hold a whole image as a data address; the block keeps a readable part.
  function attrText(el) {
    return Array.prototype.map.call(el.attributes, function (a) {
      var v = a.value.length > 300 ? a.value.slice(0, 300) + '\u2026' : a.value;
      return a.name + '="' + v + '"';
    }).join(' ');
  }
  function buildBlock(el) {
    var cs = getComputedStyle(el), r = el.getBoundingClientRect(), fence = '```';
    var label = el.getAttribute('aria-label');
    return [
      'URL: ' + pageUrl(),
      'Title: ' + D.title,
      'Tag: ' + tagOf(el),
      'Accessible name: ' + shortText(label || el.innerText, 120),
      'Selector: ' + cssPath(el),
      'XPath: ' + xPath(el),
      'Attributes: ' + attrText(el),
      'Color: ' + cs.color,
      'Font: ' + cs.fontSize + ' ' + cs.fontFamily,
      'Font weight: ' + cs.fontWeight,
      'Display: ' + cs.display,
      'Rect: x=' + Math.round(r.left) + ', y=' + Math.round(r.top) + ', width=' + Math.round(r.width) + ', height=' + Math.round(r.height),
      'Text:', fence, shortText(el.innerText, 1000), fence,
      'Nearby context:', fence, shortText(el.parentElement ? el.parentElement.innerText : '', 300), fence,
      'HTML excerpt:', fence + 'html', cleanHtml(el), fence
    ].join('\n');
  }

  var selecting = false, overlay = null, tip = null, hovered = null;
  function under(e) {
    var el = D.elementFromPoint(e.clientX, e.clientY);
    return el === overlay || el === tip ? null : el;
  }
  function onMove(e) {
    var el = under(e);
    if (!el) return;
    hovered = el;
    var r = el.getBoundingClientRect(), cs = getComputedStyle(el);
    overlay.style.left = r.left + 'px';
    overlay.style.top = r.top + 'px';
    overlay.style.width = r.width + 'px';
    overlay.style.height = r.height + 'px';
    tip.textContent = tagOf(el) + '  ' + Math.round(r.width) + 'x' + Math.round(r.height) + '   ' + cs.color + '   ' +
      cs.fontSize + ' ' + String(cs.fontFamily).split(',')[0];
    tip.style.left = Math.min(r.left, W.innerWidth - 320) + 'px';
    tip.style.top = (r.bottom + 8) + 'px';
  }
  function onPick(e) {
    e.preventDefault();
    e.stopPropagation();
    e.stopImmediatePropagation();
    var el = hovered || under(e);
    if (!el) return;
    post({ t: 'el', payload: { url: pageUrl(), title: D.title, tag: tagOf(el), text: shortText(el.innerText, 80), block: buildBlock(el) } });
    setSelect(false);
  }
  function setSelect(on) {
    selecting = !!on;
    if (!overlay) {
      overlay = D.createElement('div');
      overlay.style.cssText = 'position:fixed;pointer-events:none;border:2px solid #3b82f6;background:rgba(59,130,246,0.12);' +
        'z-index:2147483646;border-radius:3px;transition:all .04s;left:0;top:0;width:0;height:0;box-sizing:border-box';
      tip = D.createElement('div');
      tip.style.cssText = 'position:fixed;pointer-events:none;z-index:2147483647;background:#1e293b;color:#e2e8f0;' +
        'font:12px ui-monospace, monospace;padding:8px 12px;border-radius:10px;box-shadow:0 8px 24px rgba(0,0,0,.4);' +
        'max-width:60vw;white-space:nowrap;overflow:hidden';
      D.documentElement.appendChild(overlay);
      D.documentElement.appendChild(tip);
    }
    overlay.style.display = tip.style.display = selecting ? 'block' : 'none';
    hovered = null;
    if (selecting) {
      W.addEventListener('mousemove', onMove, true);
      W.addEventListener('click', onPick, true);
    } else {
      W.removeEventListener('mousemove', onMove, true);
      W.removeEventListener('click', onPick, true);
    }
  }
  W.__tw_setSelect = setSelect;

  W.open = function (u) {
    try { post({ t: 'open', url: new URL(String(u), location.href).href }); } catch (e) { /* no address: nothing to open */ }
    return null;
  };
  function onLinkClick(e) {
    if (selecting) return;
    var node = e.target;
    var a = node && node.closest ? node.closest('a[href]') : null;
    if (!a) return;
    var href = typeof a.href === 'string' ? a.href : '';
    if (!/^https?:/i.test(href)) return;
    if (e.type === 'auxclick' && e.button !== 1) return;
    if (a.target === '_blank' || e.metaKey || e.ctrlKey || e.button === 1) {
      e.preventDefault();
      e.stopPropagation();
      post({ t: 'open', url: href });
    }
  }
  W.__tw_onLinkClick = onLinkClick;
  D.addEventListener('click', onLinkClick, true);
  D.addEventListener('auxclick', onLinkClick, true);
  W.__tw_browser = true;
})();)JS";

}  // namespace

std::string_view page_channel_script() { return kScript; }

}  // namespace tw::browser_tabs
