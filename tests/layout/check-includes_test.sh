#!/usr/bin/env bash
# The include check against the project's own table, in throwaway trees: an
# include against the direction fails and names file, line and the pair;
# includes along the direction pass.
#
# Usage: check-includes_test.sh <path of scripts/check-includes>
set -uo pipefail
check=${1:?usage: check-includes_test.sh <check-includes>}
table=$(dirname "$check")/layering.allowed
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# check_case <name> <expected status> <expected output line or ""> <file>=<content>...
check_case() {
  local name=$1 want_status=$2 want_line=$3
  shift 3
  local tree=$work/$name
  mkdir -p "$tree/scripts"
  cp "$table" "$tree/scripts/layering.allowed"
  for file_and_text in "$@"; do
    mkdir -p "$tree/$(dirname "${file_and_text%%=*}")"
    printf '%b\n' "${file_and_text#*=}" >"$tree/${file_and_text%%=*}"
  done
  local out status
  out=$("$check" --root "$tree" 2>&1)
  status=$?
  if [[ $status != "$want_status" ]]; then
    echo "FAIL $name: status $status, expected $want_status; output:"$'\n'"$out"
    failures=$((failures + 1))
  elif [[ -n $want_line ]] && ! grep -qxF -- "$want_line" <<<"$out"; then
    echo "FAIL $name: no line \"$want_line\" in:"$'\n'"$out"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

check_case upward_quoted 1 \
  'src/util/zNew.cc:3: includes "db/zADS.h": src/util may not include db (scripts/layering.allowed)' \
  'src/util/zNew.cc=#include "util/zNew.h"\n#include <string>\n#include "db/zADS.h"'
check_case upward_angled 1 \
  'src/platform/Pump.h:1: includes "util/zDate.h": src/platform may not include util (scripts/layering.allowed)' \
  'src/platform/Pump.h=#include <util/zDate.h>'
check_case sideways_between_subsystems 1 \
  'src/server/uFetch.cc:2: includes "log/uCommLog.h": src/server may not include log (scripts/layering.allowed)' \
  'src/server/uFetch.cc=#include "config/uGlobal.h"\n  #  include "log/uCommLog.h"'
check_case tool_reaching_the_service 1 \
  'tools/central-sim/Sim.cc:1: includes "service/XService.h": tools/central-sim may not include service (scripts/layering.allowed)' \
  'tools/central-sim/Sim.cc=#include "service/XService.h"'
check_case test_of_a_lower_folder 1 \
  'tests/util/zNew_test.cc:2: includes "db/uDM.h": tests/util may not include db (scripts/layering.allowed)' \
  'tests/util/zNew_test.cc=#include "support/TestSupport.h"\n#include "db/uDM.h"'
check_case shared_fixture_reaching_up 1 \
  'tests/support/Fixture.cc:1: includes "db/JobCtrl0.h": tests/support may not include db (scripts/layering.allowed)' \
  'tests/support/Fixture.cc=#include "db/JobCtrl0.h"'
check_case lower_test_using_installation_fixtures 1 \
  'tests/distribution/X_test.cc:1: includes "e2esupport/E2EInstallation.h": tests/distribution may not include e2esupport (scripts/layering.allowed)' \
  'tests/distribution/X_test.cc=#include "e2esupport/E2EInstallation.h"'
check_case folder_missing_from_the_table 1 \
  'src/report/Render.cc: folder src/report has no line in scripts/layering.allowed' \
  'src/report/Render.cc=#include "util/Text.h"'
check_case along_the_direction 0 "" \
  'src/service/X.cc=#include "service/X.h"\n#include "distribution/uPrintFile.h"\n#include "platform/Spooler.h"' \
  'src/db/zNew.cc=#include "db/zADS.h"\n#include "config/uGlobal.h"\n#include <cups/cups.h>\n#include <sys/socket.h>' \
  'tests/service/testjob/Job.cc=#include "service/ServiceHost.h"' \
  'tools/jobctl/Cmd.cc=#include "Commands.h"\n#include "db/JobCtrl0.h"'

((failures == 0))
