// A TCP relay on a free loopback port to a server on another loopback port, for tests of clients
// that keep their connections open:
//
//   quodeck::test::TcpRelay relay;
//   ASSERT_TRUE(relay.Start(slapd.Port(), error)) << error;
//   ... // the client talks to 127.0.0.1:relay.Port()
//   relay.Sever();       // every connection open now is dead, and the client cannot tell yet
//   relay.Accepted();    // connections the clients made through the relay so far
//
// Sever() closes the server's side of every connection open now and leaves the client's side
// open and silent: nothing tells the client, until it sends on the connection, which the relay
// then closes. So a client sees what it sees of a server that went away behind a middlebox that
// still held the connection. Connections made afterwards are relayed as before.
//
// One thread of its own moves the bytes; the calls may come from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace quodeck::test {

class TcpRelay {
 public:
  TcpRelay() = default;
  ~TcpRelay();  // Stop()
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  // Listens on a free port of 127.0.0.1 and relays to 127.0.0.1:`targetPort`. False with
  // `error` when it cannot listen.
  bool Start(int targetPort, std::string& error);
  // Closes every connection and the listener, and ends the thread. Safe to call twice.
  void Stop();

  int Port() const { return port_; }
  // Connections accepted so far.
  int Accepted() const { return accepted_.load(); }
  // Severs every connection open now (see above); returns once it is done.
  void Sever();

 private:
  void Run();
  void Wake();

  int listener_ = -1;
  int wake_ = -1;  // an eventfd the calls use to wake the thread
  int port_ = 0;
  int target_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable done_;
  bool stop_ = false;        // guarded by mutex_
  int severRequests_ = 0;    // guarded by mutex_: Sever() calls asked for
  int severed_ = 0;          // guarded by mutex_: Sever() calls done by the thread
};

}  // namespace quodeck::test
