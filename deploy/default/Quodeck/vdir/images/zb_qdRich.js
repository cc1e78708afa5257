// Quodeck viewer: the menu's actions. The menu page (cmd=menu) sits in a frame beside the
// converted document; its links call the functions below, which act on the document's frame
// ("Right" in a converted frameset, else the menu's parent: the converted page that put the
// menu beside itself, zb_qdViewer.js) and on the viewer's window. Where the document offers a
// function of its own (f_ZBShowIndex, f_ZBZoom, f_ZBPrint, f_ZBClose, f_ZBFoldMenu and the
// others below) the link calls it; otherwise it does what it can from here.
var g_bZBMenuOpen = true;
var g_szZBFoldKey = "zbqdMenuFolded";

function f_ZBDocumentFrame() {
  var top = window.parent || window;
  try {
    if (top.frames && top.frames["Right"]) return top.frames["Right"];
  } catch (e) {
  }
  return top;
}

// Opens the page `szPage` of the converted folder in the document frame, keeping the query.
function f_ZBOpenPage(szPage) {
  var frame = f_ZBDocumentFrame();
  try {
    var here = frame.location.href;
    var query = here.indexOf("?") >= 0 ? here.substring(here.indexOf("?")) : "";
    var path = here.substring(0, here.indexOf("?") >= 0 ? here.indexOf("?") : here.length);
    frame.location.href = path.substring(0, path.lastIndexOf("/") + 1) + szPage + query;
  } catch (e) {
  }
}

function f_ZBCall(szName) {
  var frame = f_ZBDocumentFrame();
  try {
    if (typeof frame[szName] === "function") {
      frame[szName]();
      return true;
    }
  } catch (e) {
  }
  return false;
}

// The menu page's load: links drop their focus ring, and the menu opens folded when it was
// folded on the window's page before.
function change() {
  var items = document.getElementsByTagName("A");
  for (var i = 0; i < items.length; i++) {
    items[i].onfocus = function () { this.blur(); };
  }
  var folded = null;
  try {
    folded = window.sessionStorage ? window.sessionStorage.getItem(g_szZBFoldKey) : null;
  } catch (e) {
  }
  if (folded === "1") f_ZBFold(false);
}

function changeToIndex() { if (!f_ZBCall("f_ZBShowIndex")) f_ZBOpenPage("Page_TOC.htm"); }
function changeToProperties() { if (!f_ZBCall("f_ZBShowProperties")) f_ZBOpenPage("Properties.htm"); }
function changeToRevision() { f_ZBCall("f_ZBShowRevisions"); }
function changeToZoom() { f_ZBCall("f_ZBZoom"); }
function changeToRotate() { f_ZBCall("f_ZBRotate"); }

// The printable pages (the print command), which print themselves; a document without its
// own print function is printed as it stands.
function changeToPrint() {
  if (f_ZBCall("f_ZBPrint")) return;
  var frame = f_ZBDocumentFrame();
  try {
    frame.focus();
    frame.print();
  } catch (e) {
    window.print();
  }
}

// The close command, whose answer closes the viewer's window; without the document's function
// the window is closed here.
function changeToClose() {
  if (f_ZBCall("f_ZBClose")) return;
  var viewer = window.top || window;
  try {
    viewer.close();
  } catch (e) {
  }
}

function f_CommentsAndStickys() {
  var shown = f_ZBCall("f_ZBToggleCommentsAndStickys");
  var boxes = ["idCommentsCheckbox", "idStickysCheckbox"];
  for (var i = 0; shown && i < boxes.length; i++) {
    var box = document.getElementById(boxes[i]);
    if (box && box.type === "checkbox") box.checked = !box.checked;
  }
}

// Folds the menu to its toggle, or opens it again. The premium look's toggle stands among its
// links (inside divNbMax), so the links and the logo are hidden one by one; the basic look hides
// its logo row and the row of links (trNbMax). The document narrows the menu's frame to match.
function f_ZBFold(bOpen) {
  g_bZBMenuOpen = bOpen;
  var shown = bOpen ? "" : "none";
  var parts = [document.getElementById("divBrandLogo"), document.getElementById("trNbMax")];
  var table = document.getElementById("tblNb");
  if (table && table.rows.length > 0) parts.push(table.rows[0]);
  var links = document.getElementsByTagName("A");
  for (var i = 0; i < links.length; i++) {
    if (/(^|\s)nbMnuItm(\s|$)/.test(links[i].className)) parts.push(links[i]);
  }
  for (var j = 0; j < parts.length; j++) {
    if (parts[j]) parts[j].style.display = shown;
  }
  try {
    if (window.sessionStorage) window.sessionStorage.setItem(g_szZBFoldKey, bOpen ? "0" : "1");
  } catch (e) {
  }
  var frame = f_ZBDocumentFrame();
  try {
    if (frame !== window && typeof frame.f_ZBFoldMenu === "function") frame.f_ZBFoldMenu(bOpen);
  } catch (e) {
  }
}

function ToggleOn() { f_ZBFold(!g_bZBMenuOpen); }
