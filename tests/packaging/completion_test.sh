#!/usr/bin/env bash
# The installed bash completions of meterctl and vines offer each level's subcommands and
# options: completion_test.sh ROOT (an unpacked root of the packages).
set -uo pipefail
root=$1
# shellcheck disable=SC1091
source /usr/share/bash-completion/bash_completion
for f in meterctl vines; do
  # shellcheck disable=SC1090
  source "$root/usr/share/bash-completion/completions/$f"
done
failed=0
# expect LINE FUNCTION WORDS...: completing at the end of LINE offers exactly WORDS.
expect() {
  local line=$1 function=$2
  shift 2
  COMP_LINE=$line COMP_POINT=${#line}
  read -ra COMP_WORDS <<<"$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  $function
  if [ "${COMPREPLY[*]}" != "$*" ]; then
    echo "FAIL: [$line] offers [${COMPREPLY[*]}], not [$*]"
    failed=1
  fi
}
expect "meterctl " _meterctl apps rules status agents instances send report capacity audit backup
expect "meterctl ap" _meterctl apps
expect "meterctl apps " _meterctl add remove seats report-only
expect "meterctl apps add xclock --s" _meterctl --seats
expect "meterctl --socket /tmp/meterd.sock ru" _meterctl rules
expect "meterctl rules allow *@Guests@Acme --" _meterctl --app --help
expect "meterctl apps report-only xclock " _meterctl on off
expect "meterctl report --" _meterctl --hours --from --to --help
expect "meterctl audit --" _meterctl --since --help
expect "vines " _vines login logout whoami directory
expect "vines directory add-" _vines add-service add-address
expect "vines --" _vines --help --version
exit $failed
