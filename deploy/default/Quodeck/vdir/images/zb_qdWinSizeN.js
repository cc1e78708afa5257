// Quodeck viewer: window sizing for browsers other than Internet Explorer. The viewer's pop-up
// opens at the size OWA asked for; this keeps it on the screen and gives it a usable minimum.
var g_nZBQDMinWidth = 480;
var g_nZBQDMinHeight = 320;

function f_ZBQDFitWindow(nWidth, nHeight) {
  var w = Math.max(g_nZBQDMinWidth, Math.min(nWidth || window.outerWidth, screen.availWidth));
  var h = Math.max(g_nZBQDMinHeight, Math.min(nHeight || window.outerHeight, screen.availHeight));
  try {
    window.resizeTo(w, h);
    window.moveTo(Math.max(0, (screen.availWidth - w) / 2), Math.max(0, (screen.availHeight - h) / 2));
  } catch (e) {
    // A browser may refuse to move or size a window it did not open: the page stays usable.
  }
}
