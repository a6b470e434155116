/*
 * Turns argv into SimOptions in one left-to-right pass. Each argument is either a flag (--help,
 * -h, --encrypt-all) or a name from a fixed list that takes the next argument as its value. The
 * first unknown name, missing value or bad number stops parsing with kError and a message. After
 * the loop, --dir is required, and the state folder, journal and fault file are given defaults
 * under it. HelpText returns the usage text that --help prints.
 */
#include "SimOptions.h"

#include <cstdlib>

namespace velm::sim {
namespace {

// "/tmp/x" becomes "/tmp/x/", so callers can append names directly. An empty string stays empty,
// which keeps the required --dir check working.
std::string WithSlash(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> items;
  std::string item;
  for (char c : text + ",") {
    if (c == ',') {
      if (!item.empty()) items.push_back(item);
      item.clear();
    } else if (c != ' ') {
      item += c;
    }
  }
  return items;
}

}  // namespace

// Returned as written, as a raw string literal. It describes the dialect, files, options, faults
// and journal fields served by SimServer.
std::string HelpText() {
  return R"(central-sim - the central web server, simulated over HTTPS on loopback

Usage: central-sim --dir DIR [options]

Serves the request dialect of the remote distribution service:
  POST /revoveda.dll/request   "GetRemoteDistributionFiles", "RemoteDistributionComplete"
  GET  /files/<site>/<name>    downloads listed by GetRemoteDistributionFiles

Files and folders
  DIR/<site>/<name>            pending distribution files of a site (instruction
                               files *.ini and their data files). Hidden names
                               (starting with ".") are never listed.
  DIR/<site>/<name>.encrypt    marker: <name> is served enciphered (the marker
                               itself is never listed); see also --encrypt-all
  DIR/.acked/<site>/           instructions whose acknowledgement was applied
  DIR/.journal.jsonl           journal, one JSON object per request (--journal)
  DIR/.faults                  fault control file, re-read on every request (--faults)

Options
  --dir DIR            folder of pending files (required)
  --port N             port on 127.0.0.1; 0 (default) picks a free one
  --port-file PATH     write the port (decimal, newline) there once it accepts
                       connections (written whole: temp file + rename)
  --state DIR          certificates (default DIR/.state/): ca.pem, ca.key are made
                       once and reused; server.pem, server.key are made at every start
  --ca-out PATH        copy of the authority's certificate, for CACertFile in ads.ini
  --cert-hosts LIST    comma list of IP addresses and DNS names the server
                       certificate is valid for (default 127.0.0.1,localhost)
  --url-host HOST      host written into download URLs (default 127.0.0.1)
  --keys PATH          velmoria.keys: [keys] ScrambleKey (to check passwords) and
                       FileKey (32 hex digits, to encipher); [defaults]
                       VelmoriaUserID / VelmoriaPassword are the expected login
  --user ID            expected scribe (overrides the keys file)
  --password PW        expected password (overrides the keys file)
  --encrypt-all        serve every file enciphered
  --keep-alive SECS    close a connection idle for SECS seconds, without
                       notice (default 5; at least 1)
  --journal PATH       journal file (default DIR/.journal.jsonl)
  --faults PATH        fault control file (default DIR/.faults)
  --fault KEY=VALUE    a fault in force from the start (repeatable); the control
                       file's keys override these
  --help               this text

Requests
  Requests are answered only on loopback. When an expected login is known
  (keys file or --user/--password), a request whose scribe differs or whose
  password is not HexStr(ScrambleText(password, ScrambleKey)) is answered
  status ERROR, errormsg "Invalid user ID or password".

  GetRemoteDistributionFiles (site): lists the ordinary files of DIR/<site>/,
  data files first, then instruction files (*.ini), each group by name, at most
  500. size = the size of what the download serves (enciphered size when
  enciphered: 8 * (length div 8 + 1)); url = https://HOST:PORT/files/<site>/<name>;
  encrypted TRUE/FALSE. Files stay listed until their instruction is acknowledged.

  RemoteDistributionComplete (site, filename, errstr): moves DIR/<site>/<filename>
  and the data files it names (datafilename, datafilename2) into
  DIR/.acked/<site>/, and answers OK. An acknowledgement of an instruction that
  is not pending (repeated acknowledgements) is answered OK and changes nothing.
  errstr is only recorded in the journal.

  Other request names are answered status ERROR, "Unknown request: <name>".

Faults (control file: one KEY=VALUE a line, "#" starts a comment line; keys
ignore case). Counters re-arm whenever the file's content changes.
  GET_ERROR=TEXT       GetRemoteDistributionFiles answers status ERROR with
                       errormsg TEXT; an empty TEXT leaves errormsg out
  ACK_ERROR=TEXT       the same for acknowledgements (nothing is moved)
  INACTIVE=1           GET_ERROR "Remote site <site> is INACTIVE"
  EXCLUDED=1           GET_ERROR "Remote site <site> is EXCLUDED"
  ERASE_REMOTE_INIFILE=1  acknowledgements are applied and answered status
                       ERROR, errormsg "ERASE_REMOTE_INIFILE: <filename>"
  ACK_FAIL=N           the next N acknowledgements answer status ERROR
                       "Simulated acknowledgement failure" (nothing is moved)
  EMPTY_BODY=WHICH     answer with an empty body: get, ack or all
  MALFORMED=WHICH      answer with the XML cut before the header closes: get,
                       ack or all (the journal line carries "malformed": true)
  POST_STATUS=CODE     requests answer with HTTP status CODE (e.g. 500)
  SLOW_POST=SECONDS    wait before answering a request
  PAD_ANSWER=BYTES     requests are answered with that many blanks after the XML
  SLOW_GET=SECONDS     wait before answering a download
  LIST_ALL=1           listings name every pending file, not only the first 500
                       (which keep whole instructions: each with its data files)
  LIST_ORDER=ORDER     data-first (default), ini-first, or shuffled[:SEED]
  THROTTLE_GET=RATE    downloads are served at RATE bytes per second, a
                       little every 100 ms (slow, but never stalled)
  File faults take a comma list of file names, or * for every file:
  SIZE_PLUS_ONE=NAMES  the listing announces one byte more than is served
  SIZE_ZERO=NAMES      the listing announces size 0 (the client skips its check)
  SHORT_FILE=NAMES     the download serves one byte fewer than announced
  CUT_ENCRYPTED=NAMES  enciphered files: only the first 5 bytes are served and
                       announced (the download cannot be deciphered)
  CUT_BODY=NAMES       the download announces its full length and closes the
                       connection after half of it
  MISSING=NAMES        listed, but the download answers 404
  BAD_TAG=NAMES        the listing puts these files under an unknown tag <fil>

Journal: one JSON object a line, written before the answer is sent.
  every line: seq (from 1 per run), time (UTC, ms), kind ("request" or
              "download"), remote, remote_port,
              user_agent, connection, answer ("OK", "ERROR", "EMPTY",
              "HTTP <code>", "CUT"), errormsg, conn (number of the TLS
              connection, from 1 in order of first request)
  request:    request, site, filename, errstr, scribe, hosturl, string5,
              password_ok (true, false, or null when no login is expected),
              numfiles (listings), applied (acknowledgements: files moved),
              body (the raw request text)
  download:   site, filename, if_modified_since, bytes (body bytes served)

Stops on SIGTERM or SIGINT. Exit code 2 on a bad command line or set-up.
)";
}

// Options are applied in order. A repeated option overwrites the earlier value, except --fault,
// which adds to a list. Parsing stops at the first problem, so a --help after a bad argument is
// never reached, and arguments after --help are never checked.
ParseOutcome ParseOptions(int argc, char** argv, SimOptions& options, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the following argv entry as the value and moves i past it, so a value may itself begin
    // with "--", as in --password --x.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        error = arg + " needs a value";
        return false;
      }
      out = argv[++i];
      return true;
    };
    std::string v;
    // Help wins over everything not yet parsed, and nothing else is checked.
    if (arg == "--help" || arg == "-h") return ParseOutcome::kHelp;
    if (arg == "--encrypt-all") {
      options.encrypt_all = true;
      continue;
    }
    // Every option that needs a value must be named here. A name missing from the list is rejected
    // as unknown even if a branch below handles it.
    static const char* const kValued[] = {"--dir",    "--state",      "--port",     "--port-file",
                                          "--ca-out", "--cert-hosts", "--url-host", "--keys",
                                          "--user",   "--password",   "--journal",  "--faults",
                                          "--fault",  "--keep-alive"};
    bool known = false;
    for (const char* name : kValued) known = known || arg == name;
    if (!known) {
      error = "unknown option: " + arg;
      return ParseOutcome::kError;
    }
    // A valued option given last on the command line ends parsing with "needs a value".
    if (!value(v)) return ParseOutcome::kError;
    if (arg == "--dir") {
      options.dir = WithSlash(v);
    } else if (arg == "--state") {
      options.state = WithSlash(v);
    } else if (arg == "--port") {
      // base 10, and the whole string must be used: "8080" is accepted, while "", "80x", "-1" and
      // "70000" are rejected. 0 is allowed and asks for any free port. strtol skips leading
      // whitespace, so " 80" also passes.
      char* end = nullptr;
      long port = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || port < 0 || port > 65535) {
        error = "--port: not a port number: " + v;
        return ParseOutcome::kError;
      }
      options.port = static_cast<int>(port);
    } else if (arg == "--keep-alive") {
      char* end = nullptr;
      const long seconds = std::strtol(v.c_str(), &end, 10);
      // Range 1 to 3600 seconds: "0", "5s" and "4000" are rejected.
      if (v.empty() || *end != '\0' || seconds < 1 || seconds > 3600) {
        error = "--keep-alive: not a number of seconds from 1 to 3600: " + v;
        return ParseOutcome::kError;
      }
      options.keep_alive_seconds = static_cast<int>(seconds);
    } else if (arg == "--port-file") {
      options.port_file = v;
    } else if (arg == "--ca-out") {
      options.ca_out = v;
    } else if (arg == "--cert-hosts") {
      // Replaces the default host list entirely, not adding to it. A value of only commas and
      // blanks leaves it empty, which is an error.
      options.cert_hosts = SplitList(v);
      if (options.cert_hosts.empty()) {
        error = "--cert-hosts: no host given";
        return ParseOutcome::kError;
      }
    } else if (arg == "--url-host") {
      options.url_host = v;
    } else if (arg == "--keys") {
      options.keys_file = v;
    } else if (arg == "--user") {
      options.user = v;
      // The _given flags let an explicit value, even an empty one, override the keys file in
      // LoadSecrets.
      options.user_given = true;
    } else if (arg == "--password") {
      options.password = v;
      options.password_given = true;
    } else if (arg == "--journal") {
      options.journal = v;
    } else if (arg == "--faults") {
      options.faults_file = v;
    } else if (arg == "--fault") {
      // Only the '=' is checked here. An unknown key is warned about and dropped later by
      // ParseFaultLines, not rejected.
      if (v.find('=') == std::string::npos) {
        error = "--fault: expected KEY=VALUE, got " + v;
        return ParseOutcome::kError;
      }
      options.initial_faults.push_back(v);
    }
  }
  // Checked after the loop, so --dir may appear anywhere on the command line.
  if (options.dir.empty()) {
    error = "--dir is required";
    return ParseOutcome::kError;
  }
  // dir already ends in "/", so "--dir /srv/sim" gives state "/srv/sim/.state/", journal
  // "/srv/sim/.journal.jsonl" and faults "/srv/sim/.faults". These are filled only when not given.
  if (options.state.empty()) options.state = options.dir + ".state/";
  if (options.journal.empty()) options.journal = options.dir + ".journal.jsonl";
  if (options.faults_file.empty()) options.faults_file = options.dir + ".faults";
  return ParseOutcome::kRun;
}

}  // namespace velm::sim
