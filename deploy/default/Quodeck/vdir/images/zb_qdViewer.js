// Quodeck viewer: the converted page's side of the viewer's window. Every page the engines write
// for the viewer loads this file from its head, after the variables that place it (g_szZBQDMenu,
// g_szZBQDProduct, g_szZBQDClose, g_nZBQDEngine, g_nZBQDPage, g_nZBQDPages, g_szZBQDFirstPage).
//
// In the viewer's window (the page is the top window) the menu page (cmd=menu) is put beside the
// document in a frame named "Left"; the document stays the window's own page, so its links to
// the next and previous pages move the whole window and the menu comes along. The menu's links
// (zb_qdRich.js) call the functions below on the menu's parent:
//   f_ZBShowIndex       the document's first page
//   f_ZBShowProperties  a small box with the document's name and its number of pages
//   f_ZBZoom            the next zoom step of the document (kept for the window's later pages)
//   f_ZBPrint           the printable pages: the print command with this document's address
//                       (cmd=print), whose page prints itself once loaded; a page no print
//                       command can make (the fallback page) prints as it is
//   f_ZBClose           the close command (cmd=close): its answer closes the window
//   f_ZBFoldMenu        folds the menu's frame to its toggle, or opens it again
// A page of the print command (cmd=print in its address) gets the menu too, and prints itself.
// The menu never prints: its frame is hidden in print media.
(function () {
  var kMenuWidth = 160;
  var kFoldedWidth = 60;
  var kZoomSteps = [1, 1.25, 1.5, 2, 0.75];
  var kZoomKey = "zbqdZoom";
  var kFoldKey = "zbqdMenuFolded";

  function stored(key) {
    try {
      return window.sessionStorage ? window.sessionStorage.getItem(key) : null;
    } catch (e) {
      return null;
    }
  }
  function store(key, value) {
    try {
      if (window.sessionStorage) window.sessionStorage.setItem(key, value);
    } catch (e) {
    }
  }

  function isPrintPage() {
    return /[?&]cmd=print(&|$)/i.test(window.location.search);
  }

  // The product's address: the page's variable, else the page's own address up to its
  // "/cmd/show/file/".
  function product() {
    if (window.g_szZBQDProduct) return window.g_szZBQDProduct;
    var path = window.location.pathname;
    var at = path.indexOf("/cmd/show/file/");
    return at > 0 ? path.substring(0, at) : "";
  }

  // The value of the query parameter `name` of this page's address, as it stands ("" if none).
  function queryValue(name) {
    var pairs = window.location.search.substring(1).split("&");
    for (var i = 0; i < pairs.length; i++) {
      var equals = pairs[i].indexOf("=");
      if (equals > 0 && pairs[i].substring(0, equals).toLowerCase() === name.toLowerCase()) {
        return pairs[i].substring(equals + 1);
      }
    }
    return "";
  }

  function documentBox() {
    return document.getElementById("zbqdDocument") || document.body;
  }

  // The box's zoom scales the whole page; --qd-zoom tells the pages' style (the engines' own) the
  // factor, so that a picture's bound (the page's width at zoom 1) grows with it and a page
  // picture is as much wider as the text is larger.
  function applyZoom(step) {
    var box = documentBox();
    if (!box) return;
    var factor = String(kZoomSteps[step] || 1);
    box.style.zoom = factor;
    if (box.style.setProperty) box.style.setProperty("--qd-zoom", factor);
  }

  function zoomStep() {
    var step = parseInt(stored(kZoomKey) || "0", 10);
    return step >= 0 && step < kZoomSteps.length ? step : 0;
  }

  window.f_ZBShowIndex = function () {
    if (window.g_szZBQDFirstPage) window.location.href = window.g_szZBQDFirstPage;
  };

  window.f_ZBZoom = function () {
    var step = (zoomStep() + 1) % kZoomSteps.length;
    store(kZoomKey, String(step));
    applyZoom(step);
  };

  window.f_ZBShowProperties = function () {
    var box = document.getElementById("zbqdProperties");
    if (box) {
      box.style.display = box.style.display === "none" ? "" : "none";
      return;
    }
    box = document.createElement("div");
    box.id = "zbqdProperties";
    box.style.cssText = "position:fixed;right:12px;top:12px;z-index:10;background:#fff;border:1px solid #9fb3c8;" +
                        "padding:8px 12px;font:13px sans-serif;box-shadow:0 2px 6px rgba(0,0,0,.2)";
    var rows = [["Document", document.title]];
    if (window.g_nZBQDPages) rows.push(["Pages", String(window.g_nZBQDPages)]);
    for (var i = 0; i < rows.length; i++) {
      var line = document.createElement("div");
      var label = document.createElement("b");
      label.appendChild(document.createTextNode(rows[i][0] + ": "));
      line.appendChild(label);
      line.appendChild(document.createTextNode(rows[i][1]));
      box.appendChild(line);
    }
    box.onclick = function () { box.style.display = "none"; };
    document.body.appendChild(box);
  };

  window.f_ZBPrint = function () {
    var engine = window.g_nZBQDEngine;
    var path = window.location.pathname;
    if (isPrintPage() || (engine !== 0 && engine !== 2) || path.indexOf("/cmd/show/file/") < 0 || !product()) {
      window.print();
      return;
    }
    // The path goes as the browser sent it; only what would end the value is encoded.
    var address = product() + "/zbmo/view.html?cmd=print&Eng=" + engine + "&path=" +
                  path.replace(/%/g, "%25").replace(/&/g, "%26").replace(/=/g, "%3D").replace(/\+/g, "%2B");
    var proof = queryValue("szSdfhbsd");
    if (proof) address += "&szSdfhbsd=" + proof;
    window.location.href = address;
  };

  window.f_ZBClose = function () {
    var address = window.g_szZBQDClose;
    if (!address) {
      var path = window.location.pathname;
      var at = path.indexOf("/cmd/show/file/");
      if (at < 0 || !product()) {
        window.close();
        return;
      }
      var cacheId = path.substring(at + 15).split("/")[0];
      address = product() + "/zbmo/close.html?" + cacheId;
    }
    (window.top || window).location.href = address;
  };

  window.f_ZBFoldMenu = function (bOpen) {
    store(kFoldKey, bOpen ? "0" : "1");
    var width = bOpen ? kMenuWidth : kFoldedWidth;
    var menu = document.getElementById("zbqdMenu");
    if (menu) menu.style.width = width + "px";
    if (document.body) document.body.style.marginLeft = (width + 12) + "px";
  };

  function addStyle(text) {
    var style = document.createElement("style");
    style.type = "text/css";
    style.appendChild(document.createTextNode(text));
    (document.head || document.getElementsByTagName("head")[0]).appendChild(style);
  }

  function place() {
    var body = document.body;
    if (!body || document.getElementById("zbqdDocument")) return;
    // The document's own content goes into one box, which zoom scales; the menu's frame stays
    // outside it.
    var box = document.createElement("div");
    box.id = "zbqdDocument";
    while (body.firstChild) box.appendChild(body.firstChild);
    body.appendChild(box);
    applyZoom(zoomStep());

    if (window.top === window && window.g_szZBQDMenu) {
      addStyle("#zbqdMenu{position:fixed;left:0;top:0;height:100%;border:0;border-right:1px solid #b9c7d6;" +
               "background:#f4f7fa;margin:0;padding:0}" +
               "@media print{#zbqdMenu{display:none}body{margin-left:0 !important}" +
               "#zbqdDocument{zoom:1 !important;--qd-zoom:1 !important}}");
      var menu = document.createElement("iframe");
      menu.id = "zbqdMenu";
      menu.name = "Left";
      menu.title = "Menu";
      menu.src = window.g_szZBQDMenu;
      body.insertBefore(menu, box);
      window.f_ZBFoldMenu(stored(kFoldKey) !== "1");
    }
    if (isPrintPage()) {
      // Once everything (the pictures too) is in.
      if (document.readyState === "complete") {
        window.setTimeout(function () { window.print(); }, 0);
      } else {
        window.addEventListener("load", function () { window.setTimeout(function () { window.print(); }, 0); });
      }
    }
  }

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", place);
  } else {
    place();
  }
})();
