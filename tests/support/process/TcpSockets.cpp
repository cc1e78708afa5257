/*
 * Counts this process's TCP sockets to a remote port by joining two views of /proc: the descriptor
 * links give socket inodes, and the TCP tables give the remote port and state for each inode. The
 * inodes are collected once, before either table is read, so IPv4 and IPv6 rows are matched
 * against the same set.
 */
#include "tests/support/process/TcpSockets.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

namespace quodeck::test {

namespace {

constexpr int kEstablished = 0x01;
constexpr int kCloseWait = 0x08;

// The inodes of the sockets among this process's descriptors ("socket:[<inode>]").
std::set<unsigned long> OwnSocketInodes() {
  std::set<unsigned long> inodes;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code readError;
    const std::string target = std::filesystem::read_symlink(entry.path(), readError).string();
    // A descriptor can close between the listing and this read; its link then fails and is
    // skipped.
    if (readError || target.rfind("socket:[", 0) != 0) continue;
    try {
      // For "socket:[48213]" substr(8) leaves "48213]", and stoul stops at the bracket.
      inodes.insert(std::stoul(target.substr(8)));
    } catch (const std::exception&) {
    }
  }
  return inodes;
}

// Adds the matching lines of one table ("  sl  local_address rem_address   st ... inode ...").
void CountTable(const char* table, int remotePort, const std::set<unsigned long>& inodes, TcpSocketCounts& counts) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    // The queue and timer columns are colon-joined pairs without spaces, so each reads as one
    // field.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    const std::size_t colon = remote.rfind(':');
    if (colon == std::string::npos || inodes.count(inode) == 0) continue;
    int port = 0, status = 0;
    try {
      // Both fields are hexadecimal: remote "0100007F:0185" gives port 389, and state "08" counts
      // as closeWait.
      port = std::stoi(remote.substr(colon + 1), nullptr, 16);
      status = std::stoi(state, nullptr, 16);
    } catch (const std::exception&) {
      continue;
    }
    if (port != remotePort) continue;
    if (status == kEstablished) ++counts.established;
    else if (status == kCloseWait) ++counts.closeWait;
    else ++counts.other;
  }
}

}  // namespace

TcpSocketCounts OwnTcpSocketsTo(int remotePort) {
  TcpSocketCounts counts;
  const std::set<unsigned long> inodes = OwnSocketInodes();
  CountTable("/proc/self/net/tcp", remotePort, inodes, counts);
  CountTable("/proc/self/net/tcp6", remotePort, inodes, counts);
  return counts;
}

}  // namespace quodeck::test
