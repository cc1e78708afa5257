/*
 * Offers Win32-shaped calls on SIDs, tokens, account names and privileges over the C++ types Sid
 * and Token. A raw SID pointer passes through SidFromPointer, which turns it into a checked Sid
 * value, and a handle is resolved to a shared Token. Answers go back in the caller's buffers:
 * texts through CopyOut, token records through Layout, which builds the whole record in its own
 * memory and copies it out only when it fits. Most failures leave their reason in the last error,
 * so callers should read it before making another call.
 */
#include "platform/security/Security.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform/text/ci_string.h"
#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"

namespace platform::security {

// No length comes with the pointer, so the SID's own header supplies it: byte 0 must be revision 1
// and byte 1 counts the sub-authorities. S-1-5-32-544 has two of them, so 8 + 4 * 2 = 16 bytes are
// read. The caller must make sure that this much memory is readable.
bool SidFromPointer(PSID sid, Sid& out) {
  if (sid == nullptr) return false;
  const auto* bytes = static_cast<const std::uint8_t*>(sid);
  // The count is bounded before it enters the size below, which caps how far a bad count byte can
  // make the read go.
  if (bytes[0] != 1 || bytes[1] > Sid::kMaxSubAuthorities) return false;
  return Sid::FromBinary(bytes, 8 + 4 * std::size_t{bytes[1]}, out);
}

}  // namespace platform::security

namespace {

using platform::security::Privilege;
using platform::security::Sid;
using platform::security::SidFromPointer;
using platform::security::Token;

// A null handle stands for the effective token only in CheckTokenMembership; the calls that read
// or change a token go to TokenFromHandle directly.
std::shared_ptr<Token> TokenOrEffective(HANDLE token) {
  if (token == nullptr) return platform::security::EffectiveToken();
  return platform::security::TokenFromHandle(token);
}

// Copies a text into a caller's buffer of *length characters (Win32 rules, see the header).
BOOL CopyOut(const std::string& text, char* buffer, DWORD* length) {
  if (length == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A null buffer is a size query whatever *length says. The size asked for includes the NUL, the
  // size reported on success does not: "SeTcbPrivilege" needs 15 and then reports 14.
  if (buffer == nullptr || *length < text.size() + 1) {
    *length = static_cast<DWORD>(text.size() + 1);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  *length = static_cast<DWORD>(text.size());
  return TRUE;
}

// The two flags are independent bits, so a privilege can be enabled by default and yet be switched
// off now.
DWORD PrivilegeAttributes(const Privilege& privilege) {
  return (privilege.enabledByDefault ? SE_PRIVILEGE_ENABLED_BY_DEFAULT : 0) |
         (privilege.enabled ? SE_PRIVILEGE_ENABLED : 0);
}

// Lays out a token information record: a fixed part followed by SIDs it points to.
class Layout {
 public:
  // The fixed part starts zeroed, so fields and padding that nobody fills in reach the caller as
  // zeros.
  explicit Layout(std::size_t fixed) : bytes_(fixed, 0) {}

  // Appends a SID and returns its offset; the pointer is patched in by Finish.
  std::size_t AddSid(const Sid& sid) {
    while (bytes_.size() % 4) bytes_.push_back(0);
    // Taken after the padding, so a record of 13 bytes puts the SID at offset 16. An offset stays
    // right when the vector grows and moves; a pointer would not.
    std::size_t offset = bytes_.size();
    std::vector<std::uint8_t> binary = sid.ToBinary();
    bytes_.insert(bytes_.end(), binary.begin(), binary.end());
    return offset;
  }
  // AddSid may move the storage, so fetch this pointer again after each call to it instead of
  // keeping it.
  std::uint8_t* Fixed() { return bytes_.data(); }
  std::size_t Size() const { return bytes_.size(); }

  // Copies into the caller's buffer and turns SID offsets at the given pointer slots into
  // pointers to the copied SIDs.
  BOOL Finish(void* info, DWORD length, DWORD* returnLength, const std::vector<std::pair<std::size_t, std::size_t>>& slots) {
    // The size is reported before the buffer is checked, so a first call with a null or short
    // buffer learns how much to allocate.
    if (returnLength != nullptr) *returnLength = static_cast<DWORD>(bytes_.size());
    if (info == nullptr || length < bytes_.size()) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    auto* out = static_cast<std::uint8_t*>(info);
    std::memcpy(out, bytes_.data(), bytes_.size());
    for (const auto& [slot, sidOffset] : slots) {
      PSID pointer = out + sidOffset;
      // The pointers lead into the caller's own buffer, so they hold only while the record stays
      // at that address. memcpy is used because a slot need not be aligned for a pointer.
      std::memcpy(out + slot, &pointer, sizeof pointer);
    }
    return TRUE;
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

// For records without SIDs: the bytes are copied as they are, so T must be trivially copyable, and
// there are no slots to patch.
template <class T>
BOOL FixedRecord(const T& record, void* info, DWORD length, DWORD* returnLength) {
  Layout layout(sizeof(T));
  std::memcpy(layout.Fixed(), &record, sizeof(T));
  return layout.Finish(info, length, returnLength, {});
}

// Splits a 64-bit id the same way as AllocateLocallyUniqueId does.
LUID ToLuid(std::uint64_t value) {
  return LUID{static_cast<DWORD>(value & 0xFFFFFFFFu), static_cast<LONG>(value >> 32)};
}

}  // namespace

// The result is a LocalAlloc block that belongs to the caller, who releases it with LocalFree.
// *sid is cleared before parsing, so a later failure leaves null there and not an old pointer.
BOOL ConvertStringSidToSidA(const char* text, PSID* sid) {
  if (text == nullptr || sid == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *sid = nullptr;
  Sid parsed;
  if (!Sid::Parse(text, parsed)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  std::vector<std::uint8_t> binary = parsed.ToBinary();
  void* block = LocalAlloc(LMEM_FIXED, binary.size());
  // No error is set here; the last error stays as LocalAlloc left it.
  if (block == nullptr) return FALSE;
  std::memcpy(block, binary.data(), binary.size());
  *sid = block;
  return TRUE;
}

// Takes the reverse way with the same ownership: the caller frees the text with LocalFree. A null
// `sid` is reported as ERROR_INVALID_SID, because SidFromPointer rejects it.
BOOL ConvertSidToStringSidA(PSID sid, char** text) {
  if (text == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *text = nullptr;
  Sid parsed;
  if (!SidFromPointer(sid, parsed)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  std::string value = parsed.ToString();
  auto* block = static_cast<char*>(LocalAlloc(LMEM_FIXED, value.size() + 1));
  if (block == nullptr) return FALSE;
  std::memcpy(block, value.c_str(), value.size() + 1);
  *text = block;
  return TRUE;
}

BOOL IsValidSid(PSID sid) {
  Sid parsed;
  return SidFromPointer(sid, parsed) ? TRUE : FALSE;
}

// Returns 0 for a null or malformed SID, which CopySid relies on as its validity check. S-1-5-18
// has one sub-authority and gives 12.
DWORD GetLengthSid(PSID sid) {
  if (!IsValidSid(sid)) return 0;
  return 8 + 4 * static_cast<const std::uint8_t*>(sid)[1];
}

BOOL EqualSid(PSID a, PSID b) {
  Sid left, right;
  if (!SidFromPointer(a, left) || !SidFromPointer(b, right)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  // FALSE can mean "different" or "invalid", so the error is cleared here to let the caller tell
  // the two apart.
  SetLastError(ERROR_SUCCESS);
  return left == right ? TRUE : FALSE;
}

BOOL CopySid(DWORD destinationLength, PSID destination, PSID source) {
  DWORD length = GetLengthSid(source);
  if (length == 0 || destination == nullptr) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  // `length` comes from the source's header, so the destination may be larger than needed but
  // never smaller.
  if (destinationLength < length) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // memmove allows the two ranges to overlap.
  std::memmove(destination, source, length);
  return TRUE;
}

// The return value says whether the check could be made; the answer itself is in *isMember. That
// is set to FALSE before the token and SID are examined, so those failures read as "not a member".
BOOL CheckTokenMembership(HANDLE token, PSID sid, BOOL* isMember) {
  if (isMember == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *isMember = FALSE;
  std::shared_ptr<Token> object = TokenOrEffective(token);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  Sid wanted;
  if (!SidFromPointer(sid, wanted)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  *isMember = object->IsMember(wanted) ? TRUE : FALSE;
  return TRUE;
}

// Each case builds its record and leaves the size check to Finish or FixedRecord, so all classes
// answer a size query alike. `returnLength` is mandatory here, although Layout itself would accept
// null.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, void* info, DWORD length,
                         DWORD* returnLength) {
  if (returnLength == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::shared_ptr<Token> object = platform::security::TokenFromHandle(token);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  const platform::security::TokenInfo& data = object->Info();
  switch (infoClass) {
    case TokenUser: {
      Layout layout(sizeof(TOKEN_USER));
      std::size_t sid = layout.AddSid(data.userSid);
      // The slot is the place of the Sid pointer inside TOKEN_USER; Finish fills it with the
      // address of the SID copied behind the record.
      return layout.Finish(info, length, returnLength, {{offsetof(TOKEN_USER, User.Sid), sid}});
    }
    case TokenOwner:
    case TokenPrimaryGroup: {
      // The owner of new objects and the primary group are the user here.
      Layout layout(sizeof(PSID));
      std::size_t sid = layout.AddSid(data.userSid);
      return layout.Finish(info, length, returnLength, {{0, sid}});
    }
    case TokenGroups: {
      std::size_t count = data.groups.size();
      // Room for one entry is kept even with no groups, since the structure declares its array
      // with one element.
      std::size_t fixed = offsetof(TOKEN_GROUPS, Groups) + sizeof(SID_AND_ATTRIBUTES) * (count == 0 ? 1 : count);
      Layout layout(fixed);
      DWORD groupCount = static_cast<DWORD>(count);
      std::memcpy(layout.Fixed(), &groupCount, sizeof groupCount);
      std::vector<std::pair<std::size_t, std::size_t>> slots;
      for (std::size_t i = 0; i < count; ++i) {
        std::size_t entry = offsetof(TOKEN_GROUPS, Groups) + sizeof(SID_AND_ATTRIBUTES) * i;
        DWORD attributes = data.GroupAttributes(i);
        std::memcpy(layout.Fixed() + entry + offsetof(SID_AND_ATTRIBUTES, Attributes), &attributes, sizeof attributes);
        // The attributes are written through a fresh Fixed() pointer before AddSid extends the
        // storage. All entries lie in the fixed part and the SIDs follow, so entry offsets do not
        // shift as SIDs are added.
        slots.emplace_back(entry + offsetof(SID_AND_ATTRIBUTES, Sid), layout.AddSid(data.groups[i]));
      }
      return layout.Finish(info, length, returnLength, slots);
    }
    case TokenPrivileges: {
      std::vector<LUID_AND_ATTRIBUTES> entries;
      for (const Privilege& privilege : object->Privileges()) {
        LUID luid{};
        // A privilege the table does not know has no id to report and is left out; the count is
        // therefore taken from `entries`, not from the token.
        if (platform::security::LookupPrivilegeLuid(privilege.name, luid)) {
          entries.push_back({luid, PrivilegeAttributes(privilege)});
        }
      }
      std::size_t fixed = offsetof(TOKEN_PRIVILEGES, Privileges) +
                          sizeof(LUID_AND_ATTRIBUTES) * (entries.empty() ? 1 : entries.size());
      Layout layout(fixed);
      DWORD count = static_cast<DWORD>(entries.size());
      std::memcpy(layout.Fixed(), &count, sizeof count);
      if (!entries.empty()) {
        std::memcpy(layout.Fixed() + offsetof(TOKEN_PRIVILEGES, Privileges), entries.data(),
                    sizeof(LUID_AND_ATTRIBUTES) * entries.size());
      }
      return layout.Finish(info, length, returnLength, {});
    }
    case TokenType: {
      TOKEN_TYPE type = object->IsImpersonation() ? TokenImpersonation : TokenPrimary;
      return FixedRecord(type, info, length, returnLength);
    }
    case TokenImpersonationLevel: {
      if (!object->IsImpersonation()) {
        SetLastError(ERROR_INVALID_PARAMETER);  // a primary token has no level
        return FALSE;
      }
      SECURITY_IMPERSONATION_LEVEL level = object->Level();
      return FixedRecord(level, info, length, returnLength);
    }
    case TokenStatistics: {
      TOKEN_STATISTICS stats{};
      stats.TokenId = ToLuid(object->TokenId());
      stats.AuthenticationId = ToLuid(object->LogonId());
      // The largest signed 64-bit value, so the time never comes.
      stats.ExpirationTime = 0x7FFFFFFFFFFFFFFFll;
      stats.TokenType = object->IsImpersonation() ? TokenImpersonation : TokenPrimary;
      stats.ImpersonationLevel = object->Level();
      stats.DynamicCharged = 4096;
      stats.DynamicAvailable = 4096;
      stats.GroupCount = static_cast<DWORD>(data.groups.size());
      stats.PrivilegeCount = static_cast<DWORD>(object->Privileges().size());
      stats.ModifiedId = ToLuid(object->TokenId());
      return FixedRecord(stats, info, length, returnLength);
    }
    case TokenSource: {
      TOKEN_SOURCE source{};
      // Exactly eight characters are copied, the space filling the last place; no terminating NUL
      // goes with them.
      std::memcpy(source.SourceName, "Quodeck ", 8);
      source.SourceIdentifier = ToLuid(object->LogonId());
      return FixedRecord(source, info, length, returnLength);
    }
    case TokenOrigin: {
      TOKEN_ORIGIN origin{};  // no originating logon session: a network logon
      return FixedRecord(origin, info, length, returnLength);
    }
    case TokenElevation: {
      TOKEN_ELEVATION elevation{0};
      return FixedRecord(elevation, info, length, returnLength);
    }
    case TokenElevationType: {
      TOKEN_ELEVATION_TYPE type = TokenElevationTypeDefault;
      return FixedRecord(type, info, length, returnLength);
    }
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
  }
}

BOOL LookupAccountSidA(const char* system, PSID sid, char* name, DWORD* nameLength, char* domain,
                       DWORD* domainLength, SID_NAME_USE* use) {
  // Null and the empty string both mean the local machine, the only one that can be asked.
  if (system != nullptr && *system != '\0') {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (nameLength == nullptr || domainLength == nullptr || use == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Sid parsed;
  if (!SidFromPointer(sid, parsed)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  std::string account, accountDomain;
  SID_NAME_USE kind = SidTypeUnknown;
  if (!platform::security::LookupAccount(parsed, account, accountDomain, kind)) {
    SetLastError(ERROR_NONE_MAPPED);
    return FALSE;
  }
  // Both sizes are checked before either buffer is touched, so one failed call reports both needs.
  // For "Everyone" with its empty domain these are 9 and 1; on success the lengths become 8 and 0.
  if (name == nullptr || domain == nullptr || *nameLength < account.size() + 1 ||
      *domainLength < accountDomain.size() + 1) {
    *nameLength = static_cast<DWORD>(account.size() + 1);
    *domainLength = static_cast<DWORD>(accountDomain.size() + 1);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // These copies cannot fail, as both buffers were checked above, so their results are not looked
  // at.
  CopyOut(account, name, nameLength);
  CopyOut(accountDomain, domain, domainLength);
  *use = kind;
  return TRUE;
}

BOOL LookupPrivilegeValueA(const char* system, const char* name, LUID* luid) {
  if (name == nullptr || luid == nullptr || (system != nullptr && *system != '\0')) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // *luid is written only when the name is found.
  if (!platform::security::LookupPrivilegeLuid(name, *luid)) {
    SetLastError(ERROR_NO_SUCH_PRIVILEGE);
    return FALSE;
  }
  return TRUE;
}

BOOL LookupPrivilegeNameA(const char* system, const LUID* luid, char* name, DWORD* nameLength) {
  if (luid == nullptr || (system != nullptr && *system != '\0')) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string text;
  if (!platform::security::LookupPrivilegeNameOf(*luid, text)) {
    SetLastError(ERROR_NO_SUCH_PRIVILEGE);
    return FALSE;
  }
  return CopyOut(text, name, nameLength);
}

BOOL LookupPrivilegeDisplayNameA(const char* system, const char* name, char* display, DWORD* displayLength,
                                 DWORD* languageId) {
  if (name == nullptr || (system != nullptr && *system != '\0')) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string text;
  if (!platform::security::LookupPrivilegeDisplay(name, text)) {
    SetLastError(ERROR_NO_SUCH_PRIVILEGE);
    return FALSE;
  }
  // Set before the copy, so the caller gets it even when the display buffer turns out too small.
  if (languageId != nullptr) *languageId = 0x0409;
  return CopyOut(text, display, displayLength);
}

// Works on a copy of the token's privileges and stores it back only at the end, so the error
// returns leave the token as it was. With `disableAll` set, `newState` is ignored and may be null.
// TRUE does not mean that everything asked for was done: the caller must also look at the last
// error for ERROR_NOT_ALL_ASSIGNED.
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, const TOKEN_PRIVILEGES* newState, DWORD bufferLength,
                           TOKEN_PRIVILEGES* previousState, DWORD* returnLength) {
  std::shared_ptr<Token> object = platform::security::TokenFromHandle(token);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!disableAll && newState == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<Privilege> privileges = object->Privileges();
  std::vector<Privilege> updated = privileges;
  std::vector<LUID_AND_ATTRIBUTES> before;
  bool allAssigned = true;

  // Has to run before the privilege is changed, because it saves the attributes as they are at
  // that moment.
  auto record = [&](const Privilege& old) {
    LUID luid{};
    if (platform::security::LookupPrivilegeLuid(old.name, luid)) before.push_back({luid, PrivilegeAttributes(old)});
  };

  if (disableAll) {
    for (Privilege& privilege : updated) {
      if (privilege.enabled) {
        record(privilege);
        privilege.enabled = false;
      }
    }
  } else {
    for (DWORD i = 0; i < newState->PrivilegeCount; ++i) {
      const LUID_AND_ATTRIBUTES& wanted = newState->Privileges[i];
      std::string name;
      Privilege* held = nullptr;
      // The id is turned into a name first, since the token's privileges are known by name. An
      // unknown id and a privilege the token does not hold end the same way: the entry is skipped
      // and the rest still apply.
      if (platform::security::LookupPrivilegeNameOf(wanted.Luid, name)) {
        for (Privilege& privilege : updated) {
          if (quodeck::EqualsNoCase(privilege.name, name)) held = &privilege;
        }
      }
      if (held == nullptr) {
        allAssigned = false;
        continue;
      }
      // Removal is tested first, so it wins when the enabled bit is set as well.
      if (wanted.Attributes & SE_PRIVILEGE_REMOVED) {
        record(*held);
        // Erasing shifts the later elements, so `held` must not be used after this; the next round
        // searches afresh.
        updated.erase(updated.begin() + (held - updated.data()));
        continue;
      }
      bool enable = (wanted.Attributes & SE_PRIVILEGE_ENABLED) != 0;
      // Only real changes are recorded: enabling a privilege that is already enabled adds nothing
      // to the previous state.
      if (held->enabled != enable) {
        record(*held);
        held->enabled = enable;
      }
    }
  }

  if (previousState != nullptr) {
    // As with the token records, space for one entry is required even when nothing changed.
    std::size_t needed =
        offsetof(TOKEN_PRIVILEGES, Privileges) + sizeof(LUID_AND_ATTRIBUTES) * (before.empty() ? 1 : before.size());
    if (returnLength != nullptr) *returnLength = static_cast<DWORD>(needed);
    // This has to come before SetPrivileges, or the caller would lose the old state while the
    // change took effect. Without `previousState`, `bufferLength` is not looked at.
    if (bufferLength < needed) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;  // nothing changed
    }
    previousState->PrivilegeCount = static_cast<DWORD>(before.size());
    for (std::size_t i = 0; i < before.size(); ++i) previousState->Privileges[i] = before[i];
  }
  object->SetPrivileges(std::move(updated));
  // Set on success too, so an older error is not mistaken for a partial assignment.
  SetLastError(allAssigned ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
  return TRUE;
}
