/*
 * Accepts clients on a loopback port, opens one connection to the target for each, and copies
 * bytes both ways from a single poll loop. Stop() and Sever() never touch those connections: they
 * leave a request under the mutex and write to an eventfd, and the loop acts on it at the start of
 * its next round. The pairs are local to Run(), so its thread alone closes them. The listener and
 * the eventfd are closed by Stop() only after the thread has been joined.
 */
#include "tests/support/process/TcpRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quodeck::test {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Writes all of `data`; false when the peer is gone.
bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
    // end the test process.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

struct Pair {
  int client = -1;
  int server = -1;  // -1 once severed
};

// Resets the caller's descriptor, so a second Close() does nothing and cannot hit a number the
// kernel has since reused.
void Close(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

TcpRelay::~TcpRelay() { Stop(); }

bool TcpRelay::Start(int targetPort, std::string& error) {
  // Assigning to a thread that is still joinable would terminate the process, so an earlier run is
  // ended first.
  Stop();
  target_ = targetPort;
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof(address);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    error = std::string("the relay cannot listen: ") + std::strerror(errno);
    Close(listener_);
    return false;
  }
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) {
    error = std::string("the relay has no eventfd: ") + std::strerror(errno);
    Close(listener_);
    return false;
  }
  port_ = ntohs(address.sin_port);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = false;
  }
  thread_ = std::thread([this] { Run(); });
  return true;
}

void TcpRelay::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  Wake();
  thread_.join();
  Close(listener_);
  Close(wake_);
}

void TcpRelay::Wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof(one));
}

void TcpRelay::Sever() {
  if (!thread_.joinable()) return;
  std::unique_lock<std::mutex> lock(mutex_);
  // Requests are numbered: if two were made before, this one is 3 and waits until severed_ reaches
  // 3. The loop copies the newest number, so one round can serve several callers.
  const int request = ++severRequests_;
  Wake();
  done_.wait(lock, [&] { return severed_ >= request || stop_; });
}

void TcpRelay::Run() {
  std::vector<Pair> pairs;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) break;
      if (severed_ < severRequests_) {
        for (Pair& pair : pairs) Close(pair.server);
        severed_ = severRequests_;
        done_.notify_all();
      }
    }
    // Slot 0 is the listener, slot 1 the eventfd, and pair i uses 2+2i and 3+2i, so pair 1 sits at
    // 4 and 5. A request made after the check above is not lost: its eventfd write makes this poll
    // return at once.
    std::vector<pollfd> fds = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
    for (const Pair& pair : pairs) {
      fds.push_back({pair.client, POLLIN, 0});
      fds.push_back({pair.server, POLLIN, 0});  // a negative fd is skipped by poll
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The counter has to be drained, or every later poll would return immediately.
    if (fds[1].revents != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t n = ::read(wake_, &count, sizeof(count));
    }
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      Pair& pair = pairs[i];
      const short fromClient = fds[2 + 2 * i].revents;
      const short fromServer = fds[3 + 2 * i].revents;
      if (fromClient != 0 && pair.client >= 0) {
        const ssize_t n = ::recv(pair.client, buffer.data(), buffer.size(), 0);
        // A severed connection is closed the moment its client speaks.
        if (n <= 0 || pair.server < 0 || !WriteAll(pair.server, buffer.data(), static_cast<std::size_t>(n))) {
          Close(pair.client);
          Close(pair.server);
        }
      }
      if (fromServer != 0 && pair.server >= 0 && pair.client >= 0) {
        const ssize_t n = ::recv(pair.server, buffer.data(), buffer.size(), 0);
        if (n <= 0 || !WriteAll(pair.client, buffer.data(), static_cast<std::size_t>(n))) {
          Close(pair.client);
          Close(pair.server);
        }
      }
    }
    // Erased only now, because the loop above matches pairs to poll slots by index; new pairs are
    // added after this for the same reason.
    std::erase_if(pairs, [](const Pair& pair) { return pair.client < 0; });
    if (fds[0].revents != 0) {
      Pair pair;
      pair.client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (pair.client >= 0) {
        pair.server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in target = Loopback(target_);
        if (pair.server < 0 || ::connect(pair.server, reinterpret_cast<sockaddr*>(&target), sizeof(target)) != 0) {
          Close(pair.server);
          Close(pair.client);
        } else {
          // Counts only clients whose connection to the target succeeded; the others are closed
          // and left out.
          ++accepted_;
          pairs.push_back(pair);
        }
      }
    }
  }
  for (Pair& pair : pairs) {
    Close(pair.client);
    Close(pair.server);
  }
  // Stop() sets stop_ without notifying, so this is what wakes a Sever() still waiting when the
  // loop ends.
  std::lock_guard<std::mutex> lock(mutex_);
  done_.notify_all();
}

}  // namespace quodeck::test
