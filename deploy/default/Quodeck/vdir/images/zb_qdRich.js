// Quodeck viewer: the menu's actions. The menu page (cmd=menu) sits in a frame beside the
// converted document; its links call the functions below, which act on the document's frame
// ("Right" in the converted frameset, else the menu's parent) and on the viewer's window.
var g_bZBMenuOpen = true;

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

function change() {
  var items = document.getElementsByTagName("A");
  for (var i = 0; i < items.length; i++) {
    items[i].onfocus = function () { this.blur(); };
  }
}

function changeToIndex() { if (!f_ZBCall("f_ZBShowIndex")) f_ZBOpenPage("Page_TOC.htm"); }
function changeToProperties() { if (!f_ZBCall("f_ZBShowProperties")) f_ZBOpenPage("Properties.htm"); }
function changeToRevision() { f_ZBCall("f_ZBShowRevisions"); }
function changeToZoom() { f_ZBCall("f_ZBZoom"); }
function changeToRotate() { f_ZBCall("f_ZBRotate"); }

function changeToPrint() {
  var frame = f_ZBDocumentFrame();
  try {
    frame.focus();
    frame.print();
  } catch (e) {
    window.print();
  }
}

function changeToClose() {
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

function ToggleOn() {
  g_bZBMenuOpen = !g_bZBMenuOpen;
  var ids = ["divNbMax", "trNbMax"];
  for (var i = 0; i < ids.length; i++) {
    var part = document.getElementById(ids[i]);
    if (part) part.style.display = g_bZBMenuOpen ? "" : "none";
  }
}
