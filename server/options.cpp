// Command-line parsing of lumbra-server.
#include "server/options.h"

#include <asio/ip/address_v4.hpp>
#include <cstdlib>

namespace lumbra::server {

namespace {

bool readInt(const std::string& text, long long low, long long high, long long& value) {
  if (text.empty() || text.size() > 12) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  value = std::atoll(text.c_str());
  return value >= low && value <= high;
}

}  // namespace

const char* usageText() {
  return "usage: lumbra-server [--listen HOST:PORT] [--database PATH|URI] [--message-length N]\n"
         "                     [--port-file PATH] [--threads N] [--sql-threads N]\n"
         "                     [--busy-timeout MS] [--statement-timeout S] [--login-timeout S]\n"
         "                     [--idle-timeout S] [--result-hold S] [--max-sessions N]\n"
         "                     [--login-failures N] [--login-delay MS] [--memory-limit MB]\n"
         "                     [--reply-memory MB] [--users PATH] [--pool-size N] [--trace] [--quiet]\n"
         "       lumbra-server user add|passwd|remove ID [--database PATH|URI] [--iterations N]\n"
         "       lumbra-server user list [--database PATH|URI]\n"
         "       lumbra-server init|upgrade [--database PATH]\n"
         "       lumbra-server backup DEST [--database PATH]\n"
         "\n"
         "Serves the lumbra protocol on a SQLite database file. Defaults: --listen 127.0.0.1:3001,\n"
         "--database ./lumbra-server.db (made by 'init' or the first 'user add'; its users in\n"
         "PATH.users),\n"
         "--message-length 32000, --threads processors (2 to 8), --sql-threads as --threads,\n"
         "--busy-timeout 5000, --statement-timeout 30, --login-timeout 10, --idle-timeout 1800,\n"
         "--result-hold 60, --max-sessions (open-file limit - 64) / 3, --login-failures 3,\n"
         "--login-delay 250, --memory-limit 1024, --reply-memory 256 (0: none, for the\n"
         "timeouts and limits).\n"
         "--database postgresql://USER:PASSWORD@HOST:PORT/DBNAME (a libpq connection URI) serves\n"
         "the sessions from PostgreSQL instead, on a pool of at most --pool-size connections\n"
         "(default 20). The URI's role owns the server's schema and its users; the server sets\n"
         "the database up itself when that role may create roles (else see\n"
         "server/postgres/setup.sql), and its sessions log in as a role of their own.\n"
         "--users PATH reads the users from PATH.users instead.\n"
         "'user add' and 'user passwd' read the password from the first line of standard input.\n";
}

bool parseListen(const std::string& text, ListenAddress& address) {
  std::string host = text;
  std::string port;
  std::size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  } else if (!text.empty() && text.find('.') == std::string::npos) {
    host.clear();
    port = text;
  }
  if (host.empty()) host = "127.0.0.1";
  std::error_code ec;
  asio::ip::make_address_v4(host, ec);
  if (ec) return false;
  long long value = 3001;
  if (!port.empty() && !readInt(port, 0, 65535, value)) return false;
  address.host = host;
  address.port = static_cast<std::uint16_t>(value);
  return true;
}

std::optional<CommandLine> parseCommandLine(const std::vector<std::string>& args, std::string& error) {
  CommandLine line;
  std::size_t i = 0;
  if (!args.empty() && (args[0] == "init" || args[0] == "upgrade")) {
    line.action = args[0] == "init" ? CommandLine::Action::Init : CommandLine::Action::Upgrade;
    i = 1;
  } else if (!args.empty() && args[0] == "backup") {
    if (args.size() < 2 || args[1].empty() || args[1].starts_with("--")) {
      error = "'backup' needs the path to copy the database to";
      return std::nullopt;
    }
    line.action = CommandLine::Action::Backup;
    line.backupTo = args[1];
    i = 2;
  } else if (args.size() >= 2 && args[0] == "user" && args[1] == "list") {
    line.action = CommandLine::Action::UserList;
    i = 2;
  } else if (!args.empty() && args[0] == "user") {
    if (args.size() < 3) {
      error = "'user' needs an action (add, passwd, remove, list) and an identification";
      return std::nullopt;
    }
    if (args[1] == "add") {
      line.action = CommandLine::Action::UserAdd;
    } else if (args[1] == "passwd") {
      line.action = CommandLine::Action::UserPasswd;
    } else if (args[1] == "remove") {
      line.action = CommandLine::Action::UserRemove;
    } else {
      error = "unknown user action '" + args[1] + "' (add, passwd, remove, list)";
      return std::nullopt;
    }
    line.userId = args[2];
    std::string why;
    if (!validIdentification(line.userId, &why)) {
      error = why;
      return std::nullopt;
    }
    i = 3;
  }
  bool userAction = line.action != CommandLine::Action::Serve;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::string value;
    std::string name = arg;
    bool hasValue = false;
    if (std::size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      hasValue = true;
    }
    auto needValue = [&]() -> bool {
      if (hasValue) return true;
      if (i + 1 >= args.size()) {
        error = "option " + name + " needs a value";
        return false;
      }
      value = args[++i];
      return true;
    };
    long long number = 0;
    if (name == "--help" || name == "-h") {
      line.action = CommandLine::Action::Help;
      return line;
    } else if (name == "--version") {
      line.action = CommandLine::Action::Version;
      return line;
    } else if (name == "--database") {
      if (!needValue()) return std::nullopt;
      if (value.empty()) {
        error = "--database needs a path";
        return std::nullopt;
      }
      line.server.settings.databasePath = value;
    } else if (name == "--iterations" && (line.action == CommandLine::Action::UserAdd ||
                                          line.action == CommandLine::Action::UserPasswd)) {
      if (!needValue()) return std::nullopt;
      if (!readInt(value, 1, 10000000, number)) {
        error = "--iterations must be a number from 1 to 10000000";
        return std::nullopt;
      }
      line.iterations = static_cast<int>(number);
    } else if (userAction) {
      error = "option " + name + " does not apply to '" + args[0] + "'";
      return std::nullopt;
    } else if (name == "--listen") {
      if (!needValue()) return std::nullopt;
      if (!parseListen(value, line.server.listen)) {
        error = "--listen needs HOST:PORT with a numeric IPv4 address and a port up to 65535: " + value;
        return std::nullopt;
      }
    } else if (name == "--message-length") {
      if (!needValue()) return std::nullopt;
      if (!readInt(value, kMinMessageLength, kMaxMessageLength, number)) {
        error = "--message-length must be a number from " + std::to_string(kMinMessageLength) + " to " +
                std::to_string(kMaxMessageLength);
        return std::nullopt;
      }
      line.server.settings.messageLength = static_cast<int>(number);
    } else if (name == "--busy-timeout") {
      if (!needValue()) return std::nullopt;
      if (!readInt(value, 0, 600000, number)) {
        error = "--busy-timeout must be milliseconds from 0 to 600000";
        return std::nullopt;
      }
      line.server.settings.busyTimeoutMs = static_cast<int>(number);
    } else if (name == "--statement-timeout") {
      if (!needValue()) return std::nullopt;
      if (!readInt(value, 0, 86400, number)) {
        error = "--statement-timeout must be seconds from 0 (no limit) to 86400";
        return std::nullopt;
      }
      line.server.settings.statementTimeout = std::chrono::seconds(number);
    } else if (name == "--login-timeout") {
      if (!needValue()) return std::nullopt;
      if (!readInt(value, 0, 3600, number)) {
        error = "--login-timeout must be seconds from 0 (no limit) to 3600";
        return std::nullopt;
      }
      line.server.settings.preLoginTimeout = std::chrono::seconds(number);
    } else if (name == "--idle-timeout") {
      if (!needValue()) return std::nullopt;
      if (!readInt(value, 0, 604800, number)) {
        error = "--idle-timeout must be seconds from 0 (no limit) to 604800";
        return std::nullopt;
      }
      line.server.settings.idleTimeout = std::chrono::seconds(number);
    } else if (name == "--result-hold") {
      if (!needValue()) return std::nullopt;
      if (!readInt(value, 0, 86400, number)) {
        error = "--result-hold must be seconds from 0 (no limit) to 86400";
        return std::nullopt;
      }
      line.server.settings.resultHold = std::chrono::seconds(number);
    } else if (name == "--max-sessions") {
      if (!needValue()) return std::nullopt;
      if (!readInt(value, 1, 1000000, number)) {
        error = "--max-sessions must be a number from 1 to 1000000";
        return std::nullopt;
      }
      line.server.maxSessions = static_cast<long>(number);
    } else if (name == "--login-failures") {
      if (!needValue()) return std::nullopt;
      if (!readInt(value, 0, 1000, number)) {
        error = "--login-failures must be a number from 0 (never close) to 1000";
        return std::nullopt;
      }
      line.server.settings.loginFailures = static_cast<int>(number);
    } else if (name == "--login-delay") {
      if (!needValue()) return std::nullopt;
      if (!readInt(value, 0, 60000, number)) {
        error = "--login-delay must be milliseconds from 0 (no delay) to 60000";
        return std::nullopt;
      }
      line.server.loginDelay = std::chrono::milliseconds(number);
    } else if (name == "--memory-limit") {
      if (!needValue()) return std::nullopt;
      if (!readInt(value, 0, 1048576, number) || (number > 0 && number < 16)) {
        error = "--memory-limit must be megabytes from 16 to 1048576, or 0 (no limit)";
        return std::nullopt;
      }
      line.server.memoryLimitMb = number;
    } else if (name == "--reply-memory") {
      if (!needValue()) return std::nullopt;
      if (!readInt(value, 0, 1048576, number) || (number > 0 && number < 16)) {
        error = "--reply-memory must be megabytes from 16 to 1048576, or 0 (no limit)";
        return std::nullopt;
      }
      line.server.replyMemoryMb = number;
    } else if (name == "--sql-threads") {
      if (!needValue()) return std::nullopt;
      if (!readInt(value, 1, 256, number)) {
        error = "--sql-threads must be a number from 1 to 256";
        return std::nullopt;
      }
      line.server.sqlThreads = static_cast<int>(number);
    } else if (name == "--threads") {
      if (!needValue()) return std::nullopt;
      if (!readInt(value, 1, 256, number)) {
        error = "--threads must be a number from 1 to 256";
        return std::nullopt;
      }
      line.server.threads = static_cast<int>(number);
    } else if (name == "--users") {
      if (!needValue()) return std::nullopt;
      if (value.empty()) {
        error = "--users needs a path";
        return std::nullopt;
      }
      line.server.usersDatabase = value;
    } else if (name == "--pool-size") {
      if (!needValue()) return std::nullopt;
      if (!readInt(value, 1, 10000, number)) {
        error = "--pool-size must be a number from 1 to 10000";
        return std::nullopt;
      }
      line.server.poolSize = static_cast<int>(number);
    } else if (name == "--port-file") {
      if (!needValue()) return std::nullopt;
      line.portFile = value;
    } else if (name == "--trace") {
      line.server.trace = true;
    } else if (name == "--quiet") {
      line.quiet = true;
    } else {
      error = "unknown argument '" + arg + "'";
      return std::nullopt;
    }
  }
  return line;
}

}  // namespace lumbra::server
