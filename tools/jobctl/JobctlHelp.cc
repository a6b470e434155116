/*
 * Maps a help topic to the text jobctl prints for it. Every command's text is a fixed string
 * constant, while the "fields" text is built on each call from the field list that FieldChanges.h
 * provides. HelpText lower-cases the topic before matching, so "LIST" and "list" give the same
 * text. An empty topic or "help" gives the overview, and an unknown topic gives an empty string
 * that the caller can tell apart from any real text. The texts describe behaviour implemented
 * elsewhere, so any change to options, defaults or exit codes has to be made here as well.
 */
#include "JobctlHelp.h"

#include "FieldChanges.h"
#include "util/Text.h"

namespace velm::jobctl {
namespace {

// Shown for an empty topic and for "help". Its exit-status table must keep matching the ExitCode
// values in JobctlErrors.h (0 ok, 1 error, 2 usage, 3 not found, 4 timed out), because scripts
// rely on those numbers. The three installation options mirror the fields of InstallationOptions,
// which the start-up turns into "/RootPath=" and "/Source=" switches.
const char kOverview[] =
    "Usage: jobctl [--root DIR] [--bin DIR] [--source K] COMMAND [ARGUMENTS]\n"
    "\n"
    "Operator tool for the job-control rows (table JobCtrl) and the daily log\n"
    "tables of the Velmoria background jobs, such as the remote distribution\n"
    "service VMREMDIST.\n"
    "\n"
    "Commands:\n"
    "  list [--json]             one line per job row\n"
    "  show CODE [--all|--json]  the fields of one job row\n"
    "  add CODE [OPTIONS]        create a job row\n"
    "  set CODE FIELD=VALUE...   change fields and parameters of a job row\n"
    "  stop CODE [--wait [S]]    ask a job to stop, optionally wait for it\n"
    "  log CODE [OPTIONS]        print a day's log of a job\n"
    "  serve [OPTIONS]           a read-only status page and metrics over HTTP\n"
    "  reindex                   rebuild the indexes of the job-control table\n"
    "  help [COMMAND | fields]   help on a command, or the fields of a job row\n"
    "\n"
    "'jobctl COMMAND --help' is the same as 'jobctl help COMMAND'.\n"
    "\n"
    "The installation is found as the service finds its own:\n"
    "  --root DIR   root folder of the installation, like the service's\n"
    "               /RootPath= switch (default: the folder above the \"bin\" of\n"
    "               the program folder)\n"
    "  --bin DIR    the installation's program folder (default: $JOBCTL_BIN, else\n"
    "               the folder jobctl is in); ads.ini and velmoria.keys are\n"
    "               looked for there first, then in the current folder,\n"
    "               /etc/velmoria/ and PATH (velmoria.keys first in\n"
    "               $CREDENTIALS_DIRECTORY)\n"
    "  --source K   installation kind 1, 2 or 3, like the service's /Source=\n"
    "               switch (default: system.ini)\n"
    "Run jobctl as the service's account (runuser -u ACCOUNT -- jobctl ...): it\n"
    "needs the keys file, and files it creates must stay usable by the service.\n"
    "The packaged jobctl, run as root, does that by itself.\n"
    "\n"
    "Exit status:\n"
    "  0  done\n"
    "  1  error: installation unusable, table failure, record lock not\n"
    "     obtained, job row already exists\n"
    "  2  wrong usage: unknown command, option or field, ill-typed value;\n"
    "     nothing was written\n"
    "  3  not found: no such job row, no log table for that day\n"
    "  4  stop --wait: the job did not stop in time (the stop flag stays set)\n";

// Text for "list". The verdicts are listed worst first, and that order should stay the same as the
// order the status code ranks them in, so that the text and the output agree. The --json part
// promises the same document that StatusJson builds for /api/status.
const char kList[] =
    "Usage: jobctl list [--json]\n"
    "\n"
    "One line per job row, ordered by code: code, verdict, server, status,\n"
    "whether the stop flag is set, process id, last sign of life, units of work\n"
    "and errors since the job's start, and the last error (date, time, text).\n"
    "Empty values show as \"-\". On a terminal each line is cut to its width;\n"
    "otherwise lines are whole.\n"
    "\n"
    "The verdict, worst first: \"not running\" (the process the row names is\n"
    "gone), \"heartbeat stale\" (no sign of life for three run intervals: hung),\n"
    "\"failing since hh:mm: reason\" (the job's runs fail, a site's listing\n"
    "fails, or an instruction is held up), \"stopped\", \"OK\".\n"
    "\n"
    "Statuses: Started, Running, Idle, Stopped. A job whose process ended without\n"
    "a stop (killed, machine shut down) keeps its last status and process id.\n"
    "\n"
    "  --json   the status document of 'jobctl serve' (/api/status) instead:\n"
    "           every job row with its verdict, heartbeat age, whether its\n"
    "           process runs, and, for a job with a site list, each site's state\n"
    "           and the latest log entries\n";

// Text for "show". Exit status 3 here corresponds to the NotFound failure (kExitNotFound) that a
// missing row raises.
const char kShow[] =
    "Usage: jobctl show CODE [--all | --json]\n"
    "\n"
    "The fields of the job row CODE, one per line: those the service reads or\n"
    "writes, and any other field that holds a value. The parameters memo\n"
    "INIPARAMS is shown line by line (NAME=VALUE).\n"
    "\n"
    "  --all    every field of the row, empty or not\n"
    "  --json   the row's object of the status document (see 'jobctl help list')\n"
    "\n"
    "Exit status 3 when there is no row CODE.\n";

const char kAdd[] =
    "Usage: jobctl add CODE [--runsecs N] [--sourcepath P] [--sourcemask M]\n"
    "                  [--servername S] [--param NAME=VALUE]... [FIELD=VALUE]...\n"
    "\n"
    "Creates the job row CODE (upper-cased). Flags start false and counters 0.\n"
    "\n"
    "  --runsecs N          run interval in seconds (0: 10 seconds)\n"
    "  --sourcepath P       source folder; \"%ROOT%\\\" stands for the root folder\n"
    "  --sourcemask M       source file mask\n"
    "  --servername S       server name sent with download requests\n"
    "  --param NAME=VALUE   a line of the parameters memo INIPARAMS, e.g.\n"
    "                       --param sitelist=S1,S2\n"
    "  FIELD=VALUE          any other field, checked as for 'jobctl set'\n"
    "\n"
    "Every value is checked first; when one is refused nothing is written (exit\n"
    "status 2). A row CODE that exists already is an error (exit status 1).\n";

// Text for "set". It describes the value syntax for each field type letter (C, N, L, D, T, M); the
// same letters appear after each name in the "fields" listing that FieldsText builds. It also
// describes the rule that only the named fields are written under the record lock, so heartbeat
// and counters written by the job at the same time are kept.
const char kSet[] =
    "Usage: jobctl set CODE FIELD=VALUE... [--param NAME=VALUE]...\n"
    "\n"
    "Changes fields of the job row CODE. Field names ignore case; 'jobctl help\n"
    "fields' lists them. Values by field type:\n"
    "  C   text of at most the field's length, one line\n"
    "  N   whole number of at most the field's length\n"
    "  L   true or false (also yes/no, y/n, t/f, 1/0)\n"
    "  D   date MM/DD/YYYY\n"
    "  T   date and time MM/DD/YYYY hh:nn:ss\n"
    "  M   any text\n"
    "An empty value (FIELD=) empties the field. CODE cannot be changed.\n"
    "\n"
    "  --param NAME=VALUE   sets one line of the parameters memo INIPARAMS: the\n"
    "                       line of that name (ignoring case) is replaced, other\n"
    "                       lines are kept; a new name is added. An empty value\n"
    "                       (--param NAME=) removes the line.\n"
    "\n"
    "Every value is checked before the row is touched; when one is refused\n"
    "nothing is written (exit status 2). The row is then changed under its\n"
    "record lock, in one write of only the fields named, so values the running\n"
    "job writes meanwhile (heartbeat, counters) are kept. DateLastModified and\n"
    "UserLastModified record the change. Most settings (RUNSECS, SOURCEPATH,\n"
    "SOURCEMASK, INIPARAMS) are read when the job starts.\n"
    "\n"
    "Examples:\n"
    "  jobctl set VMREMDIST runsecs=30 sourcemask=*.ini\n"
    "  jobctl set VMREMDIST --param sitelist=S1,S2,S3\n";

// Text for "stop". As a worked example of the default wait: with RUNSECS 20, --wait waits up to 20
// + 30 = 50 seconds; with RUNSECS 0 the interval counts as 10, so the wait is up to 40 seconds.
// When the wait runs out, the exit status is 4 (kExitTimedOut), and the text says the stop flag
// stays set.
const char kStop[] =
    "Usage: jobctl stop CODE [--wait [SECONDS]]\n"
    "\n"
    "Sets the stop flag of the job row CODE. The job sees it at its next tick\n"
    "(within RUNSECS seconds, or half a second after a run in progress ends),\n"
    "writes \"Stopped\" into its row and ends. A row that says \"Stopped\" already,\n"
    "or has no status, is left alone.\n"
    "\n"
    "  --wait [SECONDS]   wait until the row says \"Stopped\"; by default up to\n"
    "                     RUNSECS (10 when 0) + 30 seconds\n"
    "\n"
    "Exit status 0 when the flag is set (and, with --wait, the job stopped),\n"
    "3 when there is no row CODE, 4 when the wait timed out.\n";

const char kServe[] =
    "Usage: jobctl serve [--listen HOST:PORT] [--token FILE] [--host NAME]...\n"
    "\n"
    "A small read-only web server for watching the jobs. Each request reads the\n"
    "job rows, the status each job keeps per site and what was added to today's\n"
    "log tables since the request before, and holds no table open in between.\n"
    "Nothing can be changed through it (stop a job with 'jobctl stop'). It runs\n"
    "until it gets SIGINT or SIGTERM.\n"
    "\n"
    "  /             the status page: one verdict line per job on top (OK,\n"
    "                failing since hh:mm: reason, heartbeat stale, not running,\n"
    "                stopped); every job row; per site of a job with a site\n"
    "                list, today's delivered and failed instructions, those\n"
    "                waiting, held up (postponed, failing, dropped: with why and\n"
    "                since when) and in sent/, the last listing, delivery and\n"
    "                failure; the latest 50 log entries, newest first\n"
    "                (?level=1: warnings and errors, ?level=2: errors; listings\n"
    "                that brought nothing and repeated acknowledgements only with\n"
    "                ?routine=1). It refreshes itself every 5 s.\n"
    "  /metrics      the same in the Prometheus text format (velm_* metrics;\n"
    "                counters never go back while the server runs)\n"
    "  /api/status   the same as JSON (as 'jobctl list --json')\n"
    "\n"
    "  --listen HOST:PORT   where to listen (default 127.0.0.1:8470; port 0: any\n"
    "                       free port; [ADDR]:PORT for IPv6). An address that is\n"
    "                       not loopback needs --token.\n"
    "  --token FILE         every request must carry the header\n"
    "                       \"Authorization: Bearer TOKEN\", TOKEN being the first\n"
    "                       line of FILE; a browser signs in once with it and gets\n"
    "                       a session cookie. FILE must be readable by its owner\n"
    "                       only (chmod 600), like an ssh key.\n"
    "  --host NAME          a name the server may be reached by (repeatable);\n"
    "                       requests naming any other host are refused, so that\n"
    "                       a web page cannot reach the server through a name of\n"
    "                       its own. Always accepted: localhost and addresses.\n"
    "\n"
    "Requests are bounded: 10 s for a whole request and its answer, 5 s without\n"
    "a byte, 16 connections per client address (a new one takes the place of\n"
    "the oldest that has sent nothing), bodies only for the sign-in form.\n"
    "\n"
    "The first line on standard output names the address served.\n";

// Text for "reindex". Its exit status 1 is the general kExitError, used when another program holds
// the table open; the text promises that the message names that program.
const char kReindex[] =
    "Usage: jobctl reindex\n"
    "\n"
    "Rebuilds every index of the job-control table (JobCtrl), in one step. Any\n"
    "program that opens the table mends an index it finds missing or changed,\n"
    "but only while no other program has the table open. With the tables on a\n"
    "database server every running service of every machine has it open, and\n"
    "a start meets the damage with \"Reindex: Could not open JOBCTRL.ADT\n"
    "exclusive: ...\" naming the programs, their process ids and machines that\n"
    "have it open. Stop those services (systemctl stop XVMRemDist on each),\n"
    "run jobctl reindex, then start them again.\n"
    "\n"
    "Exit status 1 when another program has the table open; the message names\n"
    "it.\n";

// Text for "log". The --level values 0, 1 and 2 are the same level strings that LogEntry stores.
// Exit status 3 (kExitNotFound) is used when the day's table does not exist.
const char kLog[] =
    "Usage: jobctl log CODE [--date MM/DD/YYYY] [--level 0|1|2] [--follow]\n"
    "\n"
    "Prints a day's log table of the job CODE (system/logs/CODE/YYMMDD.ADT\n"
    "below the root), one entry per line in the order written: date, time,\n"
    "process id, level (info, warn, error), site, user, message. Empty site and\n"
    "user show as \"-\".\n"
    "\n"
    "  --date MM/DD/YYYY   the day (default: today)\n"
    "  --level L           only entries of level L: 0 information, 1 warning,\n"
    "                      2 error\n"
    "  --follow            go on printing entries as the job writes them, until\n"
    "                      interrupted (Ctrl-C); without --date the view moves on\n"
    "                      to the next day's table after midnight, and waits for\n"
    "                      today's table when there is none yet\n"
    "\n"
    "Exit status 3 when there is no log table for that day.\n";

// Builds the "fields" topic: a fixed heading, then one line for each entry of JobFields(), in the
// order that function returns them. Each line is the field name padded with spaces by PadRight to
// 18 columns, followed by TypeText of that field, so the types line up in one column.
std::string FieldsText() {
  std::string text =
      "Fields of a job row (JobCtrl), in table order, with their types (see\n"
      "'jobctl help set'):\n\n";
  for (const FieldSpec& field_def : JobFields())
    text += "  " + PadRight(field_def.name, 18, ' ') + TypeText(field_def) + "\n";
  return text;
}

}  // namespace

// Returns the help text for a topic. The result is copied into a std::string, so callers may keep
// it. An empty return means the topic is unknown, which lets the caller report a usage error.
std::string HelpText(const std::string& topic) {
  // Matching is case-insensitive only because of this lower-casing, so every topic compared below
  // must be written in lower case.
  const std::string t = LowerCase(topic);
  if (t.empty()) return kOverview;
  if (t == "list") return kList;
  if (t == "show") return kShow;
  if (t == "add") return kAdd;
  if (t == "set") return kSet;
  if (t == "stop") return kStop;
  if (t == "log") return kLog;
  if (t == "serve") return kServe;
  if (t == "reindex") return kReindex;
  // Unlike the constants above, this text is rebuilt from JobFields() on every call.
  if (t == "fields") return FieldsText();
  // "help" as a topic gives the overview, so "jobctl help help" and "jobctl help --help" both
  // print the general usage.
  if (t == "help") return kOverview;
  // Any other word, including an unknown command, ends up here with no text.
  return "";
}

}  // namespace velm::jobctl
