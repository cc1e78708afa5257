// Small PDF documents the PDF engine's tests write as plain PDF text: pages of Helvetica text,
// optionally with the hostile parts a document may carry (a JavaScript open action, a link out,
// a page without text, many pages sharing one content stream).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace quodeck::test::pdf {

struct SampleParts {
  std::string openActionScript;  // /OpenAction of /S /JavaScript with this script
  std::string linkUri;           // a /Link annotation of /URI on page 1
  std::string namesScript;       // a document-level JavaScript in /Names
  int repeatPages = 0;           // >0: this many pages, all showing the first page's text
};

inline std::string PdfText(const std::string& text) {
  std::string out = "(";
  for (const char c : text) {
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  return out + ")";
}

// `pages`: each page's lines of text; an empty list makes a page without any text.
inline std::string MakePdf(const std::vector<std::vector<std::string>>& pages, const SampleParts& parts = {}) {
  std::vector<std::string> objects;  // objects[i] is object i+1
  auto add = [&objects](std::string body) {
    objects.push_back(std::move(body));
    return static_cast<int>(objects.size());
  };
  const int catalog = add("");
  const int pageTree = add("");
  const int font = add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  int annotation = 0;
  if (!parts.linkUri.empty()) {
    annotation = add("<< /Type /Annot /Subtype /Link /Rect [72 700 300 730] /Border [0 0 0] /A << /S /URI /URI " +
                     PdfText(parts.linkUri) + " >> >>");
  }
  std::vector<int> contents;
  for (const auto& lines : pages) {
    std::string stream;
    if (!lines.empty()) {
      stream = "BT /F1 18 Tf 72 720 Td 22 TL\n";
      for (const std::string& line : lines) stream += PdfText(line) + " Tj T*\n";
      stream += "ET\n";
    }
    contents.push_back(add("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "endstream"));
  }
  std::vector<int> pageObjects;
  const int count = parts.repeatPages > 0 ? parts.repeatPages : static_cast<int>(pages.size());
  for (int i = 0; i < count; ++i) {
    const int content = contents[parts.repeatPages > 0 ? 0 : i];
    std::string page = "<< /Type /Page /Parent " + std::to_string(pageTree) +
                       " 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 " + std::to_string(font) +
                       " 0 R >> >> /Contents " + std::to_string(content) + " 0 R";
    if (i == 0 && annotation != 0) page += " /Annots [" + std::to_string(annotation) + " 0 R]";
    pageObjects.push_back(add(page + " >>"));
  }
  std::string kids;
  for (const int page : pageObjects) kids += std::to_string(page) + " 0 R ";
  objects[pageTree - 1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(count) + " >>";
  std::string root = "<< /Type /Catalog /Pages " + std::to_string(pageTree) + " 0 R";
  if (!parts.openActionScript.empty()) {
    root += " /OpenAction << /S /JavaScript /JS " + PdfText(parts.openActionScript) + " >>";
  }
  if (!parts.namesScript.empty()) {
    root += " /Names << /JavaScript << /Names [(start) << /S /JavaScript /JS " + PdfText(parts.namesScript) +
            " >>] >> >>";
  }
  objects[catalog - 1] = root + " >>";

  std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  char entry[32];
  for (const std::size_t offset : offsets) {
    std::snprintf(entry, sizeof(entry), "%010zu 00000 n \n", offset);
    pdf += entry;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root " + std::to_string(catalog) +
         " 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

}  // namespace quodeck::test::pdf
