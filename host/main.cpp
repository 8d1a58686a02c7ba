// quolen-ostrel-host: an example host of the enhancement service. It starts the service on
// demand through its launcher, sends one request and prints the reply as one JSON line.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "host/ostrel_client.h"
#include "platform/foundation/data.h"
#include "platform/foundation/uuid.h"
#include "platform/xpc/launcher.h"
#include "platform/xpc/remote_connection.h"
#include "protocol/json_string.h"
#include "protocol/requests.h"
#include "protocol/xpc_error_code.h"
#include "protocol/xpc_protocol.h"

namespace {

constexpr const char* kUsage =
    "usage: quolen-ostrel-host [--service PATH | --socket PATH] COMMAND [OPTIONS]\n"
    "\n"
    "commands:\n"
    "  prepare     get the service ready to use a model directory\n"
    "  enhance     rewrite a transcript under a system prompt\n"
    "  shutdown    ask the service to stop taking work and finish what runs\n"
    "\n"
    "options:\n"
    "  --model-dir DIR        the model directory (default: the working directory)\n"
    "  --system-prompt TEXT   the system prompt, or - to read it from standard input\n"
    "  --transcript TEXT      the transcript (enhance), or - to read it from standard input\n"
    "  --request-id UUID      the request's ID (default: a fresh one)\n"
    "  --request FILE         send FILE's bytes as the request, as they are\n"
    "  --no-data              send the call with no request data at all\n"
    "  --service PATH         the service executable (default: quolen-ostrel-service beside\n"
    "                         this program, or in ../service)\n"
    "  --socket PATH          talk to a service listening at PATH instead of starting one\n"
    "\n"
    "Prints the reply as one JSON line. Exits 0 when a reply arrived, whatever it carries.\n";

// Absent optionals mean the option was not given, which lets textOption and requestData tell that
// case apart from an empty value.
struct Options {
  std::string command;
  std::string modelDirectory;
  std::optional<std::string> systemPrompt;
  std::optional<std::string> transcript;
  std::optional<std::string> requestID;
  std::optional<std::string> requestFile;
  bool noData = false;
  std::optional<std::string> servicePath;
  std::optional<std::string> socketPath;
};

// Exits at once; usage errors pass status 2, and runtime failures keep the default EXIT_FAILURE.
[[noreturn]] void fail(const std::string& message, int status = EXIT_FAILURE) {
  std::cerr << "quolen-ostrel-host: " << message << '\n';
  std::exit(status);
}

// Options may come before or after the single command word, and a second non-option word is an
// error. Every failure exits, so the optional returned is never empty.
std::optional<Options> parseArguments(int argc, char** argv) {
  Options options;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // Consumes the next argument as this option's value and moves i past it; with no argument left
    // it exits instead.
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) fail(std::string(arg) + " needs a value");
      return std::string(args[++i]);
    };
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      std::exit(EXIT_SUCCESS);
    } else if (arg == "--model-dir") {
      options.modelDirectory = value();
    } else if (arg == "--system-prompt") {
      options.systemPrompt = value();
    } else if (arg == "--transcript") {
      options.transcript = value();
    } else if (arg == "--request-id") {
      options.requestID = value();
    } else if (arg == "--request") {
      options.requestFile = value();
    } else if (arg == "--no-data") {
      options.noData = true;
    } else if (arg == "--service") {
      options.servicePath = value();
    } else if (arg == "--socket") {
      options.socketPath = value();
    } else if (!arg.empty() && arg.front() == '-') {
      fail("unknown option " + std::string(arg) + "\n" + kUsage, 2);
    } else if (options.command.empty()) {
      options.command = arg;
    } else {
      fail("one command at a time\n" + std::string(kUsage), 2);
    }
  }
  // Checked after the loop, so an empty command means no non-option word was given at all.
  if (options.command != "prepare" && options.command != "enhance" &&
      options.command != "shutdown") {
    fail(std::string(options.command.empty() ? "no command" : "unknown command") + "\n" + kUsage,
         2);
  }
  // readAll drains standard input to its end, so a second option reading it would get nothing.
  if (options.systemPrompt == "-" && options.transcript == "-")
    fail("only one of --system-prompt and --transcript can read standard input", 2);
  if (options.noData && options.requestFile) fail("--no-data and --request exclude each other", 2);
  return options;
}

std::string readAll(std::istream& in) {
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Absent gives the fallback, '-' gives all of standard input, and anything else is the literal
// text.
std::string textOption(const std::optional<std::string>& option, std::string fallback) {
  if (!option) return fallback;
  if (*option == "-") return readAll(std::cin);
  return *option;
}

// The request data to send, or none for --no-data.
std::optional<platform::Data> requestData(const Options& options) {
  // Tested first, so with --no-data neither the ID nor the prompt options are looked at.
  if (options.noData) return std::nullopt;
  if (options.requestFile) {
    // The file's raw bytes are sent unparsed; the command still picks the selector.
    std::ifstream file(*options.requestFile, std::ios::binary);
    if (!file) fail("cannot read " + *options.requestFile);
    return platform::Data::fromString(readAll(file));
  }
  platform::UUID id = platform::UUID::random();
  if (options.requestID) {
    auto parsed = platform::UUID::parse(*options.requestID);
    if (!parsed) fail("--request-id is not a UUID: " + *options.requestID, 2);
    id = *parsed;
  }
  const std::string systemPrompt = textOption(options.systemPrompt, "");
  // prepare never reads --transcript, so a '-' given for it leaves standard input alone.
  if (options.command == "prepare") {
    return platform::Data::fromString(
        QUOLENOstrelPrepareRequest{id, options.modelDirectory, systemPrompt}.toJSON());
  }
  // Only enhance reaches here; with no --transcript the transcript is sent as empty text.
  const std::string transcript = textOption(options.transcript, "");
  return platform::Data::fromString(
      QUOLENOstrelEnhanceRequest{id, options.modelDirectory, systemPrompt, transcript}.toJSON());
}

// E.g. 'a/b' gives 'a', '/x' gives the empty string, and 'x' with no slash gives '.'.
std::string directoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string defaultServicePath() {
  std::string self(4096, '\0');
  // readlink writes no terminator, so the string is cut to the length it returns.
  const ssize_t length = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
  if (length <= 0) fail("cannot find the service; name it with --service");
  self.resize(static_cast<std::size_t>(length));
  const std::string here = directoryOf(self);
  // The program's own directory is tried first, then a service directory beside it; only a file
  // this process may execute is taken.
  for (const std::string& candidate :
       {here + "/quolen-ostrel-service", here + "/../service/quolen-ostrel-service"}) {
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  // fail never returns, so the function needs no return after the loop.
  fail("cannot find quolen-ostrel-service beside " + self + "; name it with --service");
}

// One reply as a JSON line: the method, whether data came, and the error if there is one.
std::string replyLine(std::string_view selector, bool hadData,
                      const std::optional<platform::Error>& error) {
  std::string line = "{\"method\":";
  appendJSONString(line, selector);
  // A shutdown reply carries no data, so its line has no data or error field, e.g.
  // {"method":"shutdownWithReply:"}.
  if (selector != "shutdownWithReply:") line += hadData ? ",\"data\":true" : ",\"data\":false";
  if (error) {
    line += ",\"error\":{\"domain\":";
    appendJSONString(line, error->domain);
    line += ",\"code\":" + std::to_string(error->code) + ",\"description\":";
    appendJSONString(line, error->localizedDescription());
    line += '}';
  } else if (selector != "shutdownWithReply:") {
    line += ",\"error\":null";
  }
  line += '}';
  return line;
}

// Waits for the one outcome of the call.
class Outcome {
 public:
  void reply(std::string line) { finish(std::move(line), std::nullopt); }
  void connectionError(const platform::Error& error) {
    finish(std::nullopt, error.localizedDescription());
  }
  // The reply line, or the reason none came.
  std::pair<std::optional<std::string>, std::string> wait() {
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wakeups and a finish that ran before wait was called.
    done_.wait(lock, [&] { return finished_; });
    // failure_ is unset after a reply, so the pair holds either a line or the reason none came.
    return {line_, failure_.value_or("")};
  }

 private:
  void finish(std::optional<std::string> line, std::optional<std::string> failure) {
    std::lock_guard lock(mutex_);
    line_ = std::move(line);
    failure_ = std::move(failure);
    finished_ = true;
    done_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  std::optional<std::string> line_;
  std::optional<std::string> failure_;
};

}  // namespace

int main(int argc, char** argv) {
  // parseArguments exits on every failure, so it always has a value here.
  const Options options = *parseArguments(argc, argv);

  std::unique_ptr<platform::xpc::ServiceLauncher> launcher;
  std::unique_ptr<platform::xpc::RemoteConnection> connection;
  const auto& protocol = QUOLENOstrelXPCProtocol::description();
  // With --socket no launcher is made, and --service and the default search are not used.
  if (options.socketPath) {
    connection = platform::xpc::RemoteConnection::toPath(*options.socketPath, protocol);
  } else {
    try {
      launcher = std::make_unique<platform::xpc::ServiceLauncher>(
          std::string(kQUOLENOstrelServiceBundleIdentifier),
          options.servicePath.value_or(defaultServicePath()));
    } catch (const std::exception& e) {
      fail(std::string("cannot set up the service's socket: ") + e.what());
    }
    // The connection is made from the launcher, which stays alive in main's scope until the
    // program returns.
    connection = platform::xpc::RemoteConnection::toService(*launcher, protocol);
  }
  // The client now owns the connection; afterwards it is reached only through client.connection().
  QUOLENOstrelClient client(std::move(connection));

  Outcome outcome;
  // This handler and the reply lambdas capture outcome by reference; they stay valid because main
  // blocks on outcome below.
  auto onConnectionError = [&](const platform::Error& error) { outcome.connectionError(error); };
  if (options.command == "prepare") {
    client.prepare(
        requestData(options),
        [&](std::optional<platform::Error> error) {
          outcome.reply(replyLine("prepare:withReply:", false, error));
        },
        onConnectionError);
  } else if (options.command == "enhance") {
    client.enhance(
        requestData(options),
        [&](std::optional<platform::Data> data, std::optional<platform::Error> error) {
          outcome.reply(replyLine("enhance:withReply:", data.has_value(), error));
        },
        onConnectionError);
  } else {
    // shutdown sends no request data, so requestData and any read of standard input are skipped.
    client.shutdown([&] { outcome.reply(replyLine("shutdownWithReply:", false, std::nullopt)); },
                    onConnectionError);
  }

  // Blocks until a handler, run on the connection's thread, reports a reply or a connection error.
  auto [line, failure] = outcome.wait();
  // Only a connection error fails here; a reply carrying an error still exits 0.
  if (!line) fail("no reply: " + failure);
  std::cout << *line << std::endl;
  // Closing the connection lets the service end; the launcher waits for it to exit.
  client.connection().invalidate();
  return EXIT_SUCCESS;
}
