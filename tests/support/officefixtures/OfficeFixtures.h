// The office documents the tests convert, made once per test run by qd_make_office_fixtures
// (the CTest setup test office_fixtures_make) from the flat sources beside this header. A test
// binary using them is declared with `FIXTURES office_fixtures` in qd_tests, which makes CTest
// run the maker first and gives QD_OFFICE_FIXTURES_DIR.
//
// Each document carries marker words, one group per page (text documents), sheet or slide;
// a conversion is right when each group shows up in its own page.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#ifndef QD_OFFICE_FIXTURES_DIR
#error "QD_OFFICE_FIXTURES_DIR is set by qd_tests(... FIXTURES office_fixtures)"
#endif

namespace quodeck::test {

// letter.docx, letter.odt, letter.rtf and protected.docx: two pages.
inline constexpr std::array<std::string_view, 2> kLetterMarkers = {"marigold lantern", "juniper compass"};
// cv.docx: one page: a heading and a paragraph, a table of 26 rows and two columns (a header
// row, a cell over both columns, one over two rows, a nested table, a list in a cell, text to
// escape), a paragraph after it.
inline constexpr std::array<std::string_view, 3> kCvMarkers = {"sapphire meadow", "cinnamon beacon", "copper kettle"};
// figures.xlsx: two sheets.
inline constexpr std::array<std::string_view, 2> kFiguresMarkers = {"quartz ledger", "tamarind column"};
// slides.pptx: three slides.
inline constexpr std::array<std::string_view, 3> kSlidesMarkers = {"saffron comet", "cobalt harbor", "velvet orchard"};
// placeholders.pptx: one slide, kPlaceholdersSlide in size, of two presentation placeholders:
// a title holding kPlaceholdersTitle in kPlaceholdersTitleBox, and an empty body placeholder in
// kPlaceholdersBodyBox, which the office suite's editor shows as "Click to add Text" in a dashed
// outline on the box's edge, and a print or an export leaves out.
struct SlideBox {
  double left, top, right, bottom;  // centimetres from the slide's top left corner
};
inline constexpr SlideBox kPlaceholdersSlide = {0, 0, 28, 15.75};
inline constexpr std::string_view kPlaceholdersTitle = "amber lighthouse";
inline constexpr SlideBox kPlaceholdersTitleBox = {2, 1, 26, 4};
inline constexpr SlideBox kPlaceholdersBodyBox = {2, 5, 26, 14};
// manual.pdf and protected.pdf: three pages.
inline constexpr std::array<std::string_view, 3> kManualMarkers = {"heron meadow", "lattice river", "ember quarry"};
// The open password of protected.docx and protected.pdf.
inline constexpr std::string_view kFixturePassword = "Quodeck-7";

// The absolute path of fixture `name` ("letter.docx"). A missing fixture fails the calling test
// with a message saying how fixtures are made (the path is still returned).
inline std::string OfficeFixture(std::string_view name) {
  const std::filesystem::path path = std::filesystem::path(QD_OFFICE_FIXTURES_DIR) / std::string(name);
  if (!std::filesystem::is_regular_file(path))
    ADD_FAILURE() << "office fixture " << path << " is missing: it is made by the CTest setup test "
                  << "office_fixtures_make (run the tests through ctest, or run qd_make_office_fixtures "
                  << QD_OFFICE_FIXTURES_DIR << ")";
  return path.string();
}

}  // namespace quodeck::test
