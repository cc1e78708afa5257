/*
 * Two lookup tables from numbers to string ids are built here out of compact ranges and then
 * searched. FillErrorTables passes both range lists to Insert, which expands every range into
 * single map entries. LookupResourceID reads either table afterwards and needs it to be filled
 * first, since an empty table simply finds nothing.
 */
#include "extension/settings/ErrorTables.h"

#include <initializer_list>

namespace {

struct Range {
  int firstNumber;
  int lastNumber;
  int firstId;
  bool sameId;  // every number of the range maps to firstId (otherwise ids count up with them)
};

// Both ends of a range are included, so a single number is written with equal ends.
void Insert(ResourceIdTable& table, std::initializer_list<Range> ranges) {
  for (const Range& r : ranges) {
    for (int n = r.firstNumber; n <= r.lastNumber; ++n) {
      // emplace does not overwrite, so when ranges overlap the earlier one decides.
      table.emplace(n, r.sameId ? r.firstId : r.firstId + (n - r.firstNumber));
    }
  }
}

}  // namespace

void FillErrorTables(ResourceIdTable& errors, ResourceIdTable& summary) {
  // The range 30 to 32 counts up from 430, so 31 gives 430 + (31 - 30) = 431, while 38, 39 and 40
  // all give 440. Numbers between the ranges, such as 66, get no entry and their lookup fails.
  Insert(errors, {
                         {3, 3, 403, false},
                         {7, 7, 407, false},
                         {30, 32, 430, false},
                         {33, 33, 210, false},
                         {34, 37, 434, false},
                         {38, 40, 440, true},
                         {41, 50, 441, false},
                         {51, 53, 451, false},
                         {54, 54, 404, false},
                         {55, 55, 455, false},
                         {56, 56, 404, false},
                         {57, 57, 457, false},
                         {58, 58, 432, false},
                         {59, 59, 151, false},
                         {60, 60, 440, false},
                         {61, 62, 198, true},
                         {63, 63, 148, false},
                         {64, 64, 458, false},
                         {65, 65, 459, false},
                         {67, 67, 211, false},
                         {68, 68, 151, false},
                         {69, 69, 201, false},
                         {70, 70, 450, false},
                         {71, 71, 211, false},
                         {72, 72, 203, false},
                         {73, 73, 195, false},
                         {74, 74, 209, false},
                         {100, 100, 500, false},
                         {1064, 1064, 440, false},
                     });
  // These ranges join without a gap from 0 to 33. Item 20, for example, lies in the range that
  // starts at 19 and gives 127 + 1 = 128.
  Insert(summary, {
                           {0, 2, 112, false},
                           {3, 3, 111, false},
                           {4, 5, 115, false},
                           {6, 6, 150, false},
                           {7, 16, 117, false},
                           {17, 18, 142, false},
                           {19, 31, 127, false},
                           {32, 33, 140, false},
                       });
}

bool LookupResourceID(const ResourceIdTable& table, int number, int& stringId) {
  auto it = table.find(number);
  // Searching with find keeps the table unchanged for unknown numbers, as its const reference
  // requires.
  if (it == table.end()) return false;
  stringId = it->second;
  return true;
}
