// The calling thread's office helper. Each conversion thread owns one OfficeConverter (a
// thread_local), made at the thread's first office document and destroyed, with its helper
// killed and reaped, when the thread ends; the helper itself dies with the thread that started
// it in any case (ChildHelper.h), so no helper outlives its thread or the process.
//
// A thread holds a slot number while its converter lives: the smallest number no other living
// thread holds, so a pool of N threads uses the profiles 0 to N-1 over and over and never two
// helpers share a profile. The helper's profile is <stateFolder>/office/<slot>, its work
// folder <stateFolder>/work/<slot>.
#pragma once

#include <chrono>
#include <string>

#include "components/engines/office/OfficeConverter.h"

namespace quodeck::general {

struct OfficeRoadSetup {
  std::string helperProgram;  // absolute
  std::string stateFolder;    // <root>/var/engines
  std::chrono::milliseconds timeLimit{60000};
  office::HelperBudget* budget = nullptr;  // the helpers' memory budget; null: none

  bool operator==(const OfficeRoadSetup&) const = default;
};

struct ThreadOffice {
  office::OfficeConverter* converter = nullptr;  // the thread's own; valid until the thread ends
  std::string workFolder;                        // <stateFolder>/work/<slot> (made here)
  int slot = -1;
};

// The calling thread's converter for `setup` (a different setup than the last call's replaces
// it: the old helper is stopped). False with `error` when a folder cannot be made. The folders
// are made at the thread's first call for a state folder only; a caller that finds them gone
// calls ForgetThreadOfficeFolders and then this again.
bool ThreadOfficeConverter(const OfficeRoadSetup& setup, ThreadOffice& out, std::string& error);

// The calling thread's next ThreadOfficeConverter makes its folders again.
void ForgetThreadOfficeFolders();

// The memory budget all the office helpers of the process share (the general engine sets its
// size before each conversion). Never destroyed: a conversion thread may still be converting,
// and give its reservation back, after the process's static objects are gone.
office::HelperBudget& ProcessOfficeBudget();

// The slot the calling thread holds, or -1 (tests).
int ThreadOfficeSlot();

}  // namespace quodeck::general
