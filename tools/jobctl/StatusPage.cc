#include "StatusPage.h"

#include "TextOut.h"

namespace velm::jobctl {
namespace {

const char kStyle[] = R"(
body { font: 14px/1.4 system-ui, sans-serif; margin: 1.5em; color: #1b1b1b; background: #fff; }
h1 { font-size: 1.4em; margin: 0 0 .2em; }
h2 { font-size: 1.1em; margin: 1.6em 0 .4em; }
p.read { color: #555; margin: 0; }
table { border-collapse: collapse; margin: .3em 0; }
th, td { border: 1px solid #ccc; padding: .25em .6em; text-align: left; vertical-align: top; }
th { background: #f0f0f0; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
.bad { color: #a40000; font-weight: 600; }
.good { color: #176117; }
.mark { display: inline-block; padding: 0 .4em; border-radius: .3em; background: #a40000;
        color: #fff; font-size: .85em; margin-left: .3em; }
tr.level-1 td { background: #fff8e0; }
tr.level-2 td { background: #fde8e8; }
td.msg { font-family: ui-monospace, monospace; white-space: pre-wrap; }
form.filter { margin: .4em 0; }
)";

const char kScript[] = R"(// Refreshes the tables of the status page in place.
(function () {
  'use strict';
  var every = 5000;
  var state = document.getElementById('refresh-state');
  function levelQuery() {
    var select = document.getElementById('level');
    return select && select.value !== '0' ? '?level=' + select.value : '';
  }
  function refresh() {
    var query = levelQuery();
    return fetch(location.pathname + query, { cache: 'no-store', credentials: 'same-origin' })
      .then(function (answer) {
        if (!answer.ok) throw new Error('HTTP ' + answer.status);
        return answer.text();
      })
      .then(function (html) {
        var page = new DOMParser().parseFromString(html, 'text/html');
        var fresh = page.getElementById('status');
        if (!fresh) throw new Error('no status in the answer');
        document.getElementById('status').replaceWith(fresh);
        hookFilter();
        state.textContent = 'refreshed every ' + every / 1000 + ' s';
        state.className = '';
      })
      .catch(function (error) {
        state.textContent = 'refresh failed: ' + error.message;
        state.className = 'bad';
      });
  }
  function hookFilter() {
    var select = document.getElementById('level');
    var button = document.getElementById('level-apply');
    if (button) button.hidden = true;
    if (!select) return;
    select.addEventListener('change', function () {
      history.replaceState(null, '', location.pathname + levelQuery());
      refresh();
    });
  }
  hookFilter();
  state.textContent = 'refreshed every ' + every / 1000 + ' s';
  setInterval(refresh, every);
})();
)";

std::string Html(const std::string& text) {
  std::string out;
  for (const char c : Printable(ValidUtf8(text))) {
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

std::string Cell(const std::string& html, const std::string& cls = "") {
  return (cls.empty() ? "<td>" : "<td class=\"" + cls + "\">") + html + "</td>";
}

std::string Row(const std::string& cells, const std::string& attributes = "") {
  return "<tr" + attributes + ">" + cells + "</tr>\n";
}

std::string Head(std::initializer_list<const char*> names) {
  std::string cells;
  for (const char* name : names) cells += std::string("<th scope=\"col\">") + name + "</th>";
  return "<thead>" + Row(cells) + "</thead>\n";
}

std::string Moment(const std::string& date, const std::string& time) {
  const std::string text = date.empty() ? "" : date + " " + time;
  return text.empty() ? "&ndash;" : Html(text);
}

std::string AgeText(int64_t secs) {
  if (secs < 120) return std::to_string(secs) + " s ago";
  if (secs < 7200) return std::to_string(secs / 60) + " min ago";
  return std::to_string(secs / 3600) + " h ago";
}

std::string ProcessCell(const JobStatus& job) {
  if (job.pid.empty()) return Cell("&ndash;");
  return Cell(Html(job.pid) + (job.running ? " <span class=\"good\">running</span>"
                                           : " <span class=\"bad\">not running</span>"),
              "process");
}

std::string HeartbeatCell(const JobStatus& job) {
  if (!job.heartbeat_age_secs) return Cell("&ndash;", "heartbeat");
  std::string html =
      Moment(job.active_date, job.active_time) + " (" + AgeText(*job.heartbeat_age_secs) + ")";
  if (job.stale) html += "<span class=\"mark\">stale</span>";
  return Cell(html, "heartbeat");
}

std::string ErrorCell(const JobStatus& job) {
  if (job.error_text.empty() && job.error_date.empty()) return Cell("&ndash;", "last-error");
  return Cell(Moment(job.error_date, job.error_time) + " <span class=\"bad\">" +
                  Html(job.error_text) + "</span>",
              "last-error");
}

std::string JobsTable(const StatusSnapshot& snapshot) {
  std::string html = "<h2>Jobs</h2>\n<table id=\"jobs\">\n" +
                     Head({"Code", "Status", "Server", "Process", "Heartbeat", "Interval",
                           "Transactions", "Errors", "Last error"}) +
                     "<tbody>\n";
  for (const JobStatus& job : snapshot.jobs) {
    html += Row(
        Cell(Html(job.code), "code") +
            Cell(Html(job.status) + (job.stop_requested ? " (stop requested)" : ""), "status") +
            Cell(job.server_name.empty() ? "&ndash;" : Html(job.server_name)) + ProcessCell(job) +
            HeartbeatCell(job) + Cell(std::to_string(job.run_secs) + " s", "num") +
            Cell(std::to_string(job.transactions), "num transactions") +
            Cell(std::to_string(job.errors), "num errors") + ErrorCell(job),
        " data-job=\"" + Html(job.code) + "\"");
  }
  if (snapshot.jobs.empty()) html += Row("<td colspan=\"9\">No job rows.</td>");
  return html + "</tbody></table>\n";
}

std::string FailureCell(const Failure& failure) {
  if (failure.instruction.empty()) return Cell("&ndash;", "last-failure");
  return Cell(Html(failure.instruction) + " at " + Moment(failure.date, failure.time) +
                  ": <span class=\"bad\">" + Html(failure.text) + "</span>",
              "last-failure");
}

std::string SitesTable(const StatusSnapshot& snapshot, const JobStatus& job) {
  std::string html = "<h2>" + Html(job.code) + " sites today (" + Html(snapshot.date) +
                     ")</h2>\n<table class=\"sites\" data-job=\"" + Html(job.code) + "\">\n" +
                     Head({"Site", "Delivered", "Failed", "Waiting", "Waiting in sent/",
                           "Last listing", "Last delivery", "Last failure"}) +
                     "<tbody>\n";
  for (const SiteStatus& site : job.sites) {
    const SiteDay& day = site.today;
    html +=
        Row(Cell(Html(site.site), "site") + Cell(std::to_string(day.delivered), "num delivered") +
                Cell(std::to_string(day.failed), day.failed ? "num failed bad" : "num failed") +
                Cell(std::to_string(site.waiting_distrib), "num waiting-distrib") +
                Cell(std::to_string(site.waiting_sent), "num waiting-sent") +
                Cell(Moment(day.last_listing_date, day.last_listing_time), "last-listing") +
                Cell(Moment(day.last_delivery_date, day.last_delivery_time), "last-delivery") +
                FailureCell(day.last_failure),
            " data-site=\"" + Html(site.site) + "\"");
  }
  return html + "</tbody></table>\n";
}

std::string LevelWord(const std::string& level) {
  if (level == "0") return "info";
  if (level == "1") return "warning";
  if (level == "2") return "error";
  return level;
}

std::string LevelFilter(char min_level) {
  static const std::pair<char, const char*> kChoices[] = {
      {'0', "all entries"}, {'1', "warnings and errors"}, {'2', "errors"}};
  std::string options;
  for (const auto& [level, text] : kChoices) {
    options += std::string("<option value=\"") + level + "\"" +
               (level == min_level ? " selected" : "") + ">" + text + "</option>";
  }
  return "<form class=\"filter\" method=\"get\"><label for=\"level\">Log entries: "
         "</label><select id=\"level\" name=\"level\">" +
         options + "</select> <button id=\"level-apply\" type=\"submit\">Show</button></form>\n";
}

std::string LogTable(const JobStatus& job) {
  std::string html = "<h2>" + Html(job.code) + " latest log entries</h2>\n<table class=\"log\" " +
                     "data-job=\"" + Html(job.code) + "\">\n" +
                     Head({"Date", "Time", "Level", "Site", "User", "Message"}) + "<tbody>\n";
  for (const LogEntry& entry : job.log) {
    html += Row(Cell(Html(entry.date)) + Cell(Html(entry.time)) +
                    Cell(Html(LevelWord(entry.level)), "level") + Cell(Html(entry.site)) +
                    Cell(Html(entry.user)) + Cell(Html(entry.message), "msg"),
                " class=\"level-" + Html(entry.level) + "\"");
  }
  if (job.log.empty()) html += Row("<td colspan=\"6\">No entries today.</td>");
  return html + "</tbody></table>\n";
}

}  // namespace

std::string StatusPage(const StatusSnapshot& snapshot, char min_level) {
  std::string main = "<main id=\"status\">\n<p class=\"read\">Read at <span id=\"read-at\">" +
                     Html(snapshot.date + " " + snapshot.time) + "</span> from " +
                     Html(snapshot.table) + "</p>\n" + JobsTable(snapshot);
  bool filter_shown = false;
  for (const JobStatus& job : snapshot.jobs) {
    if (job.sites.empty()) continue;
    main += SitesTable(snapshot, job);
    if (!filter_shown) main += LevelFilter(min_level);
    filter_shown = true;
    main += LogTable(job);
  }
  main += "</main>\n";
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "<title>Job status</title>\n<style>" +
         std::string(kStyle) +
         "</style>\n</head>\n<body>\n<h1>Job status</h1>\n"
         "<p class=\"read\"><span id=\"refresh-state\">not refreshed (no script)</span> &middot; "
         "<a href=\"metrics\">metrics</a> &middot; <a href=\"api/status\">JSON</a></p>\n" +
         main + "<script src=\"status.js\"></script>\n</body>\n</html>\n";
}

const std::string& StatusScript() {
  static const std::string script = kScript;
  return script;
}

}  // namespace velm::jobctl
