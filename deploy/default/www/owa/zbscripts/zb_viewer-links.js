// The viewer's links on a webmail message page. The filter's example worker adds this script to
// the page (as /owa/zbscripts/<decoration>viewer-links.js, which the filter serves from this
// file). Once the page is read, every link that names a share document by its path
// (data-share-path="\\server\share\folder\file") becomes a link to the viewer for that
// document: its address is the view command with the document's name and its "file:" address,
// each Base64 of its UTF-8 bytes and then percent-encoded, and following it opens the viewer in
// a window of its own, as the webmail does. The view asks for the rich conversion (1tig62=2:
// headings, lists, tables, sheets and pictures as the engines keep them; the server's settings
// still give plain text its text view) and passes on the webmail's build, theme and look
// (bld, thm, prexp), read from the page's theme style sheet, for the viewer's menu. The
// viewer's pages find the webmail window through window.opener: oTopWin and the viewer's size
// are set here when the page has none.
(function () {
  'use strict';
  var kViewer = '/X-Quodeck/Quodeck.srf';
  var kWindowName = 'ZBViewer';

  if (typeof window.oTopWin === 'undefined') window.oTopWin = window;
  if (typeof window.g_iZBViewerWidth === 'undefined') window.g_iZBViewerWidth = 800;
  if (typeof window.g_iZBViewerHeight === 'undefined') window.g_iZBViewerHeight = 600;

  function base64Utf8(text) {
    return btoa(unescape(encodeURIComponent(text)));
  }

  // "&bld=<build>&thm=<theme>&prexp=<1|0>" of the page's theme style sheet
  // (/owa/<build>/themes/<theme>/premium.css, or basic.css for the basic look); "" without one.
  function themeQuery() {
    var links = document.querySelectorAll('link[rel~="stylesheet"][href]');
    for (var i = 0; i < links.length; ++i) {
      var theme = /^\/owa\/([^\/?#]+)\/themes\/([^\/?#]+)\/(premium|basic)\.css$/.exec(links[i].getAttribute('href'));
      if (theme) {
        return '&bld=' + encodeURIComponent(theme[1]) + '&thm=' + encodeURIComponent(theme[2]) +
               '&prexp=' + (theme[3] === 'premium' ? '1' : '0');
      }
    }
    return '';
  }

  // The view command for the share document at `path` ("\\quodeck\samples\letter.docx").
  function viewAddress(path) {
    var name = path.substring(path.lastIndexOf('\\') + 1);
    return kViewer + '?cmd=viewattachment&tt=unc&1tig62=2&fn=' + encodeURIComponent(base64Utf8(name)) +
           '&URL=' + encodeURIComponent(base64Utf8('file:' + path)) + themeQuery();
  }

  function openViewer(event) {
    var link = event.currentTarget;
    var features = 'width=' + window.g_iZBViewerWidth + ',height=' + window.g_iZBViewerHeight +
                   ',resizable=yes,scrollbars=yes';
    var viewer = window.open(link.href, kWindowName, features);
    if (viewer) {
      event.preventDefault();
      viewer.focus();
    }
    // A blocked pop-up: the link itself opens the viewer in a new tab (target).
  }

  function rewriteLinks() {
    var links = document.querySelectorAll('a[data-share-path]');
    for (var i = 0; i < links.length; ++i) {
      var link = links[i];
      var path = link.getAttribute('data-share-path');
      // Only a share path: "\\server\share\..." with nothing that leaves the share.
      if (!/^\\\\[^\\]+\\[^\\]+\\.+/.test(path)) continue;
      link.setAttribute('href', viewAddress(path));
      link.setAttribute('target', kWindowName);
      link.setAttribute('data-viewer-link', 'quodeck');
      link.title = 'Open ' + path.substring(path.lastIndexOf('\\') + 1) + ' in the viewer';
      link.addEventListener('click', openViewer);
    }
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', rewriteLinks);
  } else {
    rewriteLinks();
  }
})();
