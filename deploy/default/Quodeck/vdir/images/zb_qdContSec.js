// Quodeck viewer: content protection of the viewer's pages. A page that loads this file keeps
// its text from being selected, dragged or taken through the context menu, unless the page
// sets g_bZBQDAllowCopy = true before the load event.
(function () {
  function block(event) {
    if (window.g_bZBQDAllowCopy) return true;
    if (event && event.preventDefault) event.preventDefault();
    return false;
  }
  function guard() {
    var body = document.body;
    if (!body) return;
    body.oncontextmenu = block;
    body.ondragstart = block;
    body.onselectstart = block;
    body.style.userSelect = window.g_bZBQDAllowCopy ? "" : "none";
  }
  if (window.addEventListener) {
    window.addEventListener("load", guard, false);
  } else if (window.attachEvent) {
    window.attachEvent("onload", guard);
  }
})();
