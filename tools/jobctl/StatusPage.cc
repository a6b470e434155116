/*
 * Builds the HTML status page, the sign-in page and the text of the refresh script. StatusPage
 * lays out the verdicts and the jobs table, and, for each job that has sites, its sites, its
 * held-up instructions and its log entries, all inside main#status. The embedded script later
 * fetches the same page again and merges the fresh main#status into the one on screen. Verdicts
 * and rows carry data-key attributes that the script uses to match old nodes with new ones: the
 * job code, the site, the site plus the instruction, or the log entry id.
 */
#include "StatusPage.h"

#include "TextOut.h"

namespace velm::jobctl {
namespace {

// The class names here match those the builders below give to cells and rows. The verdict-*
// suffixes come from VerdictClass and level-1 and level-2 come from the log entry levels. The bad
// and good classes mark outcomes, and mark is the stale badge.
const char kStyle[] = R"(
body { font: 14px/1.4 system-ui, sans-serif; margin: 1.5em; color: #1b1b1b; background: #fff; }
h1 { font-size: 1.4em; margin: 0 0 .2em; }
h2 { font-size: 1.1em; margin: 1.6em 0 .4em; }
p.read { color: #555; margin: 0; }
#verdicts { margin: .8em 0; }
p.verdict { font-size: 1.15em; font-weight: 600; margin: .2em 0; padding: .4em .7em;
            border-radius: .3em; border-left: .5em solid; }
p.verdict-ok { background: #e7f4e7; border-color: #176117; color: #114a11; }
p.verdict-stopped { background: #f1f1f1; border-color: #777; color: #333; }
p.verdict-failing, p.verdict-stale, p.verdict-not-running {
  background: #fde8e8; border-color: #a40000; color: #7a0000; }
table { border-collapse: collapse; margin: .3em 0; max-width: 100%; }
th, td { border: 1px solid #ccc; padding: .25em .6em; text-align: left; vertical-align: top;
         overflow-wrap: break-word; }
th { background: #f0f0f0; }
td.msg, td.last-failure, td.last-error, td.reason, td.last-listing, td.last-delivery,
td.instruction, td.site { overflow-wrap: anywhere; min-width: 5em; }
td.msg { min-width: 20em; }
td.num, td.short { white-space: nowrap; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
.bad { color: #a40000; font-weight: 600; }
.good { color: #176117; }
.mark { display: inline-block; padding: 0 .4em; border-radius: .3em; background: #a40000;
        color: #fff; font-size: .85em; margin-left: .3em; }
tr.level-1 td { background: #fff8e0; }
tr.level-2 td { background: #fde8e8; }
td.msg { font-family: ui-monospace, monospace; white-space: pre-wrap; }
form.filter { margin: .4em 0; }
p.note { color: #555; margin: .2em 0; }
)";

// Needs the ids the page builds: refresh-state, status, level, routine and filter-apply. Every 5 s
// it requests the page path with the current filter as the query, adding level only when it is not
// 0 and routine=1 only when the box is checked. It gives up after 15 s, reloads the whole page on
// a 401, and schedules the next request only after the previous one has ended. Changing a filter
// control rewrites the address and refreshes at once.
const char kScript[] = R"(// Refreshes the status page in place: each answer is laid over the page
// node by node, so that what did not change (and a text selected in it)
// stays; the next request leaves only when the last one has ended.
(function () {
  'use strict';
  var every = 5000;
  var patience = 15000;
  var state = document.getElementById('refresh-state');
  var timer = null;

  function query() {
    var level = document.getElementById('level');
    var routine = document.getElementById('routine');
    var parts = [];
    if (level && level.value !== '0') parts.push('level=' + level.value);
    if (routine && routine.checked) parts.push('routine=1');
    return parts.length ? '?' + parts.join('&') : '';
  }

  function keyOf(node) {
    return node.nodeType === 1 ? node.getAttribute('data-key') : null;
  }
  function alike(a, b) {
    return a.nodeType === b.nodeType && a.nodeName === b.nodeName && keyOf(a) === keyOf(b);
  }
  // Form controls keep what the reader chose.
  function keep(node) {
    return node.nodeType === 1 && /^(INPUT|SELECT|BUTTON|OPTION)$/.test(node.nodeName);
  }
  function update(old, fresh) {
    if (keep(old) || old.isEqualNode(fresh)) return;
    if (old.nodeType === 3) {
      old.nodeValue = fresh.nodeValue;
      return;
    }
    if (old.nodeType !== 1) return;
    var i;
    for (i = old.attributes.length - 1; i >= 0; i--) {
      var name = old.attributes[i].name;
      if (!fresh.hasAttribute(name)) old.removeAttribute(name);
    }
    for (i = 0; i < fresh.attributes.length; i++) {
      var a = fresh.attributes[i];
      if (old.getAttribute(a.name) !== a.value) old.setAttribute(a.name, a.value);
    }
    morphChildren(old, fresh);
  }
  // Nodes that stay are never moved: moving one would drop a selection in it.
  function morphChildren(old, fresh) {
    var wanted = {};
    var f;
    for (f = fresh.firstChild; f; f = f.nextSibling) {
      if (keyOf(f) !== null) wanted[keyOf(f)] = true;
    }
    var o = old.firstChild;
    f = fresh.firstChild;
    while (f) {
      var next = f.nextSibling;
      while (o && keyOf(o) !== null && !wanted[keyOf(o)]) {
        var gone = o;
        o = o.nextSibling;
        old.removeChild(gone);
      }
      if (o && alike(o, f)) {
        update(o, f);
        o = o.nextSibling;
      } else if (o && keyOf(o) === null && keyOf(f) === null) {
        var replaced = o;
        o = o.nextSibling;
        old.replaceChild(document.importNode(f, true), replaced);
      } else {
        old.insertBefore(document.importNode(f, true), o);
      }
      f = next;
    }
    while (o) {
      var rest = o;
      o = o.nextSibling;
      old.removeChild(rest);
    }
  }

  function schedule() {
    clearTimeout(timer);
    timer = setTimeout(refresh, every);
  }
  function refresh() {
    var controller = new AbortController();
    var abort = setTimeout(function () { controller.abort(); }, patience);
    fetch(location.pathname + query(),
          { cache: 'no-store', credentials: 'same-origin', signal: controller.signal })
      .then(function (answer) {
        if (answer.status === 401) {
          location.reload();
          throw new Error('signed out');
        }
        if (!answer.ok) throw new Error('HTTP ' + answer.status);
        return answer.text();
      })
      .then(function (html) {
        var page = new DOMParser().parseFromString(html, 'text/html');
        var fresh = page.getElementById('status');
        if (!fresh) throw new Error('no status in the answer');
        update(document.getElementById('status'), fresh);
        state.textContent = 'refreshed every ' + every / 1000 + ' s';
        state.className = '';
      })
      .catch(function (error) {
        state.textContent = 'refresh failed: ' +
            (error.name === 'AbortError' ? 'no answer in ' + patience / 1000 + ' s' : error.message);
        state.className = 'bad';
      })
      .finally(function () {
        clearTimeout(abort);
        schedule();
      });
  }
  function filterChanged() {
    history.replaceState(null, '', location.pathname + query());
    clearTimeout(timer);
    refresh();
  }

  var button = document.getElementById('filter-apply');
  if (button) button.hidden = true;
  ['level', 'routine'].forEach(function (id) {
    var control = document.getElementById(id);
    if (control) control.addEventListener('change', filterChanged);
  });
  state.textContent = 'refreshed every ' + every / 1000 + ' s';
  schedule();
})();
)";

// Replaces the five characters that can end element content or a quoted attribute with entities,
// so the result fits in both places. For example, a<b & "c" becomes a&lt;b &amp; &quot;c&quot;.
// The input first passes through AsUtf8 and Printable.
std::string Html(const std::string& text) {
  std::string out;
  for (const char c : Printable(AsUtf8(text))) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Text from outside (the server, the site list, file names): isolated, so
// that a right-to-left mark in it turns nothing around it.
std::string Text(const std::string& text) {
  return "<bdi>" + Html(text) + "</bdi>";
}

// Both the class and the HTML go in unescaped. Callers pass fixed class names and HTML that is
// already escaped.
std::string Cell(const std::string& html, const std::string& cls = "") {
  return (cls.empty() ? "<td>" : "<td class=\"" + cls + "\">") + html + "</td>";
}

// The attributes must start with a space, as Key and the callers' data-* strings do.
std::string Row(const std::string& cells, const std::string& attributes = "") {
  return "<tr" + attributes + ">" + cells + "</tr>\n";
}

// The script matches children by this value. A keyed node that is missing from the fresh answer is
// removed, and one that is present is updated in place.
std::string Key(const std::string& key) {
  return " data-key=\"" + Html(key) + "\"";
}

// Column names go in as given, so only literal names are passed.
std::string Head(std::initializer_list<const char*> names) {
  std::string cells;
  for (const char* name : names) cells += std::string("<th scope=\"col\">") + name + "</th>";
  return "<thead>" + Row(cells) + "</thead>\n";
}

// An empty date gives a dash even when a time is set. Otherwise the date and time are joined by a
// space and escaped.
std::string Moment(const std::string& date, const std::string& time) {
  const std::string text = date.empty() ? "" : date + " " + time;
  return text.empty() ? "&ndash;" : Html(text);
}

// A time of 0 or less means never and shows a dash.
std::string At(int64_t seconds) {
  return seconds > 0 ? Moment(DateOfEpoch(seconds), TimeOfEpoch(seconds)) : "&ndash;";
}

// Uses whole units, truncated: 90 gives "90 s ago", 150 gives "2 min ago" and 7300 gives "2 h
// ago".
std::string AgeText(int64_t secs) {
  if (secs < 120) return std::to_string(secs) + " s ago";
  if (secs < 7200) return std::to_string(secs / 60) + " min ago";
  return std::to_string(secs / 3600) + " h ago";
}

// The returned words complete the verdict-* classes of kStyle and fill the data-verdict attribute.
// A value outside the listed ones gives an empty word.
std::string VerdictClass(Verdict verdict) {
  switch (verdict) {
    case Verdict::kOk:
      return "ok";
    case Verdict::kFailing:
      return "failing";
    case Verdict::kHeartbeatStale:
      return "stale";
    case Verdict::kNotRunning:
      return "not-running";
    case Verdict::kStopped:
      return "stopped";
  }
  return "";
}

// aria-live makes assistive technology announce the verdicts when the script replaces them. Each
// verdict is keyed by its job code.
std::string Verdicts(const StatusSnapshot& snapshot) {
  std::string html = "<section id=\"verdicts\" aria-live=\"polite\">\n";
  for (const JobStatus& job : snapshot.jobs) {
    const std::string cls = VerdictClass(job.verdict);
    html += "<p class=\"verdict verdict-" + cls + "\" data-verdict=\"" + cls + "\"" +
            Key(job.code) + ">" + Text(job.code) + ": " + Text(job.verdict_text) + "</p>\n";
  }
  if (snapshot.jobs.empty()) html += "<p class=\"verdict\">No job rows.</p>\n";
  return html + "</section>\n";
}

std::string ProcessCell(const JobStatus& job) {
  if (job.pid.empty()) return Cell("&ndash;", "process");
  return Cell(Html(job.pid) + (job.running ? " <span class=\"good\">running</span>"
                                           : " <span class=\"bad\">not running</span>"),
              "process");
}

std::string HeartbeatCell(const JobStatus& job) {
  // The heartbeat age is optional. Without it the cell shows only a dash, whatever the active date
  // is.
  if (!job.heartbeat_age_secs) return Cell("&ndash;", "heartbeat");
  std::string html =
      Moment(job.active_date, job.active_time) + " (" + AgeText(*job.heartbeat_age_secs) + ")";
  if (job.stale) html += "<span class=\"mark\">stale</span>";
  return Cell(html, "heartbeat");
}

std::string ErrorCell(const JobStatus& job) {
  // The cell is a dash only when both the error text and its date are empty.
  if (job.error_text.empty() && job.error_date.empty()) return Cell("&ndash;", "last-error");
  return Cell(Moment(job.error_date, job.error_time) + " <span class=\"bad\">" +
                  Text(job.error_text) + "</span>",
              "last-error");
}

std::string JobsTable(const StatusSnapshot& snapshot) {
  std::string html = "<h2>Jobs</h2>\n<table id=\"jobs\">\n" +
                     Head({"Code", "Status", "Server", "Process", "Heartbeat", "Interval",
                           "Last good run", "Transactions", "Errors", "Last error"}) +
                     "<tbody>\n";
  // Each row carries data-job and uses the job code as its key, so the script updates the same
  // job's row in place.
  for (const JobStatus& job : snapshot.jobs) {
    html += Row(
        Cell(Text(job.code), "code") +
            Cell(Html(job.status) + (job.stop_requested ? " (stop requested)" : ""), "status") +
            Cell(job.server_name.empty() ? "&ndash;" : Text(job.server_name)) + ProcessCell(job) +
            HeartbeatCell(job) + Cell(std::to_string(job.run_secs) + " s", "num") +
            Cell(At(job.last_good_run), "last-good-run") +
            Cell(std::to_string(job.transactions), "num transactions") +
            Cell(std::to_string(job.errors), "num errors") + ErrorCell(job),
        " data-job=\"" + Html(job.code) + "\"" + Key(job.code));
  }
  // The colspan matches the ten columns of the header.
  if (snapshot.jobs.empty()) html += Row("<td colspan=\"10\">No job rows.</td>");
  return html + "</tbody></table>\n";
}

std::string ListingCell(const SiteStatus& s) {
  std::string html = At(s.listing_at);
  // The failing note is added only for a positive failing-since time, after the time of the last
  // answered listing.
  if (s.listing_failing_since > 0) {
    html += " <span class=\"bad\">failing since " + At(s.listing_failing_since) + ": " +
            Text(s.listing_error) + "</span>";
  }
  return Cell(html, "last-listing");
}

std::string DeliveryCell(const SiteStatus& s) {
  if (s.delivery_at <= 0) return Cell("&ndash;", "last-delivery");
  return Cell(Text(s.delivery_instruction) + " at " + At(s.delivery_at), "last-delivery");
}

std::string FailureCell(const SiteStatus& s) {
  if (s.failure_at <= 0) return Cell("&ndash;", "last-failure");
  return Cell(Text(s.failure_instruction) + " at " + At(s.failure_at) + ": <span class=\"bad\">" +
                  Text(s.failure_text) + "</span>",
              "last-failure");
}

// A site with no status yet gets one cell for its name and one cell spanning the other eight
// columns. That cell shows the number of instruction files in the distrib folder.
std::string SiteRow(const SiteView& site) {
  const SiteStatus& s = site.status;
  const std::string attributes = " data-site=\"" + Html(site.site) + "\"" + Key(site.site);
  if (!site.known) {
    return Row(Cell(Text(site.site), "site") +
                   "<td colspan=\"8\" class=\"unknown\">no status from the job yet (" +
                   std::to_string(site.files_distrib) + " instruction files waiting)</td>",
               attributes);
  }
  // The held count includes every held instruction, whatever its kind. Cells with a nonzero failed
  // or held count get the bad class.
  const int held = static_cast<int>(s.held.size());
  return Row(Cell(Text(site.site), "site") + Cell(std::to_string(site.delivered), "num delivered") +
                 Cell(std::to_string(site.failed), site.failed ? "num failed bad" : "num failed") +
                 Cell(std::to_string(s.waiting), "num waiting") +
                 Cell(std::to_string(held), held ? "num held bad" : "num held") +
                 Cell(std::to_string(s.in_sent), "num in-sent") + ListingCell(s) + DeliveryCell(s) +
                 FailureCell(s),
             attributes);
}

// Rows come in the order of job.sites, and the heading shows the snapshot's date.
std::string SitesTable(const StatusSnapshot& snapshot, const JobStatus& job) {
  std::string html = "<h2>" + Text(job.code) + " sites today (" + Html(snapshot.date) +
                     ")</h2>\n<table class=\"sites\" data-job=\"" + Html(job.code) + "\">\n" +
                     Head({"Site", "Delivered", "Failed", "Waiting", "Held up", "In sent/",
                           "Last listing", "Last delivery", "Last failure"}) +
                     "<tbody>\n";
  for (const SiteView& site : job.sites) html += SiteRow(site);
  return html + "</tbody></table>\n";
}

// Every instruction that cannot move on now, with why and since when.
std::string HeldTable(const JobStatus& job) {
  std::string rows;
  for (const SiteView& site : job.sites) {
    for (const HeldInstruction& h : site.status.held) {
      // The key joins the site and the instruction with a tab, so the same instruction name at two
      // sites keeps two separate keys.
      rows += Row(Cell(Text(site.site), "site") + Cell(Text(h.name), "instruction") +
                      Cell(HeldKindName(h.kind), "state") +
                      Cell("<span class=\"bad\">" + Text(h.reason) + "</span>", "reason") +
                      Cell(At(h.since), "since") + Cell(At(h.next_attempt), "next") +
                      Cell(std::to_string(h.attempts), "num attempts"),
                  " data-site=\"" + Html(site.site) + "\" data-instruction=\"" + Html(h.name) +
                      "\"" + Key(site.site + "\t" + h.name));
    }
  }
  // When none of the job's sites has a held instruction, a note takes the place of the heading and
  // the table.
  if (rows.empty()) return "<p class=\"note\" id=\"held-none\">No instruction is held up.</p>\n";
  return "<h2>" + Text(job.code) + " instructions held up</h2>\n<table class=\"held\" data-job=\"" +
         Html(job.code) + "\">\n" +
         Head({"Site", "Instruction", "State", "Reason", "Since", "Next try", "Attempts"}) +
         "<tbody>\n" + rows + "</tbody></table>\n";
}

// Levels other than "0", "1" and "2" are shown as they are.
std::string LevelWord(const std::string& level) {
  if (level == "0") return "info";
  if (level == "1") return "warning";
  if (level == "2") return "error";
  return level;
}

// view.min_level is compared with the option characters, so the matching option is preselected,
// and view.routine checks the box. Without the script, the Show button submits the form as a GET
// with level and routine. The script hides that button and applies changes on its own.
std::string LogFilter(const LogView& view) {
  static const std::pair<char, const char*> kChoices[] = {
      {'0', "all entries"}, {'1', "warnings and errors"}, {'2', "errors"}};
  std::string options;
  for (const auto& [level, text] : kChoices) {
    options += std::string("<option value=\"") + level + "\"" +
               (level == view.min_level ? " selected" : "") + ">" + text + "</option>";
  }
  return "<form class=\"filter\" method=\"get\"><label for=\"level\">Log entries: "
         "</label><select id=\"level\" name=\"level\">" +
         options +
         "</select> <label><input type=\"checkbox\" id=\"routine\" name=\"routine\" value=\"1\"" +
         (view.routine ? " checked" : "") +
         "> routine entries too</label> <button id=\"filter-apply\" "
         "type=\"submit\">Show</button></form>\n";
}

std::string LogTable(const JobStatus& job) {
  std::string html = "<h2>" + Text(job.code) + " latest log entries, newest first</h2>\n";
  // The note appears only when some routine entries were hidden.
  if (job.routine_hidden > 0) {
    html += "<p class=\"note\" id=\"routine-hidden\">" + std::to_string(job.routine_hidden) +
            " routine entries of today not shown (listings that brought nothing, instructions "
            "acknowledged again)</p>\n";
  }
  html += "<table class=\"log\" data-job=\"" + Html(job.code) + "\">\n" +
          Head({"Date", "Time", "Level", "Site", "User", "Message"}) + "<tbody>\n";
  // Each row's level-N class picks the row colour from kStyle. The entry id is the row's key, so
  // entries already shown keep their nodes when newer ones are inserted above them.
  for (const LogEntry& entry : job.log) {
    html += Row(Cell(Html(entry.date), "short") + Cell(Html(entry.time), "short") +
                    Cell(Html(LevelWord(entry.level)), "short level") +
                    Cell(Text(entry.site), "short") + Cell(Text(entry.user), "short") +
                    Cell(Text(entry.message), "msg"),
                " class=\"level-" + Html(entry.level) + "\"" + Key(std::to_string(entry.id)));
  }
  if (job.log.empty()) html += Row("<td colspan=\"6\">No entries today.</td>");
  return html + "</tbody></table>\n";
}

// The title goes in unescaped, and both callers pass literals. The style sheet is written inline
// in the head.
std::string Document(const std::string& title, const std::string& body) {
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "<title>" +
         title + "</title>\n<style>" + std::string(kStyle) + "</style>\n</head>\n<body>\n" + body +
         "</body>\n</html>\n";
}

}  // namespace

// Only jobs with sites get sections below the jobs table. The log filter is written once, before
// the log table of the first such job.
std::string StatusPage(const StatusSnapshot& snapshot, const LogView& view) {
  std::string main = "<main id=\"status\">\n" + Verdicts(snapshot) +
                     "<p class=\"read\">Read at <span id=\"read-at\">" +
                     Html(snapshot.date + " " + snapshot.time) + "</span> from " +
                     Text(snapshot.table) + "</p>\n" + JobsTable(snapshot);
  bool filter_shown = false;
  for (const JobStatus& job : snapshot.jobs) {
    if (job.sites.empty()) continue;
    main += SitesTable(snapshot, job) + HeldTable(job);
    if (!filter_shown) main += LogFilter(view);
    filter_shown = true;
    main += LogTable(job);
  }
  main += "</main>\n";
  // The links and status.js are relative, so they resolve against the page's own path. The
  // refresh-state text stays until the script replaces it.
  return Document("Job status",
                  "<h1>Job status</h1>\n<p class=\"read\"><span id=\"refresh-state\">not "
                  "refreshed (no script)</span> &middot; <a href=\"metrics\">metrics</a> "
                  "&middot; <a href=\"api/status\">JSON</a></p>\n" +
                      main + "<script src=\"status.js\"></script>\n");
}

// When refused is set, the page adds the message that the token did not match. The form posts the
// token field to sign-in, relative to the page.
std::string SignInPage(bool refused) {
  return Document(
      "Sign in: job status",
      "<h1>Job status</h1>\n<p>This status server asks for its token.</p>\n" +
          std::string(refused ? "<p class=\"bad\" id=\"refused\">That token is not the one "
                                "the server holds.</p>\n"
                              : "") +
          "<form method=\"post\" action=\"sign-in\"><label for=\"token\">Token: </label><input "
          "id=\"token\" name=\"token\" type=\"password\" autocomplete=\"current-password\" "
          "required> <button type=\"submit\">Sign in</button></form>\n");
}

// The function-local static is built once, on the first call, and every call returns a reference
// to it.
const std::string& StatusScript() {
  static const std::string script = kScript;
  return script;
}

}  // namespace velm::jobctl
