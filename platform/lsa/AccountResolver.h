// Who a logged-on principal is in the directory: the account name, domain, SID and group
// SIDs that go into a logon token.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/lsa/NtStatus.h"
#include "platform/security/Sid.h"

namespace platform::lsa {

struct Account {
  std::string user;    // sAMAccountName
  std::string domain;  // filled from the Kerberos settings when left empty
  platform::security::Sid sid;
  std::vector<platform::security::Sid> groups;
};

// Looks up the account whose user principal name is `userPrincipalName` (as the caller gave
// it) and whose Kerberos principal the KDC named `kerberosPrincipal`. STATUS_SUCCESS with
// `account` filled; STATUS_NO_SUCH_USER when the directory has no such user; another failure
// status when the directory cannot be read.
using AccountResolver =
    std::function<NTSTATUS(const std::string& userPrincipalName, const std::string& kerberosPrincipal, Account& account)>;

// Replaces the resolver (a null function restores the directory lookup). For tests and hosts
// that keep accounts elsewhere.
void SetAccountResolver(AccountResolver resolver);

// Runs the current resolver.
NTSTATUS ResolveAccount(const std::string& userPrincipalName, const std::string& kerberosPrincipal, Account& account);

// The directory lookup, through the directory layer's configuration (platform.xml
// <directory>; the domain server, else the global catalog): the user entry whose
// userPrincipalName equals `userPrincipalName` (compared as the directory compares it, the
// value escaped so that it stays literal), its objectSid, its sAMAccountName and the objectSid
// of every group its memberOf names. `account.domain` is left empty. Statuses:
// STATUS_NO_SUCH_USER when no entry matches (or the name is empty or longer than a directory
// name can be); STATUS_LOGON_FAILURE when two or more entries match (the name is ambiguous,
// and no entry is picked), when the entry lacks a SID or an account name, or when the
// directory refuses the bind or a search; STATUS_NO_LOGON_SERVERS when the directory cannot
// be reached; STATUS_NO_SUCH_DOMAIN when platform.xml names no directory.
NTSTATUS DirectoryAccount(const std::string& userPrincipalName, const std::string& kerberosPrincipal, Account& account);

// A logon with a password against the directory (what a Basic login asks): the user entry
// whose sAMAccountName is `accountName` (its userPrincipalName when the name holds "@"; the
// value escaped as above), read as DirectoryAccount reads it, and then a bind as that entry
// with `password` on a connection of its own. `account.domain` is left empty. Statuses:
// STATUS_WRONG_PASSWORD for an empty password, without any directory call (a simple bind
// without a password is an unauthenticated bind, which a server may accept as anonymous), and
// when the directory refuses the password; STATUS_NO_SUCH_USER when no entry matches (or the
// name is empty or too long); the other statuses of DirectoryAccount when the directory
// cannot be read.
NTSTATUS DirectoryPasswordLogon(const std::string& accountName, const std::string& password, Account& account);

// The domain name that logon tokens of this machine carry ("QUODECK"): platform.xml's
// <kerberos domain="...">, else the first label of its realm, else this computer's host name
// (first label, upper case), else "LOCALHOST". Read again on every call.
std::string LogonDomain();

}  // namespace platform::lsa
