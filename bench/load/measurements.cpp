#include "bench/load/measurements.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <memory>
#include <optional>
#include <thread>

#include "bench/load/activated_server.h"
#include "bench/load/client_connection.h"
#include "bench/load/enhance_request.h"
#include "bench/load/frames.h"
#include "tests/support/process_figures.h"

namespace bench {

using testing_support::openFileCount;
using testing_support::readMemoryFigures;
using testing_support::resetPeakResident;

namespace {

using Clock = std::chrono::steady_clock;

double microsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}
double secondsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Enhance call frames with a fresh call ID and request ID each, made by patching one encoded
// frame. Thread safety: none; each thread has its own.
class EnhanceCalls {
 public:
  // `salt` keeps the request IDs of different connections apart.
  EnhanceCalls(std::span<const std::byte> document, std::uint64_t salt)
      : frame_(frames::encodeDataCall(0, frames::kEnhanceSelector, document)), salt_(salt << 40) {
    if (frame_.empty()) throw LoadError("the request does not fit in a frame");
  }

  std::span<const std::byte> frame(std::uint64_t callID) {
    patch(frame_, callID);
    return frame_;
  }

  // `count` frames with the call IDs firstID, firstID + 1, ... one after another in `batch`.
  std::span<const std::byte> batch(std::uint64_t firstID, std::size_t count) {
    const std::size_t size = frame_.size();
    if (batch_.size() < size * count) {
      const std::size_t had = batch_.size() / size;
      batch_.resize(size * count);
      for (std::size_t i = had; i < count; ++i) {
        std::copy(frame_.begin(), frame_.end(), batch_.begin() + static_cast<long>(i * size));
      }
    }
    for (std::size_t i = 0; i < count; ++i) {
      patch(std::span(batch_).subspan(i * size, size), firstID + i);
    }
    return std::span(batch_).first(size * count);
  }

  std::size_t frameSize() const noexcept { return frame_.size(); }

 private:
  void patch(std::span<std::byte> frame, std::uint64_t callID) {
    frames::setCallID(frame, callID);
    const std::size_t at = frames::dataOffset(frames::kEnhanceSelector) + kRequestIDOffset;
    setRequestID(frame.subspan(at).first<kRequestIDLength>(), salt_ | callID);
  }

  std::vector<std::byte> frame_;
  std::vector<std::byte> batch_;
  std::uint64_t salt_;
};

// Checks that `body` is the service's answer to an accepted enhance call: absent data and the
// inference error (code 2). Returns the reply's call ID.
std::uint64_t checkEnhanceReply(std::span<const std::byte> body) {
  const auto reply = frames::readReply(body);
  if (!reply) throw LoadError("a reply breaks the wire contract");
  if (reply->valueCount != 2 || reply->hasData || !reply->errorCode) {
    throw LoadError("an enhance reply is not (absent data, error)");
  }
  if (*reply->errorCode != frames::kInferenceFailedCode) {
    throw LoadError("an enhance reply carries error code " + std::to_string(*reply->errorCode) +
                    ", not 2: the request was refused");
  }
  return reply->callID;
}

void roundTrip(ClientConnection& connection, EnhanceCalls& calls, std::uint64_t callID) {
  connection.send(calls.frame(callID));
  if (checkEnhanceReply(connection.nextBody()) != callID) {
    throw LoadError("a reply carries another call's ID");
  }
}

// A profiler attached to a running server, for as long as it runs. Thread safety: none.
class Attached {
 public:
  Attached(const std::vector<std::string>& command, pid_t target) {
    if (command.empty()) return;
    std::vector<std::string> words = command;
    for (auto& word : words) {
      if (const auto at = word.find("{pid}"); at != std::string::npos) {
        word.replace(at, 5, std::to_string(target));
      }
    }
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), ::environ) != 0) {
      throw LoadError("could not start the profiler " + words[0]);
    }
    // Give it time to attach before the traffic it is meant to see begins.
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  ~Attached() {
    if (pid_ <= 0) return;
    // It ends by itself once the server has ended; ask it to stop if it has not after a while.
    for (int waited = 0; waited < 200; ++waited) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGINT);
    ::waitpid(pid_, nullptr, 0);
  }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;

 private:
  pid_t pid_ = -1;
};

// A server started for one measurement, with its anchor connection open. Thread safety: none;
// it belongs to the measuring thread.
class Session {
 public:
  Session(const std::vector<std::string>& command, const Settings& settings,
          std::span<const std::byte> document)
      : settings_(settings),
        server_(command),
        attached_(settings.attach, server_.pid()),
        anchor_(std::make_unique<ClientConnection>(server_.socketPath(), settings.timeout)),
        anchorCalls_(document, 0) {
    // One call proves the server is up and has accepted the anchor.
    roundTrip(*anchor_, anchorCalls_, 1);
  }

  ActivatedServer& server() { return server_; }
  const std::string& path() const { return server_.socketPath(); }
  ClientConnection& anchor() { return *anchor_; }
  EnhanceCalls& anchorCalls() { return anchorCalls_; }

  // Closes the anchor, the last connection, and waits for the process to end. Returns the time
  // from that close to the end; throws if the process does not end or ends with a failure.
  double finish() {
    const auto closed = Clock::now();
    anchor_->close();
    const auto ended = server_.waitForExit(settings_.timeout);
    if (!ended) throw LoadError("the server did not exit after its last connection closed");
    const int status = *server_.exitStatus();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      throw LoadError("the server " + describeStatus(status) + " after its last connection");
    }
    return std::chrono::duration<double, std::milli>(*ended - closed).count();
  }

 private:
  const Settings& settings_;
  ActivatedServer server_;
  Attached attached_;
  std::unique_ptr<ClientConnection> anchor_;
  EnhanceCalls anchorCalls_;
};

// Reads the server's resident memory until it holds still (three equal readings 20 ms apart)
// or a second has passed.
std::size_t settledResidentMemory(pid_t pid) {
  const auto deadline = Clock::now() + std::chrono::seconds(1);
  std::size_t last = 0;
  int same = 0;
  for (;;) {
    const auto memory = readMemoryFigures(pid);
    if (!memory) throw LoadError("the server's memory cannot be read (has it ended?)");
    same = memory->resident == last ? same + 1 : 0;
    last = memory->resident;
    if (same >= 2 || Clock::now() >= deadline) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// --- latency ---------------------------------------------------------------------------------

void measureLatency(Session& session, const Settings& settings, Figures& figures) {
  ClientConnection& connection = session.anchor();
  EnhanceCalls& calls = session.anchorCalls();
  std::uint64_t callID = 1;

  const auto warmEnd = Clock::now() + settings.warmup;
  for (int i = 0; i < 100000 && Clock::now() < warmEnd; ++i) roundTrip(connection, calls, ++callID);

  constexpr std::size_t kMaxSamples = 1'000'000;
  std::vector<double> samples;
  samples.reserve(kMaxSamples);
  const auto deadline = Clock::now() + settings.phase;
  while (samples.size() < kMaxSamples) {
    const auto sent = Clock::now();
    if (sent >= deadline) break;
    roundTrip(connection, calls, ++callID);
    samples.push_back(microsBetween(sent, Clock::now()));
  }
  if (samples.empty()) throw LoadError("no round trip finished");
  std::sort(samples.begin(), samples.end());
  figures.latencyMedianMicros = samples[samples.size() / 2];
  const std::size_t p99 = (samples.size() * 99 + 99) / 100;  // ceil(0.99 n)
  figures.latencyP99Micros = samples[std::min(samples.size(), p99) - 1];
}

// --- throughput ------------------------------------------------------------------------------

struct PipelineResult {
  std::uint64_t replies = 0;
  double seconds = 0;
};

// Keeps `inFlight` calls outstanding on `connection`: every reply read is answered with a new
// call, the calls for all replies already buffered sent in one write. Counts replies between
// `measureFrom` and `measureUntil`, then drains what is still in flight.
PipelineResult pipeline(ClientConnection& connection, EnhanceCalls& calls, std::size_t inFlight,
                        Clock::time_point measureFrom, Clock::time_point measureUntil) {
  constexpr std::uint64_t kMaxCalls = 1u << 24;  // a bound far above any rate seen
  std::vector<bool> answered(kMaxCalls + 1, false);
  std::uint64_t nextID = 1;
  std::size_t outstanding = 0;

  auto issue = [&](std::size_t count) {
    count = static_cast<std::size_t>(std::min<std::uint64_t>(count, kMaxCalls + 1 - nextID));
    if (count == 0) return;
    connection.send(calls.batch(nextID, count));
    nextID += count;
    outstanding += count;
  };

  issue(inFlight);
  PipelineResult result;
  bool measuring = false;
  bool issuing = true;
  Clock::time_point started;
  std::size_t owed = 0;  // calls to send before the next blocking read
  while (outstanding > 0) {
    const std::uint64_t id = checkEnhanceReply(connection.nextBody());
    if (id == 0 || id >= nextID || answered[id]) throw LoadError("a reply to no call in flight");
    answered[id] = true;
    --outstanding;

    if (issuing) {
      const auto now = Clock::now();
      if (!measuring) {
        measuring = now >= measureFrom;
        started = now;
      } else if (now >= measureUntil || nextID > kMaxCalls) {
        issuing = false;  // from here on only drain
        result.seconds = secondsBetween(started, now);
      } else {
        ++result.replies;
      }
    }
    if (issuing) ++owed;
    if (owed > 0 && !connection.frameBuffered()) {
      issue(owed);
      owed = 0;
    }
  }
  return result;
}

void measureThroughput(Session& session, const Settings& settings,
                       std::span<const std::byte> document, Figures& figures) {
  {
    const auto from = Clock::now() + settings.warmup;
    const auto result = pipeline(session.anchor(), session.anchorCalls(), settings.inFlight, from,
                                 from + settings.phase);
    if (result.seconds <= 0) throw LoadError("no reply in the timed window (one connection)");
    figures.throughputOne = static_cast<double>(result.replies) / result.seconds;
  }

  // The same number of calls in flight, spread over several connections at once.
  const std::size_t count = std::max<std::size_t>(1, settings.connections);
  const std::size_t perConnection = std::max<std::size_t>(1, settings.inFlight / count);
  std::vector<std::unique_ptr<ClientConnection>> connections;
  std::vector<std::unique_ptr<EnhanceCalls>> calls;
  for (std::size_t i = 0; i < count; ++i) {
    connections.push_back(std::make_unique<ClientConnection>(session.path(), settings.timeout));
    calls.push_back(std::make_unique<EnhanceCalls>(document, i + 1));
  }
  std::vector<PipelineResult> results(count);
  std::vector<std::string> errors(count);
  std::latch ready(static_cast<std::ptrdiff_t>(count) + 1);
  std::atomic<Clock::rep> startTicks{0};
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < count; ++i) {
      threads.emplace_back([&, i] {
        ready.arrive_and_wait();
        const Clock::time_point start{Clock::duration{startTicks.load()}};
        try {
          results[i] = pipeline(*connections[i], *calls[i], perConnection, start + settings.warmup,
                                start + settings.warmup + settings.phase);
        } catch (const std::exception& e) {
          errors[i] = e.what();
        }
      });
    }
    startTicks.store(Clock::now().time_since_epoch().count());
    ready.arrive_and_wait();
  }
  for (const auto& error : errors) {
    if (!error.empty()) throw LoadError(error);
  }
  double total = 0;
  for (const auto& result : results) {
    if (result.seconds <= 0) throw LoadError("a connection had no reply in the timed window");
    total += static_cast<double>(result.replies) / result.seconds;
  }
  figures.throughputMany = total;
}

// --- the large request -----------------------------------------------------------------------

void measureLarge(Session& session, const Settings& settings, Figures& figures) {
  const auto document = enhanceRequestWithTranscript(settings.largeTranscript);
  EnhanceCalls calls(document, 0x7fff);
  figures.largeRequestBytes = static_cast<double>(calls.frameSize());
  ClientConnection& connection = session.anchor();
  const pid_t pid = session.server().pid();

  std::vector<double> times;
  double peak = 0;
  for (std::size_t i = 0; i < std::max<std::size_t>(1, settings.largeRepeats); ++i) {
    const std::size_t idle = settledResidentMemory(pid);
    // Where the peak cannot be reset, a sampler reads the current level as often as it can.
    const bool reset = resetPeakResident(pid);
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> sampled{0};
    std::jthread sampler;
    if (!reset) {
      sampler = std::jthread([&] {
        while (!stop.load(std::memory_order_relaxed)) {
          if (const auto m = readMemoryFigures(pid)) {
            sampled.store(std::max(sampled.load(), m->resident));
          }
          std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
      });
    }
    const std::uint64_t callID = 1000 + i;
    const auto sent = Clock::now();
    connection.send(calls.frame(callID));
    const auto body = connection.nextBody();
    const auto answered = Clock::now();
    if (checkEnhanceReply(body) != callID) throw LoadError("a reply carries another call's ID");
    stop = true;
    if (sampler.joinable()) sampler.join();
    const auto memory = readMemoryFigures(pid);
    if (!memory) throw LoadError("the server's memory cannot be read");
    const std::size_t top =
        reset ? memory->peakResident : std::max(sampled.load(), memory->resident);
    peak = std::max(peak, static_cast<double>(top) - static_cast<double>(idle));
    times.push_back(std::chrono::duration<double, std::milli>(answered - sent).count());
  }
  std::sort(times.begin(), times.end());
  figures.largeMillis = times[times.size() / 2];
  figures.largePeakBytes = peak;
}

// --- idle connections ------------------------------------------------------------------------

void measureIdle(Session& session, const Settings& settings, std::span<const std::byte> document,
                 Figures& figures) {
  const pid_t pid = session.server().pid();
  const auto filesBefore = openFileCount(pid);
  if (!filesBefore) throw LoadError("the server's open files cannot be read");
  const std::size_t before = settledResidentMemory(pid);

  const std::size_t count = settings.idleConnections;
  std::vector<std::unique_ptr<ClientConnection>> connections;
  connections.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    connections.push_back(std::make_unique<ClientConnection>(session.path(), settings.timeout));
  }
  // Accepted means the server holds a descriptor for each; no byte has been sent on them.
  const auto deadline = Clock::now() + settings.timeout;
  for (;;) {
    const auto files = openFileCount(pid);
    if (!files) throw LoadError("the server's open files cannot be read");
    if (*files >= *filesBefore + count) break;
    if (Clock::now() >= deadline) {
      throw LoadError("the server accepted " + std::to_string(*files - *filesBefore) + " of " +
                      std::to_string(count) + " connections");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::size_t idle = settledResidentMemory(pid);
  figures.idleBytesPerConnection =
      (static_cast<double>(idle) - static_cast<double>(before)) / static_cast<double>(count);

  // One call on each, all sent before any reply is read, then idle again.
  std::vector<std::unique_ptr<EnhanceCalls>> calls;
  calls.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    calls.push_back(std::make_unique<EnhanceCalls>(document, i + 1));
    connections[i]->send(calls[i]->frame(1));
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (checkEnhanceReply(connections[i]->nextBody()) != 1) {
      throw LoadError("a reply carries another call's ID");
    }
  }
  const std::size_t used = settledResidentMemory(pid);
  figures.usedBytesPerConnection =
      (static_cast<double>(used) - static_cast<double>(before)) / static_cast<double>(count);
}

// --- churn -----------------------------------------------------------------------------------

void measureChurn(Session& session, const Settings& settings, std::span<const std::byte> document,
                  Figures& figures) {
  EnhanceCalls calls(document, 0x7ffe);
  auto once = [&](std::uint64_t callID) {
    ClientConnection connection(session.path(), settings.timeout);
    roundTrip(connection, calls, callID);
  };  // closed here, after its one call

  std::uint64_t callID = 0;
  const auto warmEnd = Clock::now() + settings.warmup;
  while (callID < 100000 && Clock::now() < warmEnd) once(++callID);

  constexpr std::uint64_t kMaxConnections = 10'000'000;
  std::uint64_t done = 0;
  const auto started = Clock::now();
  const auto deadline = started + settings.phase;
  auto now = started;
  while (done < kMaxConnections && now < deadline) {
    once(++callID);
    ++done;
    now = Clock::now();
  }
  figures.churnPerSecond = static_cast<double>(done) / secondsBetween(started, now);
}

template <class Body>
void attempt(const char* name, Figures& figures, Body&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    figures.failures.push_back(std::string(name) + ": " + e.what());
  }
}

}  // namespace

Figures measureServer(const std::vector<std::string>& command, const Settings& settings) {
  Figures figures;
  const auto document = enhanceRequestOfSize(settings.requestSize);

  auto session = [&](const char* name, auto&& body) {
    attempt(name, figures, [&] {
      Session s(command, settings, document);
      body(s);
      s.finish();
    });
  };
  if (settings.latency) {
    session("latency", [&](Session& s) { measureLatency(s, settings, figures); });
  }
  if (settings.throughput) {
    session("throughput", [&](Session& s) { measureThroughput(s, settings, document, figures); });
  }
  if (settings.large) {
    session("large request", [&](Session& s) { measureLarge(s, settings, figures); });
  }
  if (settings.idle) {
    session("idle connections", [&](Session& s) { measureIdle(s, settings, document, figures); });
  }
  if (settings.churn) {
    attempt("churn", figures, [&] {
      Session s(command, settings, document);
      measureChurn(s, settings, document, figures);
      figures.exitMillis = s.finish();
    });
  }
  return figures;
}

}  // namespace bench
