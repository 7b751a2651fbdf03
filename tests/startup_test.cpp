// The service started as a user starts it: the exit statuses of starts that end, what a
// successful start prints and logs, a second instance on a taken port, and the clean stop on
// SIGTERM and SIGINT with a request under way.
#include "tests/harness/trov_process.h"
#include "trov/version.h"

#include "rowkit/rowkit.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace {

namespace bb = trov::blackbox;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Opening of the call stack that follows an error message, on standard error or in the log. The
// match ends at the first frame's parenthesis, so no expectation depends on which function or
// source line the frame names.
constexpr std::string_view kCallstack = "\n  callstack:\n  - (";

// Splits text at newlines. A final newline adds no empty element, so back() is the last line
// printed; blank lines inside the text stay as empty strings, and empty text gives an empty
// vector, which has no back().
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Each row runs the binary to its end in a fresh folder, so a log file found there belongs to that
// row alone. The session count after the loop relies on the last row being the only one to reach
// the database; a new row that gets as far would change what is counted.
TEST(Startup, StartsThatEndGiveTheirStatusAndSayWhy) {
  std::string versionLine = fmt::format("V{}.{}\n", trov::kVersion, trov::kRevision);
  struct Case {
    const char* name;
    std::function<std::string(const bb::Folder&)> arrange;  // the configuration's text; none: no -conf
    std::vector<std::string> args;
    int status;
    std::string out;       // standard output begins with this
    std::string err;       // standard error holds this ("" : is empty)
    std::string logged;    // the log file holds this record with its call stack ("" : no log file)
  } cases[] = {
      {"-version", nullptr, {"-version"}, 0, versionLine, "", ""},
      {"-version with a missing configuration", nullptr, {"-version", "-conf", "absent.yaml"}, 0, versionLine, "", ""},
      {"unknown flag", nullptr, {"-bogus"}, 2, "", "flag provided but not defined: -bogus\nUsage of trov:", ""},
      {"no -conf", nullptr, {}, 1, "", ": missing or invalid 'token_seed'" + std::string(kCallstack), ""},
      {"wrong YAML type",
       [](const bb::Folder&) { return "port: \"6482\"\n"; },
       {}, 1, "", "port: an integer is expected", ""},
      {"no upload store",
       [](const bb::Folder&) { return bb::Config().set("upload_cfg", "{queue: q}").yaml(); },
       {}, 1, "", "", "invalid upload_cfg"},
      {"database refuses the connection",
       [](const bb::Folder&) { return bb::Config().set("db_host", bb::refusingHost()).yaml(); },
       {}, 1, "", "", "Can't connect to server on '" + bb::refusingHost() + "'"},
      {"device index cannot be read",
       [](const bb::Folder& dir) {
         // A directory stands where the index file is expected, so reading it fails with EISDIR.
         // Unlike a file with its permissions removed, this fails for root as well.
         fs::create_directories(dir.path() / "cache" / "a2s" / "device" / "state" / "7.idx");
         bb::Database& db = bb::Database::get();
         // The row takes its host and password from the same database that is queried after the
         // loop, so the token made by this start can be counted there.
         return bb::Config().set("db_host", db.host()).set("db_pass", db.pass()).yaml();
       },
       {}, 1, "", "/cache/a2s/device/state/7.idx: Is a directory\nfor more info, see '", "Is a directory"},
  };
  for (const auto& c : cases) {
    bb::Folder dir;
    std::vector<std::string> args;
    // A null arrange is an empty std::function and tests false: no trov.yaml is written and no
    // -conf is passed. The row with a missing configuration passes its own -conf through args
    // instead.
    if (c.arrange) {
      dir.write("trov.yaml", c.arrange(dir));
      args = {"-conf", "trov.yaml"};
    }
    args.insert(args.end(), c.args.begin(), c.args.end());
    bb::Outcome r = bb::run(dir.path(), args);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
    // An empty expectation matches any output here, so rows that leave it empty are held only to
    // the check below that no port line was printed.
    EXPECT_TRUE(r.out.starts_with(c.out)) << c.name << ": " << r.out;
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "") << c.name;
    } else {
      EXPECT_TRUE(contains(r.err, c.err)) << c.name << ": " << r.err;
    }
    EXPECT_FALSE(contains(r.out, "trov: port=")) << c.name << ": no server started";
    fs::path logFile = dir.path() / "logs" / "log";
    // With no record expected, the log file must not exist at all: such a start has to end before
    // it opens its log.
    if (c.logged.empty()) {
      EXPECT_FALSE(fs::exists(logFile)) << c.name;
    } else {
      std::ifstream in(logFile);
      std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The call stack is searched for from the record onwards, so one belonging to an earlier
      // record doesn't count. The test for npos must come first, because substr(npos) would throw.
      auto at = log.find(c.logged);
      EXPECT_NE(at, std::string::npos) << c.name << ": " << log;
      EXPECT_TRUE(at != std::string::npos && contains(log.substr(at), kCallstack)) << c.name << ": " << log;
    }
    // The folder's path is known only at run time, so the table holds just the start of this hint
    // and the full ending is checked here.
    if (c.status == 1 && c.err.find("for more info") != std::string::npos) {
      EXPECT_TRUE(r.err.ends_with("for more info, see '" + (dir.path() / "logs").string() + "'\n")) << c.name;
    }
  }
  // The one start that reached the database failed at the device monitor, after housekeeping
  // had made the system token.
  std::int64_t systemSessions = 0;
  rowkit::Scan(bb::Database::get().pool().QueryRow("SELECT COUNT(*) FROM tokens WHERE login=3333333333"),
               systemSessions);
  EXPECT_EQ(systemSessions, 1);
}

TEST(Startup, ASuccessfulStartPrintsAndLogsItsPortAndLogDirectoryLast) {
  bb::Config config;
  // A front-end folder that doesn't exist: the start must still succeed and only log the failed
  // open.
  config.set("gui", "[{lib_path: web/absent}]");
  bb::TrovProcess trov(config);
  ASSERT_TRUE(trov.ready());
  std::string logDir = trov.logDir().string();
  std::string startLine = fmt::format("trov: port={}; log={}", trov.port(), logDir);

  auto out = lines(trov.out());
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), startLine);
  // The port line is removed so that the loop below can require every remaining line to be a
  // schema line.
  out.pop_back();
  EXPECT_FALSE(out.empty()) << "the schema's files are listed first";
  for (const auto& line : out) EXPECT_TRUE(line.starts_with("init table: ")) << line;
  EXPECT_EQ(trov.err(), "");

  // The front-end is loaded after the upload handler and before the server starts.
  auto messages = bb::logMessages(trov.log());
  std::string guiLine = fmt::format("loadGUI [{}]: open {}/VERSION: No such file or directory",
                                    (trov.dir() / "web" / "absent").string(), (trov.dir() / "web" / "absent").string());
  // Both NE checks are needed beside the LT: if only the start line were missing, its iterator
  // would be end() and the order check would still pass.
  auto gui = std::find(messages.begin(), messages.end(), guiLine);
  auto start = std::find(messages.begin(), messages.end(), startLine);
  EXPECT_NE(gui, messages.end()) << trov.log();
  EXPECT_NE(start, messages.end()) << trov.log();
  EXPECT_LT(gui, start);

  // What the steps mounted answers.
  struct Case {
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"/", 404, "404 page not found"},
      {"/index.html", 404, "404 page not found"},
      {"/api/upload", 200, "{\"code\":400,\"data\":\"\",\"mesg\":\"mime: no media type\"}\n"},
      {"/dl/absent.bin", 404, "404 page not found"},
  };
  // The upload row shows its handler is mounted: the HTTP status is 200 and the error is in the
  // envelope's code, where an unmounted path would give the plain 404.
  for (const auto& c : cases) {
    auto reply = trov.get(c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(reply.body, c.body) << c.target;
  }
  EXPECT_EQ(trov.stop(), 0);
}

TEST(Startup, ASecondInstanceOnTheSamePortEndsWithOne) {
  bb::TrovProcess first;
  ASSERT_TRUE(first.ready());
  bb::Folder dir;
  // A copy, so the new seed leaves the first instance's configuration alone while the port stays
  // the same and collides.
  bb::Config config = first.config();
  config.set("token_seed", "ffeeddccbbaa99887766554433221100");
  dir.write("trov.yaml", config.yaml());
  bb::Outcome second = bb::run(dir.path(), {"-conf", "trov.yaml"});
  EXPECT_EQ(second.status, 1);
  std::string logDir = (dir.path() / "logs").string();
  // The port line is printed before the bind is tried, so its presence alone doesn't prove that
  // the service listens.
  EXPECT_TRUE(lines(second.out).back() == fmt::format("trov: port={}; log={}", first.port(), logDir)) << second.out;
  std::string error = fmt::format("httpd: listen tcp :{}: bind: Address already in use", first.port());
  // Compared whole: standard error carries the message and the hint without a call stack, which is
  // expected only in the log.
  EXPECT_EQ(second.err, error + "\nfor more info, see '" + logDir + "'\n");
  std::ifstream in(dir.path() / "logs" / "log");
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(contains(log, ": " + error + std::string(kCallstack))) << log;
  EXPECT_EQ(first.get("/api/version").status, 200) << "the first instance serves on";
}

TEST(Startup, StopSignalsEndTheServiceWithZeroAndALastLogRecord) {
  for (int sig : {SIGTERM, SIGINT}) {
    // sigabbrev_np gives the name without its prefix, "TERM" or "INT", hence the "SIG" in the
    // expected message.
    const char* name = sigabbrev_np(sig);
    bb::TrovProcess trov;
    ASSERT_TRUE(trov.ready()) << name;
    trov.signal(sig);
    auto status = trov.wait(60s);
    ASSERT_TRUE(status) << name;
    EXPECT_EQ(*status, 0) << name;
    auto messages = bb::logMessages(trov.log());
    // Guards the index below: with fewer than two messages, size() - 2 would wrap around.
    ASSERT_GE(messages.size(), 2u) << name;
    EXPECT_EQ(messages[messages.size() - 2], fmt::format("trov: SIG{} received; stopping", name));
    EXPECT_EQ(messages.back(), "trov: stopped") << name;
    EXPECT_TRUE(trov.log().ends_with("trov: stopped\n")) << name;
    EXPECT_EQ(trov.err(), "") << name;
  }
}

// A plain socket, read at the test's own pace.
class SlowReader {
 public:
  // Connects and sends the whole request. The receive buffer is set before connect because TCP
  // settles its window scale in the handshake. Any failed step leaves connected() false, and
  // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the test.
  SlowReader(std::uint16_t port, const std::string& request) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int small = 64 * 1024;  // a small window, so that the service is still writing when it stops
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  }
  ~SlowReader() { ::close(fd_); }
  bool connected() const { return connected_; }

  // Reads until `data` holds at least `size` bytes or the connection ends.
  void readUpTo(std::size_t size) {
    // The size is a total, not an increment, and each chunk is appended whole, so data can end up
    // to 65535 bytes beyond it. End of stream and errors both return quietly; callers judge by
    // data.size().
    char chunk[65536];
    while (data.size() < size) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      data.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Everything received since the first byte, head included, so offsets found in it stay valid
  // across reads.
  std::string data;

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Polls for up to 30 seconds, since the listener closes some time after the signal. Each try takes
// a new socket, and only ECONNREFUSED counts; errno is read before close can change it.
bool refusesConnections(std::uint16_t port) {
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == ECONNREFUSED;
    ::close(fd);
    if (refused) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(Startup, ADownloadUnderWayFinishesWhenSIGTERMStopsTheService) {
  bb::TrovProcess trov;
  ASSERT_TRUE(trov.ready());
  // 64 MiB is far more than the small receive buffer takes in, so the service still has most of
  // the file to send when the signal arrives.
  constexpr std::size_t kSize = 64 << 20;
  std::string content(kSize, '\0');
  // The period 251 is prime, so the pattern doesn't line up with power-of-two blocks: byte 65536
  // is 25 where byte 0 is 0, and a lost or repeated 64 KiB block shows in the comparison.
  for (std::size_t i = 0; i < kSize; ++i) content[i] = static_cast<char>(i % 251);
  // The temporary stream is closed at the end of the statement, so the file is complete before it
  // is requested.
  std::ofstream(trov.store() / "firmware.bin", std::ios::binary) << content;

  SlowReader reader(trov.port(), "GET /dl/firmware.bin HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(reader.connected());
  // Receiving the first MiB proves the download is under way before the signal is sent.
  reader.readUpTo(1 << 20);
  ASSERT_GE(reader.data.size(), std::size_t{1} << 20);
  trov.signal(SIGTERM);
  // The listener closes at once; the download goes on.
  EXPECT_TRUE(refusesConnections(trov.port()));
  auto headEnd = reader.data.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  std::string head = reader.data.substr(0, headEnd);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK")) << head;
  EXPECT_TRUE(contains(head, "Content-Length: " + std::to_string(kSize))) << head;
  // Asks for one byte more than head, blank line and file together, so a complete reply ends the
  // loop only when the service closes the connection, and the size check also catches surplus
  // bytes.
  reader.readUpTo(headEnd + 4 + kSize + 1);
  EXPECT_EQ(reader.data.size(), headEnd + 4 + kSize);
  // compare inside EXPECT_TRUE keeps a mismatch from printing 64 MiB of content.
  EXPECT_TRUE(reader.data.compare(headEnd + 4, std::string::npos, content) == 0) << "the whole file, unchanged";

  // Waited for only after the download is read to its end, since the service has to finish writing
  // it before it can stop.
  auto status = trov.wait(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  auto messages = bb::logMessages(trov.log());
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "trov: stopped");
}

}  // namespace
