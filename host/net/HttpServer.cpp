#include "host/net/HttpServer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <future>
#include <iterator>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "host/net/ClientAddress.h"
#include "host/net/FileLimit.h"
#include "host/net/FoldedLines.h"
#include "host/net/WorkerPool.h"

namespace host::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

class Session;

// The most one read of a head asks for (what Beast's own reads ask for).
constexpr std::size_t kHeadReadSize = 65536;

bool SafeFieldText(std::string_view text) {
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// The bodies in memory of one server (shared with every ReceivedBody::hold, which may outlive
// the server).
struct BodyBudget {
  explicit BodyBudget(std::uint64_t bytes) : limit(bytes) {}

  // Takes `bytes` from the budget; false, taking nothing, when they do not fit.
  bool Take(std::uint64_t bytes) {
    std::uint64_t now = held.load();
    do {
      if (bytes > limit - now) return false;
    } while (!held.compare_exchange_weak(now, now + bytes));
    std::uint64_t top = peak.load();
    while (now + bytes > top && !peak.compare_exchange_weak(top, now + bytes)) {
    }
    return true;
  }
  void Give(std::uint64_t bytes) { held -= bytes; }

  const std::uint64_t limit;
  std::atomic<std::uint64_t> held{0};
  std::atomic<std::uint64_t> peak{0};
};

// The hold of a body's share: gives `bytes` back when its last copy goes.
std::shared_ptr<const void> HoldOf(const std::shared_ptr<BodyBudget>& budget, std::uint64_t bytes) {
  return std::shared_ptr<const void>(nullptr, [budget, bytes](const void*) { budget->Give(bytes); });
}

// A whole-response handler seen as a streaming one: the body is read first, the answer is sent
// in one piece.
StreamingHandler Whole(RequestHandler handler) {
  return [handler = std::move(handler)](HttpRequest request, ResponseChannelPtr channel, std::unique_ptr<ConnectionState>&) {
    channel->ReadBody([handler, request = std::move(request), channel](ReceivedBody body) mutable {
      if (body.gone) return channel->Finish(false);
      if (body.refusal != 0) {
        channel->Send(FormatResponse(PlainResponse(body.refusal), request.versionMinor, false, false));
        return channel->Finish(false);
      }
      request.body = std::move(body.bytes);
      request.bodyPending = false;
      HttpResponse response;
      try {
        response = handler(request);
      } catch (...) {
        response = PlainResponse(500);
      }
      bool safe = response.status >= 100 && response.status <= 999;
      for (const auto& [name, value] : response.headers) {
        safe = safe && !name.empty() && SafeFieldText(name) && name.find(':') == std::string::npos && SafeFieldText(value);
      }
      if (!safe) response = PlainResponse(500);
      bool keep = channel->ClientKeepsConnection() && !response.close;
      channel->Send(FormatResponse(response, request.versionMinor, keep, channel->IsHead()));
      channel->Finish(keep);
    });
  };
}

}  // namespace

struct HttpServer::Impl {
  Impl(ServerOptions o, StreamingHandler h, QuickHandler q)
      : options(std::move(o)), handler(std::move(h)), quick(std::move(q)) {}

  ServerOptions options;
  StreamingHandler handler;
  QuickHandler quick;  // may be empty
  // One event loop per I/O thread, each connection on one of them (in turn): the threads share
  // no queue and no lock. The first one also accepts.
  std::vector<std::unique_ptr<asio::io_context>> loops = MakeLoops(options.ioThreads);
  // Keeps the loops without a connection running until the server stops accepting.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> idle;
  std::size_t nextLoop = 0;  // on the accepting strand
  asio::strand<asio::io_context::executor_type> acceptStrand = asio::make_strand(*loops.front());
  tcp::acceptor acceptor{acceptStrand};
  asio::steady_timer retry{acceptStrand};  // re-arms the accept after a failure
  std::unique_ptr<WorkerPool> workers;
  std::atomic<bool> workersOpen{false};  // false once the workers are joined
  std::vector<std::thread> ioThreads;
  std::atomic<std::uint16_t> port{0};
  std::atomic<bool> stopping{false};
  std::shared_ptr<BodyBudget> budget = std::make_shared<BodyBudget>(options.bodyBudgetBytes);
  std::atomic<std::size_t> openConnections{0};
  std::atomic<std::size_t> peakConnections{0};
  std::atomic<std::uint64_t> refusedConnections{0};
  // The places (options.maxConnections, or derived from the file limit) and one address's share
  // of them (options.maxConnectionsPerAddress, or derived from the places; 0: none), set by Start.
  std::size_t capacity = 0;
  std::size_t addressShare = 0;
  // Under pressure past pressureAt open connections (three quarters of the places). `pressed`
  // marks a pressure the open connections were told of (Session::Pressed); it ends once the
  // open connections are down to relievedAt, so a count that hovers at the line does not walk
  // every connection again and again.
  std::size_t pressureAt = 0;
  std::size_t relievedAt = 0;
  std::atomic<bool> pressed{false};
  // The open connections of each client address group (AddressGroupOf;
  // addressShare); a group leaves the map with its last connection.
  std::mutex addressesMutex;  // guards connectionsOf only; taken alone
  std::unordered_map<std::string, std::size_t> connectionsOf;
  bool acceptPaused = false;  // on the accepting strand: capacity connections are open
  bool started = false;
  bool stopped = false;
  std::mutex stopMutex;  // serialises Start and Stop; taken before sessionsMutex

  std::mutex sessionsMutex;  // guards sessions and prunedAt only
  std::list<std::weak_ptr<Session>> sessions;
  std::size_t prunedAt = 0;  // the list's length after its last pruning of ended sessions

  static std::vector<std::unique_ptr<asio::io_context>> MakeLoops(unsigned count) {
    std::vector<std::unique_ptr<asio::io_context>> loops;
    for (unsigned i = 0; i < std::max(1u, count); ++i) loops.push_back(std::make_unique<asio::io_context>(1));
    return loops;
  }

  void Accept();
  bool UnderPressure() const { return openConnections.load() > pressureAt; }
  // A new connection of the client address `address` takes one of its places: false, taking
  // nothing, when the address holds its whole share already.
  bool TakeAddressPlace(const std::string& address);
  // A connection of `address` has ended (its Session is gone): its place is free again, and
  // accepting resumes when it was paused.
  void ConnectionEnded(const std::string& address);
  void Track(const std::shared_ptr<Session>& session);
  void ForEachSession(void (Session::*what)());
};

namespace {

// One connection. Every member is touched only on the connection's loop (one thread, so no
// strand is needed: whatever is posted to it runs one at a time), except `state_`,
// which only the worker running the connection's one request in flight (or the destructor)
// touches, and `hand_` and `finishedAt_`, through which that worker finishes the answer
// without waking the loop (see AwaitNext).
class Session : public std::enable_shared_from_this<Session> {
 public:
  // `address`: the client's, whose place (TakeAddressPlace) this connection holds.
  Session(tcp::socket socket, HttpServer::Impl& impl, std::string address)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        impl_(impl),
        address_(std::move(address)),
        acceptedAt_(Clock::now()) {}

  ~Session() {
    if (reserved_ != 0) impl_.budget->Give(reserved_);
    impl_.ConnectionEnded(address_);
    if (!state_) return;
    // The handler's state may run product code when it goes: never on an I/O thread.
    std::shared_ptr<ConnectionState> state(state_.release());
    if (impl_.workersOpen) {
      impl_.workers->Post([state = std::move(state)]() mutable { state.reset(); });
    }
  }

  void Start() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->ReadHead(); });
  }

  // The server stops accepting: an idle connection ends now, a busy one after its answer.
  void Shutdown() {
    beast::error_code ignored;
    // A finished answer whose connection only waits for the next request is idle too. While
    // the answer is still being made the socket may carry its write: its worker ends the wait
    // when it finishes (it sees `stopping`).
    if (reading_ || (awaiting_ && Finished(hand_.load()))) socket_.cancel(ignored);
  }

  // More than three quarters of the places are taken: a connection still without its first
  // whole head gets the short head time-out, counted from its accept (a due one closes now).
  void Pressed() {
    if (first_ && reading_ && !closed_ && parser_ && !parser_->is_header_done()) {
      SetDeadline(std::min(deadline_, acceptedAt_ + impl_.options.pressureHeaderTimeout));
    }
  }

  asio::any_io_executor Executor() { return socket_.get_executor(); }

  // From the worker that holds the connection's answer in flight (nothing else touches the
  // socket then): writes what the socket takes at once without waiting, and says how much.
  // `first` and `second` leave in one gather write.
  std::size_t WriteNow(std::string_view first, std::string_view second, beast::error_code& ec) {
    if (second.empty()) return socket_.write_some(asio::buffer(first.data(), first.size()), ec);
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(first.data(), first.size()),
                                                    asio::buffer(second.data(), second.size())};
    return socket_.write_some(buffers, ec);
  }

  // On the loop: writes `data` and tells `done` whether it went out. What the socket takes at
  // once is written here (`done` is then called before this returns); only the rest waits for
  // the socket, under a time limit.
  void WriteBytes(std::shared_ptr<std::string> data, std::function<void(bool)> done) {
    if (closed_ || !socket_.is_open()) return done(false);
    beast::error_code ec;
    std::size_t written = socket_.write_some(asio::buffer(*data), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = {};
      written = 0;
    }
    if (ec) {
      // The client is gone: nothing more goes to it.
      closed_ = true;
      CloseSocket();
      return done(false);
    }
    if (written == data->size()) return done(true);
    ExpiresAfter(impl_.options.keepAlive + impl_.options.headerTimeout);
    asio::async_write(socket_, asio::buffer(*data) + written,
                      [self = shared_from_this(), data, done = std::move(done)](beast::error_code ec, std::size_t) {
                        self->ExpiresNever();
                        if (ec) {
                          // The client is gone or stopped reading: nothing more goes to it.
                          self->closed_ = true;
                          self->CloseSocket();
                        }
                        done(!ec);
                      });
  }

  // On the loop: reads the body of the request in flight (see ResponseChannel::ReadBody) and
  // hands it to `done` on a worker.
  void BeginBody(std::function<void(ReceivedBody)> done) {
    bodyDone_ = std::move(done);
    if (closed_ || !socket_.is_open()) return EndBody(0, true);
    // A body of announced length is stored whole (Beast reserves it at once): its share is
    // taken before the first byte is read.
    const std::uint64_t announced = parser_->content_length().value_or(0);
    if (!impl_.budget->Take(announced)) return EndBody(503, false);
    reserved_ = announced;
    ExpiresAfter(impl_.options.headerTimeout);  // for the whole body
    if (expectContinue_) {
      continueAnswer_.emplace(http::status::continue_, parser_->get().version());
      http::async_write(socket_, *continueAnswer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return self->EndBody(0, true);
        self->ReadBodyPart();
      });
      return;
    }
    ReadBodyPart();
  }

  // On the loop: the answer in flight is finished. `readable`: the socket is known to hold
  // input (see ReadHead).
  void AnswerFinished(bool keep, bool readable = false) {
    // A body nobody read is not read into memory to keep the connection: it closes, and
    // Close drops what the client still sends.
    if (keep && keepAlive_ && !closed_ && !impl_.stopping && !bodyPending_) {
      first_ = false;
      return ReadHead(readable);
    }
    Close();
  }

  // Whether the answer being handed over ends through FinishQuietly (see AwaitNext), and the
  // round it belongs to. Read by Dispatch for the answer's channel.
  bool Awaits() const { return awaiting_; }
  std::uint64_t Round() const { return round_; }

  // From the worker that finishes the answer of round `round` when the connection awaits the
  // next request (see AwaitNext); after it the worker touches nothing of the connection. The
  // loop is not woken for a kept connection: the client's next request wakes it, and the wait
  // finds the answer finished. It is woken when it must act: the connection closes, the server
  // stops, or the wait ended already (early bytes, the client gone).
  void FinishQuietly(bool keep, std::uint64_t round) {
    finishedAt_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    const Hand before = hand_.exchange(keep ? Hand::FinishedKeep : Hand::FinishedClose);
    if (before == Hand::LoopWoke) {
      asio::post(socket_.get_executor(), [self = shared_from_this(), keep] { self->AnswerFinished(keep); });
    } else if (!keep || impl_.stopping) {
      // Read after the exchange: a Shutdown that comes after this read finds the answer
      // finished and ends the wait itself.
      asio::post(socket_.get_executor(), [self = shared_from_this(), round] { self->EndWait(round); });
    }
  }

  std::unique_ptr<ConnectionState>& State() { return state_; }

 private:
  using Clock = std::chrono::steady_clock;

  // Where the answer of an awaiting connection is (see AwaitNext). Only the worker moves it
  // from Answering to a Finished value, only the loop from Answering to LoopWoke; Dispatch
  // sets Answering again for the next request.
  enum class Hand : std::uint8_t { Answering, FinishedKeep, FinishedClose, LoopWoke };
  static bool Finished(Hand hand) { return hand == Hand::FinishedKeep || hand == Hand::FinishedClose; }

  // On the loop, from Dispatch, once the request is handed to a worker: waits for the socket to
  // become readable (the client's next request, or its end) instead of being told by the worker
  // that the answer is finished, which would wake the loop only to start the next read. The
  // wait takes no bytes (no speculative read: the client has not sent yet) and arms the socket
  // in the loop's poller, so bytes that came before it are still seen. Whichever of the wait's
  // end and the answer's finish comes second goes on (OnReadable, FinishQuietly).
  void AwaitNext() {
    awaiting_ = true;
    ArmBy(Clock::now() + impl_.options.keepAlive);  // see Due
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code) { self->OnReadable(); });
  }

  // On the loop: the wait of AwaitNext ended (readable, the client gone, or cancelled).
  void OnReadable() {
    awaiting_ = false;
    Hand hand = Hand::Answering;
    if (hand_.compare_exchange_strong(hand, Hand::LoopWoke)) return;  // the worker posts the finish
    AnswerFinished(hand == Hand::FinishedKeep, true);
  }

  // On the loop: the answer of round `round` finished and the loop must act now (see
  // FinishQuietly): the wait ends, and its end takes the finished answer.
  void EndWait(std::uint64_t round) {
    beast::error_code ignored;
    // Nothing but the wait is under way on the socket once the answer is finished.
    if (awaiting_ && round == round_) socket_.cancel(ignored);
  }

  void ExpiresAfter(Clock::duration limit) { SetDeadline(Clock::now() + limit); }
  void ExpiresNever() { deadline_ = Clock::time_point::max(); }

  // The limit in force: the loop's own (deadline_), and while the connection awaits the next
  // request the keep-alive time, which counts from the answer's finish that the worker records
  // (until the answer is finished it is pushed on).
  Clock::time_point Due() const {
    Clock::time_point next = Clock::time_point::max();
    if (awaiting_) {
      const Hand hand = hand_.load(std::memory_order_acquire);
      if (hand == Hand::Answering) {
        next = Clock::now() + impl_.options.keepAlive;
      } else if (Finished(hand)) {
        next = Clock::time_point(Clock::duration(finishedAt_.load(std::memory_order_relaxed))) + impl_.options.keepAlive;
      }
    }
    return std::min(deadline_, next);
  }

  // Moves the time limit to `when`. The timer is re-armed only when the limit comes sooner
  // than its wait ends: a limit pushed later (each request's keep-alive moves it on) is found
  // when the wait ends early, and the wait is armed again for the limit then in force. Each
  // arm may cost the loop a timer system call; a busy connection so pays one per time limit
  // instead of one per request, and a limit still closes the connection when it passes.
  void SetDeadline(Clock::time_point when) {
    deadline_ = when;
    ArmBy(when);
  }

  // Makes the timer's wait end by `when` (see SetDeadline); when it ends, the limit then in
  // force (Due) closes the connection or arms the wait again.
  void ArmBy(Clock::time_point when) {
    if (timerAt_ <= when) return;
    timerAt_ = when;
    timer_.expires_at(when);  // cancels the wait armed before, if any
    timer_.async_wait([weak = weak_from_this(), arm = ++timerArm_](beast::error_code ec) {
      std::shared_ptr<Session> self = weak.lock();
      if (!self || arm != self->timerArm_) return;  // the session is gone, or re-armed since
      self->timerAt_ = Clock::time_point::max();
      const Clock::time_point due = self->Due();
      if (ec || due == Clock::time_point::max()) return;
      if (Clock::now() < due) return self->ArmBy(due);
      self->deadline_ = Clock::time_point::max();
      self->CloseSocket();
    });
  }

  void CloseSocket() {
    beast::error_code ignored;
    socket_.close(ignored);
  }

  // Reads the next request's head. `readable`: the socket is known to hold input (the wait of
  // AwaitNext ended), so it is read here at once; only a head that has not fully come yet is
  // waited for. (A read started the usual way would read at once too, but its completion waits
  // behind one more turn of the loop's poller: a system call per request.)
  //
  // The head is read by this connection's own loop (TakeHeadBytes, OnHeadBytes), not by Beast's
  // read_header: every byte of it passes the fold check (host/net/FoldedLines.h) before the
  // parser sees it, since the parser would join a folded line to the one above without a word.
  // A folded head is answered 400 as soon as its fold arrives, and the connection closes: the
  // rest of that stream cannot be trusted.
  void ReadHead(bool readable = false) {
    if (impl_.stopping) return Close();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(impl_.options.maxHeaderBytes));
    parser_->body_limit(impl_.options.maxBodyBytes);
    folds_ = FoldedLineCheck();
    foldChecked_ = 0;
    if (!first_) {
      ExpiresAfter(impl_.options.keepAlive);
    } else if (impl_.UnderPressure()) {
      SetDeadline(acceptedAt_ + std::min<Clock::duration>(impl_.options.headerTimeout, impl_.options.pressureHeaderTimeout));
    } else {
      ExpiresAfter(impl_.options.headerTimeout);
    }
    if (readable) {
      // The socket does not block (see Accept): a head not complete yet ends these reads with
      // would_block, and the read below goes on with what the parser and buffer hold.
      for (;;) {
        beast::error_code ec;
        if (TakeHeadBytes(ec)) return OnHead(ec);
        const std::size_t got = socket_.read_some(buffer_.prepare(beast::read_size(buffer_, kHeadReadSize)), ec);
        buffer_.commit(got);
        if (ec == asio::error::would_block || ec == asio::error::try_again) break;
        if (ec) return OnHead(EndOfHead(ec));
      }
    }
    reading_ = true;
    if (buffer_.size() != 0) {
      // Bytes of this head came with the one before (a client that sends ahead): parsed from the
      // loop, not from here, so a run of such requests does not nest one answer's end in another.
      asio::post(socket_.get_executor(), [self = shared_from_this()] { self->OnHeadBytes({}); });
      return;
    }
    ReadHeadPart();
  }

  // Reads more of the head from the socket (its time limit set by ReadHead).
  void ReadHeadPart() {
    reading_ = true;
    socket_.async_read_some(buffer_.prepare(beast::read_size(buffer_, kHeadReadSize)),
                            [self = shared_from_this()](beast::error_code ec, std::size_t got) {
                              self->buffer_.commit(got);
                              self->OnHeadBytes(ec);
                            });
  }

  // On the loop: bytes of the head came (or the read failed): the head is done, failed, or needs
  // more.
  void OnHeadBytes(beast::error_code ec) {
    reading_ = false;
    if (ec) return OnHead(EndOfHead(ec));
    if (TakeHeadBytes(ec)) return OnHead(ec);
    ReadHeadPart();
  }

  // The error of a head read that failed: at the end of the stream, the parser's own
  // (end_of_stream before any byte of the head, partial_message after some), else `ec`.
  beast::error_code EndOfHead(beast::error_code ec) const {
    if (ec != asio::error::eof) return ec;
    return parser_->got_some() ? http::error::partial_message : http::error::end_of_stream;
  }

  // Hands what the buffer holds to the parser, each byte through the fold check first. True
  // when the head is done or refused (`ec`: the parser's error, or bad_field for a folded line);
  // false when the buffer holds no more of it.
  bool TakeHeadBytes(beast::error_code& ec) {
    ec = {};
    while (buffer_.size() != 0) {
      const auto held = buffer_.data();
      const std::string_view bytes(static_cast<const char*>(held.data()), held.size());
      if (foldChecked_ < bytes.size() && folds_.Take(bytes.substr(foldChecked_)) == FoldedLineCheck::Verdict::Folded) {
        ec = http::error::bad_field;
        return true;
      }
      foldChecked_ = bytes.size();
      const std::size_t used = parser_->put(held, ec);
      buffer_.consume(used);
      foldChecked_ -= used;
      if (ec == http::error::need_more) {
        ec = {};
        return false;
      }
      if (ec || parser_->is_header_done()) return true;
      if (used == 0) return false;
    }
    return false;
  }

  void OnHead(beast::error_code ec) {
    reading_ = false;
    if (ec) return Fail(ec);
    // The body waits until the handler asks for it (BeginBody); so does "100 Continue".
    bodyPending_ = !parser_->is_done();
    auto expect = parser_->get().find(http::field::expect);
    const beast::string_view asked = expect != parser_->get().end() ? expect->value() : beast::string_view();
    expectContinue_ = bodyPending_ && EqualsNoCase(std::string_view(asked.data(), asked.size()), "100-continue");
    Dispatch();
  }

  void ReadBodyPart() {
    if (parser_->is_done()) return EndBody(0, false);
    reading_ = true;
    http::async_read_some(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->reading_ = false;
      if (ec) {
        const unsigned status = RefusalOf(ec);
        return self->EndBody(status, status == 0);
      }
      // A chunked body takes its share as it grows.
      const std::uint64_t size = self->parser_->get().body().size();
      if (size > self->reserved_) {
        if (!self->impl_.budget->Take(size - self->reserved_)) return self->EndBody(503, false);
        self->reserved_ = size;
      }
      self->ReadBodyPart();
    });
  }

  // On the loop: the body is read (refusal 0, not gone) or not; `done` gets it on a worker.
  void EndBody(unsigned refusal, bool gone) {
    ExpiresNever();
    ReceivedBody body;
    body.refusal = refusal;
    body.gone = gone;
    if (refusal == 0 && !gone) {
      body.bytes = std::move(parser_->get().body());
      body.hold = HoldOf(impl_.budget, reserved_);
      bodyPending_ = false;
    } else {
      impl_.budget->Give(reserved_);
      keepAlive_ = false;
    }
    reserved_ = 0;
    impl_.workers->Post([done = std::move(bodyDone_), body = std::move(body)]() mutable { done(std::move(body)); });
    bodyDone_ = nullptr;
  }

  void Dispatch();

  // The status that answers a failed read; 0 when the peer is gone or too slow.
  static unsigned RefusalOf(beast::error_code ec) {
    if (ec == http::error::header_limit) return 431;
    if (ec == http::error::body_limit) return 413;
    if (ec.category() == http::make_error_code(http::error::bad_target).category() && ec != http::error::end_of_stream &&
        ec != http::error::partial_message) {
      return 400;
    }
    return 0;
  }

  // A failed read: answers what the client can act on, then closes.
  void Fail(beast::error_code ec) {
    const unsigned status = RefusalOf(ec);
    if (status == 0) return CloseSocket();  // the peer is gone or too slow: nothing to answer
    keepAlive_ = false;
    auto data = std::make_shared<std::string>(FormatResponse(PlainResponse(status), 1, false, false));
    WriteBytes(data, [self = shared_from_this()](bool) { self->Close(); });
  }

  // Ends the connection gracefully: our side is shut first, then what the client still sends
  // is read and dropped until it closes (within headerTimeout). Closing with unread input would
  // send a reset, and a reset can destroy an error answer before the client has read it. While
  // the server stops nobody waits for a client: the connection closes after the shut-down.
  void Close() {
    closed_ = true;
    if (!socket_.is_open()) return;
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec || impl_.stopping) return CloseSocket();
    ExpiresAfter(impl_.options.headerTimeout);
    Drain();
  }

  void Drain() {
    reading_ = true;
    socket_.async_read_some(asio::buffer(drain_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->reading_ = false;
      if (ec) return self->CloseSocket();
      self->Drain();
    });
  }

  tcp::socket socket_;
  // The connection's time limit (see SetDeadline): when it passes, the socket closes and the
  // operation waiting on it ends with an error, as if the client had gone.
  asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();  // none while max
  Clock::time_point timerAt_ = Clock::time_point::max();   // when the armed wait ends; max: none
  std::uint64_t timerArm_ = 0;  // counts the arms: a cancelled wait's handler is not the latest
  HttpServer::Impl& impl_;
  const std::string address_;  // the client's group (its place in Impl::connectionsOf)
  const Clock::time_point acceptedAt_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  // The head being read: its fold check, and how many bytes at the buffer's front it has taken
  // (see TakeHeadBytes).
  FoldedLineCheck folds_;
  std::size_t foldChecked_ = 0;
  std::optional<http::response<http::empty_body>> continueAnswer_;
  std::array<char, 4096> drain_{};
  std::unique_ptr<ConnectionState> state_;
  bool bodyPending_ = false;     // the request in flight announced a body not read (yet)
  bool expectContinue_ = false;  // ... and asked for "100 Continue" before it
  std::uint64_t reserved_ = 0;   // the budget taken for the body being read
  std::function<void(ReceivedBody)> bodyDone_;
  std::string remoteAddress_;
  std::uint16_t remotePort_ = 0;
  std::string localAddress_;
  std::uint16_t localPort_ = 0;
  bool first_ = true;
  bool reading_ = false;
  bool keepAlive_ = false;
  bool closed_ = false;  // no more bytes go out on this connection
  // The next request awaited while a worker answers (see AwaitNext). `awaiting_` and `round_`
  // (the requests dispatched so far) are the loop's; the worker writes `finishedAt_` before it
  // publishes the finish in `hand_`.
  bool awaiting_ = false;
  std::uint64_t round_ = 0;
  std::atomic<Hand> hand_{Hand::Answering};
  std::atomic<Clock::rep> finishedAt_{0};
};

// The channel of one request. It holds the connection (and the I/O threads' work) until the
// answer is finished.
class Channel : public ResponseChannel {
 public:
  Channel(std::shared_ptr<Session> session, bool keepAlive, bool head, bool bodyPending)
      : quiet_(session->Awaits()),
        round_(session->Round()),
        session_(std::move(session)),
        guard_(asio::make_work_guard(session_->Executor())),
        keepAlive_(keepAlive),
        head_(head),
        bodyUnread_(std::make_shared<std::atomic<bool>>(bodyPending)) {}

  ~Channel() override { Finish(false); }

  bool Send(std::string_view bytes) override { return SendBoth(bytes, {}); }

  bool SendBoth(std::string_view first, std::string_view second) override {
    std::lock_guard<std::mutex> lock(mutex_);  // one write at a time, in the callers' order
    if (!session_ || failed_) return false;
    if (first.empty()) std::swap(first, second);
    if (first.empty()) return true;
    sentAny_ = true;
    // Most answers fit the socket's send buffer: they go out from here, without waking an I/O
    // thread. What does not fit (or an error) goes the I/O thread's way, with its time limit.
    beast::error_code ec;
    std::size_t written = session_->WriteNow(first, second, ec);
    if (!ec && written == first.size() + second.size()) return true;
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) written = 0;
    // The rest, joined in one copy.
    auto data = std::make_shared<std::string>();
    if (written < first.size()) {
      data->reserve(first.size() - written + second.size());
      data->append(first.substr(written)).append(second);
    } else {
      data->append(second.substr(written - first.size()));
    }
    auto done = std::make_shared<std::promise<bool>>();
    std::future<bool> sent = done->get_future();
    asio::post(session_->Executor(), [session = session_, data, done] {
      session->WriteBytes(data, [done](bool ok) { done->set_value(ok); });
    });
    if (!sent.get()) failed_ = true;
    return !failed_;
  }

  void Finish(bool keepConnection) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!session_) return;
    if (quiet_) {
      session_->FinishQuietly(keepConnection, round_);
    } else {
      asio::post(session_->Executor(), [session = session_, keepConnection] { session->AnswerFinished(keepConnection); });
    }
    session_.reset();
    guard_.reset();
  }

  bool ClientKeepsConnection() const override { return keepAlive_ && !bodyUnread_->load(); }
  bool IsHead() const override { return head_; }

  void ReadBody(std::function<void(ReceivedBody)> done) override {
    std::shared_ptr<Session> session;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (bodyAsked_) {
        ReceivedBody again;
        again.refusal = 500;
        return done(std::move(again));
      }
      bodyAsked_ = true;
      session = session_;
    }
    if (!session) {
      ReceivedBody gone;
      gone.gone = true;
      return done(std::move(gone));
    }
    if (!bodyUnread_->load()) return done(ReceivedBody{});
    asio::post(session->Executor(), [session, unread = bodyUnread_, done = std::move(done)]() mutable {
      session->BeginBody([unread, done = std::move(done)](ReceivedBody body) {
        if (body.refusal == 0 && !body.gone) *unread = false;
        done(std::move(body));
      });
    });
  }

  bool SentAny() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sentAny_;
  }

 private:
  const bool quiet_;  // the session awaits the next request meanwhile: see Session::FinishQuietly
  const std::uint64_t round_;
  std::mutex mutex_;  // guards session_ and guard_, held across a write
  std::shared_ptr<Session> session_;
  asio::executor_work_guard<asio::any_io_executor> guard_;
  bool keepAlive_;
  bool head_;
  std::shared_ptr<std::atomic<bool>> bodyUnread_;  // shared with the body's reader
  bool bodyAsked_ = false;
  bool sentAny_ = false;
  bool failed_ = false;  // a write failed: the connection is closed, nothing more goes out
};

// The channel of a request the quick handler answers on the I/O thread: it collects the answer,
// which the connection writes once the quick handler has returned.
class CollectingChannel : public ResponseChannel {
 public:
  CollectingChannel(bool keepAlive, bool head, bool bodyPending) : keepAlive_(keepAlive && !bodyPending), head_(head) {}

  bool Send(std::string_view bytes) override { return SendBoth(bytes, {}); }

  bool SendBoth(std::string_view first, std::string_view second) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (taken_ || finished_) return false;
    bytes_.append(first).append(second);
    return true;
  }

  void Finish(bool keepConnection) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (taken_ || finished_) return;
    finished_ = true;
    keep_ = keepConnection;
  }

  bool ClientKeepsConnection() const override { return keepAlive_; }
  bool IsHead() const override { return head_; }

  // The quick handler answers without the body.
  void ReadBody(std::function<void(ReceivedBody)> done) override {
    ReceivedBody refused;
    refused.refusal = 500;
    done(std::move(refused));
  }

  // Whether the quick handler answered (sent or finished anything).
  bool Used() {
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_ || !bytes_.empty();
  }

  // The answer collected; the channel takes nothing more. `keep`: finished with a keep.
  std::shared_ptr<std::string> Take(bool& keep) {
    std::lock_guard<std::mutex> lock(mutex_);
    taken_ = true;
    keep = finished_ && keep_;
    return std::make_shared<std::string>(std::move(bytes_));
  }

 private:
  std::mutex mutex_;
  std::string bytes_;
  bool keepAlive_;
  bool head_;
  bool finished_ = false;
  bool keep_ = false;
  bool taken_ = false;
};

void Session::Dispatch() {
  ExpiresNever();
  // The parser keeps the message: its body, if any, is read into it later (BeginBody).
  const http::request<http::string_body>& message = parser_->get();
  keepAlive_ = message.keep_alive();
  HttpRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.versionMajor = message.version() / 10;
  request.versionMinor = message.version() % 10;
  // Sized once: the request is made on the loop and freed on a worker, where every regrowth's
  // buffer would be one more allocation that crosses threads.
  request.headers.reserve(static_cast<std::size_t>(std::distance(message.begin(), message.end())));
  for (const auto& field : message) request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  request.bodyPending = bodyPending_;
  request.chunked = parser_->chunked();
  request.contentLength = parser_->content_length().value_or(0);
  if (first_) {
    // A connection's ends do not change: asked once, not per request.
    beast::error_code ignored;
    tcp::endpoint remote = socket_.remote_endpoint(ignored);
    tcp::endpoint local = socket_.local_endpoint(ignored);
    remoteAddress_ = remote.address().to_string();
    remotePort_ = remote.port();
    localAddress_ = local.address().to_string();
    localPort_ = local.port();
  }
  request.remoteAddress = remoteAddress_;
  request.remotePort = remotePort_;
  request.localAddress = localAddress_;
  request.localPort = localPort_;

  if (impl_.quick) {
    auto collecting = std::make_shared<CollectingChannel>(keepAlive_, request.method == "HEAD", bodyPending_);
    bool answered = false;
    try {
      answered = impl_.quick(request, collecting);
    } catch (...) {
      if (!collecting->Used()) collecting->Send(FormatResponse(PlainResponse(500), request.versionMinor, false, false));
      answered = true;
    }
    if (answered || collecting->Used()) {
      bool keep = false;
      std::shared_ptr<std::string> bytes = collecting->Take(keep);
      WriteBytes(std::move(bytes), [self = shared_from_this(), keep](bool ok) { self->AnswerFinished(keep && ok); });
      return;
    }
  }
  // A request with a body to read keeps the socket's input for it, a connection that ends after
  // the answer reads nothing more, and bytes of the next request read already with this one
  // (a client that sends ahead) wait in the buffer, where no socket wait sees them: their
  // answers finish through the loop.
  const bool await = keepAlive_ && !bodyPending_ && !impl_.stopping && buffer_.size() == 0;
  ++round_;
  awaiting_ = await;  // read by the channel; the wait itself is armed once the worker has the request
  hand_.store(Hand::Answering, std::memory_order_relaxed);
  auto channel = std::make_shared<Channel>(shared_from_this(), keepAlive_, request.method == "HEAD", bodyPending_);
  impl_.workers->Post([self = shared_from_this(), request = std::move(request), channel = std::move(channel)]() mutable {
    unsigned versionMinor = request.versionMinor;
    try {
      self->impl_.handler(std::move(request), channel, self->State());
    } catch (...) {
      // A started answer cannot be replaced: the 500 goes out only when nothing did yet.
      if (!channel->SentAny()) channel->Send(FormatResponse(PlainResponse(500), versionMinor, false, false));
      channel->Finish(false);
    }
  });
  if (await) AwaitNext();
}

}  // namespace

void HttpServer::Impl::Track(const std::shared_ptr<Session>& session) {
  std::lock_guard<std::mutex> lock(sessionsMutex);
  // Pruned once the list has doubled since: a walk per accept would cost each accept the whole
  // list, which grows with the places. An ended session's entry holds only its control block.
  if (sessions.size() >= 2 * prunedAt + 64) {
    sessions.remove_if([](const std::weak_ptr<Session>& s) { return s.expired(); });
    prunedAt = sessions.size();
  }
  sessions.push_back(session);
}

void HttpServer::Impl::ForEachSession(void (Session::*what)()) {
  std::lock_guard<std::mutex> lock(sessionsMutex);
  for (const std::weak_ptr<Session>& weak : sessions) {
    if (std::shared_ptr<Session> session = weak.lock()) {
      asio::post(session->Executor(), [session, what] { (session.get()->*what)(); });
    }
  }
}

bool HttpServer::Impl::TakeAddressPlace(const std::string& address) {
  std::lock_guard<std::mutex> lock(addressesMutex);
  std::size_t& open = connectionsOf[address];
  if (addressShare != 0 && open >= addressShare) return false;
  ++open;
  return true;
}

void HttpServer::Impl::ConnectionEnded(const std::string& address) {
  {
    std::lock_guard<std::mutex> lock(addressesMutex);
    auto it = connectionsOf.find(address);
    if (it != connectionsOf.end() && --it->second == 0) connectionsOf.erase(it);
  }
  if (--openConnections <= relievedAt) pressed = false;
  // A stopped server accepts nothing again. And the loops' destruction ends the sessions their
  // pending handlers still hold: such a session must not post to the accepting strand, whose
  // state may be gone by then.
  if (stopping) return;
  asio::post(acceptStrand, [this] {
    if (!acceptPaused || stopping || !acceptor.is_open()) return;
    acceptPaused = false;
    Accept();
  });
}

void HttpServer::Impl::Accept() {
  // Full: the next clients wait in the listen queue until a connection ends.
  if (openConnections.load() >= capacity) {
    acceptPaused = true;
    return;
  }
  asio::io_context& loop = *loops[nextLoop++ % loops.size()];
  acceptor.async_accept(loop.get_executor(), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors or memory: wait a moment instead of spinning on the failure.
      retry.expires_after(std::chrono::milliseconds(100));
      retry.async_wait([this](beast::error_code waitError) {
        if (!waitError && acceptor.is_open()) Accept();
      });
      return;
    }
    beast::error_code addressError;
    const tcp::endpoint remote = socket.remote_endpoint(addressError);
    const std::string address = addressError ? std::string() : AddressGroupOf(remote.address().to_string());
    if (!stopping && (addressError || !TakeAddressPlace(address))) {
      // The client is gone already, or its address holds its whole share of the places: this
      // connection ends at once, before it costs a session or a read, so one address can never
      // keep the others waiting in the listen queue.
      ++refusedConnections;
      beast::error_code ignored;
      socket.close(ignored);
    } else if (!stopping) {
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      // A worker's write never waits on the socket (see Channel::Send); the I/O thread's own
      // operations are not affected by this mode.
      socket.non_blocking(true, ignored);
      const std::size_t open = ++openConnections;
      std::size_t peak = peakConnections.load();
      while (open > peak && !peakConnections.compare_exchange_weak(peak, open)) {
      }
      // The pressure begins: the connections open so far learn of it once (those accepted
      // from now on see it when they start their head).
      if (open > pressureAt && !pressed.exchange(true)) ForEachSession(&Session::Pressed);
      // Not make_shared: an ended session's entry waits in `sessions` until the next pruning
      // (Track), and with one allocation it would keep the whole session's memory until then.
      std::shared_ptr<Session> session(new Session(std::move(socket), *this, address));
      Track(session);
      session->Start();
    }
    Accept();
  });
}

HttpServer::HttpServer(ServerOptions options, RequestHandler handler)
    : impl_(std::make_unique<Impl>(std::move(options), Whole(std::move(handler)), QuickHandler())) {}

HttpServer::HttpServer(ServerOptions options, StreamingHandler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler), QuickHandler())) {}

HttpServer::HttpServer(ServerOptions options, StreamingHandler handler, QuickHandler quick)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler), std::move(quick))) {}

HttpServer::~HttpServer() { Stop(); }

bool HttpServer::Start(std::string& error) {
  std::lock_guard<std::mutex> lock(impl_->stopMutex);
  if (impl_->started) {
    error = "the server was started before";
    return false;
  }
  beast::error_code ec;
  asio::ip::address address = asio::ip::make_address(impl_->options.address, ec);
  if (ec) {
    error = "listen address \"" + impl_->options.address + "\" is not an IP address";
    return false;
  }
  tcp::endpoint endpoint(address, impl_->options.port);
  impl_->capacity = impl_->options.maxConnections != 0 ? impl_->options.maxConnections
                                                       : ConnectionCapacity(OpenFileLimit(), kFileReserve);
  impl_->addressShare = impl_->options.maxConnectionsPerAddress == kShareOfThePlaces
                            ? AddressShare(impl_->capacity)
                            : impl_->options.maxConnectionsPerAddress;
  impl_->pressureAt = impl_->capacity * 3 / 4;
  impl_->relievedAt = impl_->capacity * 5 / 8;
  tcp::acceptor& acceptor = impl_->acceptor;
  std::string step = "open";
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) { step = "set SO_REUSEADDR on"; acceptor.set_option(asio::socket_base::reuse_address(true), ec); }
  if (!ec) { step = "bind"; acceptor.bind(endpoint, ec); }
  if (!ec) { step = "listen on"; acceptor.listen(asio::socket_base::max_listen_connections, ec); }
  if (ec) {
    error = "cannot " + step + " " + impl_->options.address + ":" + std::to_string(impl_->options.port) + ": " + ec.message();
    beast::error_code ignored;
    acceptor.close(ignored);
    return false;
  }
  impl_->port = acceptor.local_endpoint(ec).port();
  impl_->workers = std::make_unique<WorkerPool>(impl_->options.workerThreads);
  impl_->workersOpen = true;
  impl_->started = true;
  impl_->Accept();
  for (const std::unique_ptr<asio::io_context>& loop : impl_->loops) {
    impl_->idle.push_back(asio::make_work_guard(*loop));
    impl_->ioThreads.emplace_back([loop = loop.get()] { loop->run(); });
  }
  return true;
}

std::uint16_t HttpServer::Port() const { return impl_->port; }

ServerCounters HttpServer::Counters() const {
  ServerCounters counters;
  counters.capacity = impl_->capacity;
  counters.addressShare = impl_->addressShare;
  counters.openConnections = impl_->openConnections.load();
  counters.peakConnections = impl_->peakConnections.load();
  counters.refusedConnections = impl_->refusedConnections.load();
  counters.bodyBytesHeld = impl_->budget->held.load();
  counters.peakBodyBytesHeld = impl_->budget->peak.load();
  return counters;
}

bool HttpServer::RunOnWorker(std::function<void()> work) {
  return impl_->workersOpen && impl_->workers->Post(std::move(work));
}

void HttpServer::StopAccepting() {
  if (!impl_->started || impl_->stopping.exchange(true)) return;
  asio::post(impl_->acceptor.get_executor(), [impl = impl_.get()] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    impl->retry.cancel();
    // The loops now end with their last connection.
    for (auto& guard : impl->idle) guard.reset();
  });
  impl_->ForEachSession(&Session::Shutdown);
}

void HttpServer::Stop() {
  std::lock_guard<std::mutex> lock(impl_->stopMutex);
  if (!impl_->started || impl_->stopped) return;
  impl_->stopped = true;
  StopAccepting();
  // The I/O threads end when every connection has ended; a connection with an answer in
  // progress is held open by its channel's work guard until the answer is finished.
  for (std::thread& thread : impl_->ioThreads) thread.join();
  impl_->ioThreads.clear();
  // The connections are gone; their states are being destroyed on the workers.
  {
    std::lock_guard<std::mutex> sessionsLock(impl_->sessionsMutex);
    impl_->sessions.clear();
  }
  impl_->workers->Join();
  impl_->workersOpen = false;
}

}  // namespace host::net
